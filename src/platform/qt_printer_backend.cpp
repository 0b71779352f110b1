#include "platform/qt_printer_backend.h"

#include "platform/printer_status.h"

#include <QCoro/QCoroFuture>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <algorithm>

namespace zelmora {

namespace {

constexpr int maximumDpi = 300;
// A page past this many pixels (about 1 m² at 300 dpi) fails instead of exhausting memory.
constexpr double maximumPagePixels = 150.0e6;

struct RenderedPage
{
    QImage image;
    QString error;
};

std::unique_ptr<Poppler::Document> openDocument(const QByteArray &pdf)
{
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (!document || document->isLocked())
        return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return document;
}

// -1 when the bytes are no readable PDF.
int countPages(QByteArray pdf)
{
    const std::unique_ptr<Poppler::Document> document = openDocument(pdf);
    return document ? document->numPages() : -1;
}

// Each call opens its own document: Poppler documents are not shared between threads.
RenderedPage renderPage(QByteArray pdf, int index, int dpi)
{
    const std::unique_ptr<Poppler::Document> document = openDocument(pdf);
    const std::unique_ptr<Poppler::Page> page = document ? document->page(index) : nullptr;
    if (!page)
        return {{}, QStringLiteral("Cannot open page %1 of the document").arg(index + 1)};
    const QSizeF points = page->pageSizeF();
    if (points.width() * points.height() * dpi * dpi / (72.0 * 72.0) > maximumPagePixels)
        return {{}, QStringLiteral("Page %1 of the document is too large to print").arg(index + 1)};
    QImage image = page->renderToImage(dpi, dpi);
    if (image.isNull())
        return {{}, QStringLiteral("Cannot render page %1 of the document").arg(index + 1)};
    return {std::move(image), {}};
}

QRectF fitted(const QSizeF &image, const QRectF &area)
{
    const QSizeF size = image.scaled(area.size(), Qt::KeepAspectRatio);
    return {area.x() + (area.width() - size.width()) / 2.0, area.y() + (area.height() - size.height()) / 2.0,
            size.width(), size.height()};
}

void configure(QPrinter &printer, const QString &documentName, const PageFormat &format, const PrintSettings &settings)
{
    printer.setDocName(documentName);
    printer.setFullPage(false);
    if (!settings.usePrinterSettings) {
        const QPageSize paper(QSizeF(format.width, format.height), QPageSize::Point, QString(),
                              settings.forceCustomPaper ? QPageSize::ExactMatch : QPageSize::FuzzyMatch);
        printer.setPageSize(paper);
        printer.setPageOrientation(QPageLayout::Portrait);
    }
    printer.setPageMargins(QMarginsF(format.margin, format.margin, format.margin, format.margin), QPageLayout::Point);
}

} // namespace

QCoro::Task<PrinterList> QtPrinterBackend::listPrinters()
{
    // QPrinterInfo asks the spooler synchronously and is not meant for other threads, so this stays here.
    PrinterList list;
    const QList<QPrinterInfo> printers = QPrinterInfo::availablePrinters();
    list.printers.reserve(printers.size());
    for (const QPrinterInfo &info : printers) {
        PrinterRecord record;
        record.id = info.printerName();
        record.comment = info.description();
        record.displayName = record.comment.isEmpty() ? record.id : record.comment;
        record.model = info.makeAndModel();
        record.location = info.location();
        record.isDefault = info.isDefault();
        record.available = info.state() != QPrinter::Error && info.state() != QPrinter::Aborted;
        list.printers.push_back(std::move(record));
    }
    co_return list;
}

QCoro::Task<PrintOutcome> QtPrinterBackend::print(PrinterRecord printer, QString documentName, DocumentSource document,
                                                  PageFormat format, PrintSettings settings)
{
    // A null QPrinterInfo would make QPrinter fall back to the default printer: never print somewhere else.
    const QPrinterInfo info = QPrinterInfo::printerInfo(printer.id);
    if (info.isNull())
        co_return PrintOutcome{false, QStringLiteral("Printer not found: %1").arg(printer.id)};

    QByteArray pdf = document ? document(format) : QByteArray();
    if (pdf.isEmpty())
        co_return PrintOutcome{false, QStringLiteral("The document to print is empty")};
    const int pageCount = co_await QtConcurrent::run(&countPages, pdf);
    if (pageCount < 0)
        co_return PrintOutcome{false, QStringLiteral("The document to print is not a readable PDF")};

    QPrinter device(info, QPrinter::HighResolution);
    configure(device, documentName, format, settings);
    const int dpi = std::min(device.resolution(), maximumDpi);

    QPainter painter;
    if (!painter.begin(&device))
        co_return PrintOutcome{};
    const QRectF area(0, 0, device.width(), device.height());

    QFuture<RenderedPage> next;
    if (pageCount > 0)
        next = QtConcurrent::run(&renderPage, pdf, 0, dpi);
    for (int index = 0; index < pageCount; ++index) {
        const RenderedPage page = co_await next;
        // Render the following page while this one is painted.
        if (index + 1 < pageCount)
            next = QtConcurrent::run(&renderPage, pdf, index + 1, dpi);
        if (!page.error.isEmpty()) {
            device.abort();
            painter.end();
            co_return PrintOutcome{false, page.error};
        }
        if (index > 0 && !device.newPage()) {
            device.abort();
            painter.end();
            co_return PrintOutcome{};
        }
        painter.drawImage(fitted(page.image.size(), area), page.image);
    }
    co_return PrintOutcome{painter.end(), {}};
}

QCoro::Task<PrinterStatus> QtPrinterBackend::printerStatus(PrinterRecord printer)
{
#ifdef Q_OS_WIN
    co_return co_await QtConcurrent::run(&readSpoolerPrinterStatus, printer.id);
#else
    Q_UNUSED(printer);
    co_return PrinterStatus{};
#endif
}

} // namespace zelmora
