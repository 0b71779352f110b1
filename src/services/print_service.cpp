#include "services/print_service.h"

#include "logging.h"
#include "platform/printer_backend.h"
#include "services/print/output_document.h"
#include "services/print/pdf_rasterizer.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent>

#include <stdexcept>

namespace zelmora {

namespace {

class PrintError : public std::runtime_error
{
public:
    explicit PrintError(const QString &text) : std::runtime_error(text.toStdString()) {}
};

struct Built
{
    QByteArray bytes;
    QString error;
};

// Document building runs on a worker; its failure comes back as a value because QtConcurrent would wrap a standard
// exception into an unreadable one. (A plain function, not a coroutine: g++ 12 mishandles closures passed by value
// into coroutines.)
template <typename Build> QFuture<Built> buildOnWorker(Build build)
{
    return QtConcurrent::run([build = std::move(build)]() -> Built {
        try {
            return {build(), {}};
        } catch (const std::exception &error) {
            return {{}, QString::fromUtf8(error.what())};
        }
    });
}

QByteArray takeBuilt(const Built &built)
{
    if (!built.error.isEmpty())
        throw PrintError(built.error);
    return built.bytes;
}

const PrinterRecord &choosePrinter(const std::vector<PrinterRecord> &printers)
{
    if (printers.empty())
        throw PrintError(QStringLiteral("No printers found"));
    for (const PrinterRecord &printer : printers)
        if (printer.isDefault)
            return printer;
    return printers.front();
}

} // namespace

PrintService::PrintService() : PrintService(makePlatformPrinterBackend()) {}

PrintService::PrintService(std::unique_ptr<PrinterBackend> backend) : _backend(std::move(backend)) {}

PrintService::~PrintService() = default;

QCoro::Task<bool> PrintService::printPdf(QByteArray bytes, qint64 copies, bool isColor, QString jobName, QString layout)
{
    try {
        const PrinterList list = co_await _backend->listPrinters();
        if (!list.error.isEmpty())
            throw PrintError(list.error);
        const PrinterRecord printer = choosePrinter(list.printers);
        qCInfo(lcPrint).noquote() << "Processing " + jobName + " (Color: " + (isColor ? "true" : "false") +
                                         ", Layout: " + layout + ", A4 Enforcement: ON)";

        std::vector<print::PageImage> pages;
        QByteArray document = bytes;
        bool rasterize = true;
        if (!print::isPdf(bytes)) {
            if (isColor) {
                // A colour photo is placed as it is, never rasterised: a JPEG reaches the printer unchanged.
                pages.push_back(print::EncodedImage{bytes});
                rasterize = false;
            } else {
                // A gray photo goes through the same road as a PDF: a whole A4 page, rendered and converted.
                QFuture<Built> wrapped = buildOnWorker([bytes] { return print::buildSinglePageDocument({bytes}); });
                document = takeBuilt(co_await wrapped);
            }
        }
        if (rasterize) {
            const print::RasterizeResult rastered = co_await print::rasterizePdf(
                document, !isColor, [&pages](print::CompressedRaster page) { pages.push_back(std::move(page)); });
            if (!rastered.ok)
                throw PrintError(rastered.error);
        }
        document.clear();

        QFuture<Built> output =
            buildOnWorker([pages = std::move(pages), layout] { return print::buildOutputDocument(pages, layout); });
        const QByteArray saved = takeBuilt(co_await output);

        qCInfo(lcPrint).noquote() << "Printing processed document to " + printer.displayName +
                                         " (Copies: " + QString::number(copies) + ")";
        // The callback hands over the saved document whatever format the backend offers.
        const DocumentSource source = [saved](const PageFormat &) { return saved; };
        const PrintOutcome first = co_await _backend->print(printer, jobName, source, PageFormat{}, PrintSettings{});
        if (!first.error.isEmpty())
            throw PrintError(first.error);
        for (qint64 copy = 2; copy <= copies; ++copy) {
            const PrintOutcome outcome =
                co_await _backend->print(printer, jobName + QStringLiteral(" - Copy ") + QString::number(copy), source,
                                         PageFormat{}, PrintSettings{});
            if (!outcome.error.isEmpty())
                throw PrintError(outcome.error);
        }
        co_return first.accepted;
    } catch (const std::exception &error) {
        qCCritical(lcPrint).noquote() << "Error during processed printing: " + QString::fromUtf8(error.what());
    } catch (...) {
        qCCritical(lcPrint) << "Error during processed printing: unknown error";
    }
    co_return false;
}

} // namespace zelmora
