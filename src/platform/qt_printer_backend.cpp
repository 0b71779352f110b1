#include "platform/qt_printer_backend.h"

#include "platform/printer_status.h"
#ifdef Q_OS_WIN
#include "platform/windows/spooler_printer_status.h"
#endif

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <algorithm>
#include <memory>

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

PrinterList listOnSpooler()
{
    PrinterList list;
    const QList<QPrinterInfo> printers = QPrinterInfo::availablePrinters();
    list.printers.reserve(size_t(printers.size()));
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
    return list;
}

// Opened once for the whole call: opening parses the document, so doing it for each page would make a long
// document's cost grow with the square of its page count.
std::unique_ptr<Poppler::Document> openDocument(const QByteArray &pdf, const QtPrinterBackend::Parts &parts)
{
    std::unique_ptr<Poppler::Document> document =
        parts.loadDocument ? parts.loadDocument(pdf) : Poppler::Document::loadFromData(pdf);
    if (!document || document->isLocked() || document->numPages() < 0)
        return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return document;
}

// Why the page cannot be printed at `dpi`; empty when it can.
QString pageProblem(const Poppler::Page *page, int index, int dpi)
{
    if (!page)
        return QStringLiteral("Cannot open page %1 of the document").arg(index + 1);
    const QSizeF points = page->pageSizeF();
    if (points.width() * points.height() * dpi * dpi / (72.0 * 72.0) > maximumPagePixels)
        return QStringLiteral("Page %1 of the document is too large to print").arg(index + 1);
    return {};
}

// Every page is looked at before the printer is opened: once painting has begun Qt cannot take the job back on every
// system (its PDF engine, which CUPS printers use, cannot abort, and ending it submits the pages painted so far).
QString unprintablePage(Poppler::Document &document, int dpi)
{
    for (int index = 0; index < document.numPages(); ++index) {
        const std::unique_ptr<Poppler::Page> page(document.page(index));
        if (const QString problem = pageProblem(page.get(), index, dpi); !problem.isEmpty())
            return problem;
    }
    return {};
}

// Runs on a worker. The document is borrowed from the print call, which renders one page of it at a time, as one
// Poppler document allows, and waits for this before it ends.
RenderedPage renderPage(Poppler::Document *document, int index, int dpi)
{
    const std::unique_ptr<Poppler::Page> page(document->page(index));
    if (const QString problem = pageProblem(page.get(), index, dpi); !problem.isEmpty())
        return {{}, problem};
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

// Draws the pages onto the printer, rendering each on a worker while the one before is painted here. Each page that
// reaches the driver is progress, so a long document that keeps moving is not taken for a silent printer (and sent
// again by a retry while its first copy still prints).
PrintOutcome paint(QPrinter &device, Poppler::Document &document, PrinterCall &progress)
{
    const int dpi = std::min(device.resolution(), maximumDpi);
    if (const QString problem = unprintablePage(document, dpi); !problem.isEmpty())
        return {false, problem};
    QPainter painter;
    if (!painter.begin(&device))
        return {};
    const QRectF area(0, 0, device.width(), device.height());
    const int pages = document.numPages();

    PrintOutcome outcome;
    bool painted = true;
    QFuture<RenderedPage> next;
    if (pages > 0)
        next = QtConcurrent::run(&renderPage, &document, 0, dpi);
    for (int index = 0; index < pages; ++index) {
        const RenderedPage page = next.result();
        if (!page.error.isEmpty()) {
            outcome.error = page.error;
            painted = false;
            break;
        }
        if (index + 1 < pages)
            next = QtConcurrent::run(&renderPage, &document, index + 1, dpi);
        if (index > 0 && !device.newPage()) {
            painted = false;
            break;
        }
        painter.drawImage(fitted(page.image.size(), area), page.image);
        progress.mark();
    }
    // A render still under way uses the document, which goes when the call returns.
    next.waitForFinished();
    if (!painted) {
        device.abort();
        painter.end();
        return outcome;
    }
    outcome.accepted = painter.end();
    return outcome;
}

PrintOutcome printOnSpooler(QString printerId, QString documentName, QByteArray pdf, PageFormat format,
                            PrintSettings settings, std::shared_ptr<PrinterCall> progress,
                            QtPrinterBackend::Parts parts)
{
    // A null QPrinterInfo would make QPrinter fall back to the default printer: never print somewhere else.
    const QPrinterInfo info = QPrinterInfo::printerInfo(printerId);
    if (info.isNull())
        return {false, QStringLiteral("Printer not found: %1").arg(printerId)};
    const std::unique_ptr<Poppler::Document> document = openDocument(pdf, parts);
    if (!document)
        return {false, QStringLiteral("The document to print is not a readable PDF")};
    const std::unique_ptr<QPrinter> device =
        parts.makeDevice ? parts.makeDevice(info) : std::make_unique<QPrinter>(info, QPrinter::HighResolution);
    configure(*device, documentName, format, settings);
    return paint(*device, *document, *progress);
}

} // namespace

QtPrinterBackend::QtPrinterBackend(Parts parts) : _parts(std::move(parts))
{
    _spooler.setMaxThreadCount(1);
}

QtPrinterBackend::~QtPrinterBackend() = default;

QCoro::Task<PrinterList> QtPrinterBackend::listPrinters(std::shared_ptr<PrinterCall>)
{
    co_return co_await QtConcurrent::run(&_spooler, &listOnSpooler);
}

QCoro::Task<PrintOutcome> QtPrinterBackend::print(PrinterRecord printer, QString documentName, DocumentSource document,
                                                  PageFormat format, PrintSettings settings,
                                                  std::shared_ptr<PrinterCall> call)
{
    QByteArray pdf = document ? document(format) : QByteArray();
    if (pdf.isEmpty())
        co_return PrintOutcome{false, QStringLiteral("The document to print is empty")};
    co_return co_await QtConcurrent::run(&_spooler, &printOnSpooler, printer.id, documentName, std::move(pdf), format,
                                         settings, call, _parts);
}

QCoro::Task<PrinterStatus> QtPrinterBackend::printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall>)
{
#ifdef Q_OS_WIN
    co_return co_await QtConcurrent::run(&readSpoolerPrinterStatus, printer.id);
#else
    Q_UNUSED(printer);
    co_return PrinterStatus{};
#endif
}

} // namespace zelmora
