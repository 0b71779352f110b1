#include "services/print_service.h"

#include "platform/print_plan.h"

#include "logging.h"
#include "platform/held_file.h"
#include "platform/memory_policy.h"
#include "platform/printer_backend.h"
#include "services/print/image_decoder.h"
#include "services/print/output_document.h"
#include "services/print/page_spool.h"
#include "services/print/pdf_rasterizer.h"
#include "services/print/temporary_files.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QMetaObject>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace zelmora {

namespace {

class PrintError : public std::runtime_error
{
public:
    explicit PrintError(const QString &text, JobFailure failure = JobFailure::PrintFailed)
        : std::runtime_error(text.toStdString()), failure(failure)
    {}
    JobFailure failure;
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

QByteArray takeBuilt(const Built &built, JobFailure failure)
{
    if (!built.error.isEmpty())
        throw PrintError(built.error, failure);
    return built.bytes;
}

// Writes the output document into `file` on a worker; the error text, empty on success. The caller leaves the file
// alone until the future is done.
QFuture<QString> writeOnWorker(std::vector<print::PageImage> pages, QString layout, QTemporaryFile *file)
{
    return QtConcurrent::run([pages = std::move(pages), layout, file]() -> QString {
        try {
            print::writeOutputDocument(pages, layout, *file);
            if (!file->flush())
                return QStringLiteral("The output document could not be written: ") + file->errorString();
            return {};
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
    });
}

// The saved document's bytes, read straight from the file's pages while it stays open, so that a long document is
// not copied into memory a second time.
QByteArray savedBytes(QTemporaryFile &file)
{
    const qint64 size = file.size();
    if (uchar *mapped = size > 0 ? file.map(0, size) : nullptr)
        return QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), qsizetype(size));
    QByteArray bytes;
    if (file.seek(0))
        bytes = file.readAll();
    if (bytes.size() != size || size == 0)
        throw PrintError(QStringLiteral("The output document could not be read back: ") + file.errorString());
    return bytes;
}

Qt::CaseSensitivity printerNameCase()
{
#ifdef Q_OS_WIN
    return Qt::CaseInsensitive;
#else
    return Qt::CaseSensitive;
#endif
}

} // namespace

PrinterRoute routePrinter(const std::vector<PrinterRecord> &printers, const QString &wanted)
{
    if (wanted.isEmpty()) {
        std::optional<PrinterRecord> chosen = chooseDefaultPrinter(printers);
        if (!chosen)
            return {std::nullopt, JobFailure::NoPrinter, {}, std::nullopt};
        // A default that saves files would open a Save-As dialog nobody answers, or take the job and print nothing.
        if (chosen->savesToFile)
            return {std::nullopt, JobFailure::NoRealPrinter, chosen->displayName, chosen};
        return {chosen, JobFailure::PrintFailed, chosen->displayName, std::nullopt};
    }
    const auto found = std::find_if(printers.begin(), printers.end(), [&wanted](const PrinterRecord &printer) {
        return printer.id.compare(wanted, printerNameCase()) == 0;
    });
    if (found == printers.end())
        return {std::nullopt, JobFailure::PrinterMissing, wanted, std::nullopt};
    if (found->savesToFile)
        return {std::nullopt, JobFailure::ChosenSavesFiles, found->displayName, *found};
    return {*found, JobFailure::PrintFailed, found->displayName, std::nullopt};
}

QCoro::Task<PrinterRoute> PrintService::route(QString wanted)
{
    const PrinterList list = co_await _backend->listPrinters(std::make_shared<PrinterCall>());
    if (!list.error.isEmpty())
        co_return PrinterRoute{std::nullopt, JobFailure::PrintFailed, wanted, std::nullopt};
    PrinterRoute route = routePrinter(list.printers, wanted);
    if (route.printer) {
        // The queue would refuse the job only once it had been downloaded and rendered, and again each poll.
        const PrinterStatus status = co_await _backend->printerStatus(*route.printer, std::make_shared<PrinterCall>());
        if (status.known && !status.accepting)
            co_return PrinterRoute{std::nullopt, JobFailure::NotAccepting, route.name, std::nullopt};
    }
    co_return route;
}

PrintService::PrintService() : PrintService(makePlatformPrinterBackend()) {}

PrintService::PrintService(std::unique_ptr<PrinterBackend> backend, std::chrono::milliseconds printerTimeout)
    : _backend(std::make_unique<BoundedPrinterBackend>(std::move(backend), printerTimeout))
{}

PrintService::~PrintService() = default;

void PrintService::setJobSentListener(std::function<void(const PrinterRecord &, qint64)> listener)
{
    _jobSent = std::move(listener);
}

QCoro::Task<bool> PrintService::printPdf(QByteArray bytes, qint64 copies, bool isColor, QString jobName, QString layout)
{
    const PrintResult result =
        co_await printJob(std::move(bytes), copies, isColor, std::move(jobName), std::move(layout));
    co_return result.printed;
}

QString copyTitle(const QString &jobName, qint64 copy)
{
    return copy <= 1 ? jobName : jobName + QStringLiteral(" - Copy ") + QString::number(copy);
}

QCoro::Task<PrintResult> PrintService::printJob(QByteArray bytes, qint64 copies, bool isColor, QString jobName,
                                                QString layout, JobSending sending)
{
    QString chosenName;
    std::shared_ptr<PrinterCall> call;
    qint64 copyInHand = 0;
    const auto failedWith = [&](JobFailure failure) {
        PrintResult result{false, failure, chosenName, std::move(call)};
        result.failedCopy = copyInHand;
        return result;
    };
    try {
        if (copies > kMaxCopies)
            throw PrintError(
                QStringLiteral("The job asks for %1 copies; at most %2 are printed").arg(copies).arg(kMaxCopies),
                JobFailure::TooManyCopies);
        Prepared prepared =
            co_await _buildDocument(std::move(bytes), isColor, jobName, layout, sending.printerId, chosenName);
        co_return co_await _sendCopies(std::move(prepared), copies, isColor, jobName, sending, call, copyInHand);
    } catch (const PrintError &error) {
        qCCritical(lcPrint).noquote() << "Error during processed printing: " + QString::fromUtf8(error.what());
        co_return failedWith(error.failure);
    } catch (const std::exception &error) {
        qCCritical(lcPrint).noquote() << "Error during processed printing: " + QString::fromUtf8(error.what());
    } catch (...) {
        qCCritical(lcPrint) << "Error during processed printing: unknown error";
    }
    co_return failedWith(JobFailure::PrintFailed);
}

QCoro::Task<PrintService::Prepared> PrintService::_buildDocument(QByteArray bytes, bool isColor, QString jobName,
                                                                 QString layout, QString printerId, QString &chosenName)
{
    const PrinterList list = co_await _backend->listPrinters(std::make_shared<PrinterCall>());
    if (!list.error.isEmpty())
        throw PrintError(list.error);
    const QString wanted = printerId.isEmpty() ? _choice.forJob(isColor) : printerId;
    const PrinterRoute route = routePrinter(list.printers, wanted);
    chosenName = route.name;
    if (!route.printer) {
        if (route.failure == JobFailure::NoPrinter)
            throw PrintError(QStringLiteral("No printers found"), JobFailure::NoPrinter);
        throw PrintError(jobFailureReason(route.failure, route.name), route.failure);
    }
    Prepared prepared;
    prepared.printer = *route.printer;
    qCInfo(lcPrint).noquote() << "Processing " + jobName + " (Color: " + (isColor ? "true" : "false") +
                                     ", Layout: " + layout + ", A4 Enforcement: ON)";

    std::vector<print::PageImage> pages;
    QByteArray document = bytes;
    bool rasterize = true;
    SentDocument &sent = prepared.sent;
    sent = SentDocument{QStringLiteral("PDF"), 1, 1};
    if (!print::isPdf(bytes)) {
        sent.fileKind = print::imageFormatName(bytes);
        if (isColor) {
            // A colour photo is placed as it is, never rasterised: a JPEG reaches the printer unchanged.
            pages.push_back(print::EncodedImage{bytes});
            rasterize = false;
        } else {
            // A gray photo goes through the same road as a PDF: a whole A4 page, rendered and converted.
            QFuture<Built> wrapped = buildOnWorker([bytes] { return print::buildSinglePageDocument({bytes}); });
            document = takeBuilt(co_await wrapped, JobFailure::NotPrintable);
        }
    }
    // Rendered pages wait on disk until the document is written, all but the last, which is written next: memory
    // stays flat however many pages come.
    std::shared_ptr<print::PageSpool> spool;
    if (rasterize) {
        spool = std::make_shared<print::PageSpool>();
        const print::RasterizeResult rastered = co_await print::rasterizePdf(
            document, !isColor, spool, [&pages](print::PageImage page) { pages.push_back(std::move(page)); });
        if (!rastered.ok)
            throw PrintError(rastered.error,
                             rastered.tooManyPages ? JobFailure::TooManyPages : JobFailure::NotPrintable);
        // A printer takes a document without pages and reports it done, and the customer gets nothing.
        if (rastered.pages == 0)
            throw PrintError(QStringLiteral("The PDF document has no pages to print"), JobFailure::NoPages);
        if (sent.fileKind == QLatin1String("PDF")) {
            sent.filePages = int(rastered.pages);
            sent.sheetsPerCopy = layout == QLatin1String("2") ? (sent.filePages + 1) / 2 : sent.filePages;
        }
        prepared.pageCount = rastered.pages;
    }
    document.clear();

    // A photo's document is one image and is built in memory. A rendered document can run to hundreds of pages: it is
    // written to a file whose pages the printer reads in place, so it is never held in memory whole.
    const auto output = std::make_shared<QTemporaryFile>(print::outputDocumentTemplate());
    QByteArray saved;
    if (!spool) {
        QFuture<Built> built =
            buildOnWorker([pages = std::move(pages), layout] { return print::buildOutputDocument(pages, layout); });
        // The photo is decoded here, so a file that is no picture fails here.
        saved = takeBuilt(co_await built, JobFailure::NotPrintable);
    } else {
        if (!output->open())
            throw PrintError(QStringLiteral("No temporary file for the output document could be made: ") +
                             output->errorString());
        holdOpenFile(*output); // see PageSpool: a failed mark does not stop the job
        const QString written = co_await writeOnWorker(std::move(pages), layout, output.get());
        if (!written.isEmpty())
            throw PrintError(written);
        spool.reset();
        // What rendering kept for reuse goes back before the printer reads the document's pages from the file: the
        // two together would make memory grow with the page count. Trimming a large heap takes a while (15-20 ms
        // after 20 pages), so it runs on a worker.
        co_await QtConcurrent::run(&releaseFreeMemory);
        saved = savedBytes(*output);
    }
    // The callback hands over the saved document whatever format the backend offers. It owns the file the bytes are
    // mapped from, so a print call that outlives this one (given up on after the printer timeout) still reads mapped
    // memory for as long as it holds the callback.
    prepared.source = [saved, output](const PageFormat &) { return saved; };
    co_return prepared;
}

QCoro::Task<PrintResult> PrintService::_sendCopies(Prepared prepared, qint64 copies, bool isColor, QString jobName,
                                                   const JobSending &sending, std::shared_ptr<PrinterCall> &call,
                                                   qint64 &copyInHand)
{
    const PrinterRecord &printer = prepared.printer;
    qCInfo(lcPrint).noquote() << "Printing processed document to " + printer.displayName +
                                     " (Copies: " + QString::number(copies) + ")";
    PrintSettings settings;
    settings.color = isColor;
    QList<qint64> toSend = sending.copies;
    if (toSend.isEmpty())
        for (qint64 copy = 1; copy <= std::max<qint64>(copies, 1); ++copy)
            toSend << copy;
    const auto stopped =
        [&](bool unrecorded, qint64 copy) {
            if (unrecorded)
                qCWarning(lcPrint).noquote()
                    << QStringLiteral("Stopped before %1: the job's progress could not be recorded")
                           .arg(copyTitle(jobName, copy));
            else
                qCInfo(lcPrint).noquote()
                    << QStringLiteral("Stopped before %1: the agent is quitting").arg(copyTitle(jobName, copy));
            PrintResult result{false, JobFailure::PrintFailed, printer.displayName, {}};
            result.stopped = true;
            result.unrecorded = unrecorded;
            return result;
        };
    if (sending.beforeSending && !co_await sending.beforeSending(printer, prepared.sent))
        co_return stopped(true, toSend.value(0, 1));
    bool accepted = true;
    // The hooks' owner lives while this call runs; a naming that reaches this thread after the call ended is the
    // failed call's, which the result carries.
    const auto running = std::make_shared<std::atomic<bool>>(true);
    const auto stopRunning = qScopeGuard([running] { running->store(false); });
    const qint64 copyBytes =
        copySpoolBytes(prepared.pageCount, QSizeF(PageFormat{}.width, PageFormat{}.height), isColor);
    bool toldOfSpoolRoom = false;
    for (qsizetype i = 0; i < toSend.size(); ++i) {
        const qint64 copy = toSend[i];
        if (i > 0 && sending.stopBeforeCopy && sending.stopBeforeCopy())
            co_return stopped(false, copy);
        if (!co_await _roomForCopy(printer, copy, copyBytes, copyTitle(jobName, copy), sending, toldOfSpoolRoom))
            co_return stopped(false, copy);
        if (sending.beforeCopy && !co_await sending.beforeCopy(copy))
            co_return stopped(true, copy);
        call = std::make_shared<PrinterCall>();
        copyInHand = copy;
        _inHand = call;
        if (sending.copyNamed)
            call->setSpoolerJobListener([running, named = sending.copyNamed, copy](qint64 id, bool retained) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [running, named, copy, id, retained] {
                        if (running->load())
                            named(copy, id, retained);
                    },
                    Qt::QueuedConnection);
            });
        const PrintOutcome outcome =
            co_await _backend->print(printer, copyTitle(jobName, copy), prepared.source, PageFormat{}, settings, call);
        if (!outcome.error.isEmpty())
            throw PrintError(outcome.error);
        if (i == 0)
            accepted = outcome.accepted;
        if (_jobSent && (i == 0 || outcome.accepted))
            _jobSent(printer, outcome.accepted ? outcome.spoolerJobId : 0);
        call.reset();
        // Otherwise the system has the request but did not say it took it whole; the answer to the first one decides
        // the job, as before copies were counted.
        if (outcome.accepted && sending.copyTaken &&
            !co_await sending.copyTaken(copy, outcome.spoolerJobId, outcome.retained)) {
            // Not even after the last copy: the report waits for the record too.
            co_return stopped(true, i + 1 < toSend.size() ? toSend[i + 1] : copy);
        }
    }
    copyInHand = 0;
    co_return PrintResult{accepted, JobFailure::PrintFailed, printer.displayName, {}};
}

void PrintService::setSpoolRoomTiming(std::chrono::milliseconds poll, std::chrono::milliseconds noticeAfter)
{
    _spoolRoomPoll = poll;
    _spoolRoomNotice = noticeAfter;
}

QCoro::Task<bool> PrintService::_roomForCopy(PrinterRecord printer, qint64 copy, qint64 copyBytes, QString title,
                                             const JobSending &sending, bool &told)
{
    std::chrono::milliseconds waited{0};
    for (;;) {
        const qint64 free = co_await _backend->spoolFreeBytes(printer, std::make_shared<PrinterCall>());
        const SpoolRoomStep step = spoolRoomStep(free, copyBytes, waited, told, _spoolRoomNotice);
        if (step == SpoolRoomStep::Send) {
            if (waited.count() > 0)
                qCInfo(lcPrint).noquote() << QStringLiteral("%1: the spool folder's disk has room again").arg(title);
            co_return true;
        }
        if (waited.count() == 0)
            qCWarning(lcPrint).noquote()
                << QStringLiteral("%1 waits for room on the spool folder's disk: it needs about %2 MB and %3 MB more "
                                  "for the system, %4 MB are free")
                       .arg(title)
                       .arg(copyBytes >> 20)
                       .arg(spoolMargin(copyBytes) >> 20)
                       .arg(free >> 20);
        if (step == SpoolRoomStep::WaitAndTell) {
            told = true;
            if (sending.spoolRoomShort)
                sending.spoolRoomShort(copy, copyBytes, free);
        }
        // Quitting need not wait for room: the journal sends the copy at the next start.
        if (sending.stopBeforeCopy && sending.stopBeforeCopy())
            co_return false;
        co_await QCoro::sleepFor(_spoolRoomPoll);
        waited += _spoolRoomPoll;
    }
}

bool PrintService::printMoving(std::chrono::milliseconds within) const
{
    const std::shared_ptr<const PrinterCall> call = _inHand.lock();
    return call && !call->isFinished() && PrinterCall::Clock::now() - call->last() < within;
}

} // namespace zelmora
