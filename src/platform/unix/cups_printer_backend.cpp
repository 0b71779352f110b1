#include "platform/unix/cups_printer_backend.h"

#include "platform/printer_status.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <cups/cups.h>
#include <cups/pwg.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace zelmora {

namespace {

struct HttpCloser
{
    void operator()(http_t *http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpCloser>;

struct Dests
{
    int count = 0;
    cups_dest_t *dests = nullptr;
    ~Dests() { cupsFreeDests(count, dests); }
};

struct DestInfoFreer
{
    void operator()(cups_dinfo_t *info) const { cupsFreeDestInfo(info); }
};

struct IppDeleter
{
    void operator()(ipp_t *ipp) const { ippDelete(ipp); }
};

struct OptionsFreer
{
    int count = 0;
    cups_option_t *options = nullptr;
    ~OptionsFreer() { cupsFreeOptions(count, options); }
};

// One worker call's connection to the server: libcups connections are not thread-safe, so each worker call opens its
// own and closes it when done. Every wait on it for the server gives up after the inactivity limit.
class Session
{
public:
    Session(std::chrono::milliseconds inactivity, std::shared_ptr<PrinterCall> progress)
        : _inactivity(inactivity), _progress(std::move(progress))
    {
        _http.reset(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
        if (!_http) {
            _error = QStringLiteral("Cannot connect to the print server %1: %2")
                         .arg(QString::fromLocal8Bit(cupsServer()), QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        // Each wait that sees nothing for the limit asks the callback, which says to give up rather than wait again.
        httpSetTimeout(_http.get(), std::chrono::duration<double>(_inactivity).count(), &Session::giveUp, this);
        progressed();
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    http_t *http() const { return _http.get(); }
    void progressed() const { _progress->mark(); }
    // Why there is no connection; empty when there is one.
    const QString &connectError() const { return _error; }

    // The text for a call that failed on this connection: that the server fell silent, when it did (whatever step it
    // fell silent in), else what libcups reports.
    QString failure(const QString &context) const
    {
        if (_timedOut) {
            return QStringLiteral("The print server %1 did not answer for %2 s")
                .arg(QString::fromLocal8Bit(cupsServer()))
                .arg(std::chrono::duration<double>(_inactivity).count());
        }
        const QString detail = QString::fromUtf8(cupsLastErrorString());
        return detail.isEmpty() ? context : context + QStringLiteral(": ") + detail;
    }

private:
    static int giveUp(http_t *http, void *session)
    {
        // The call is lost once the server has been silent for the limit: the steps libcups may still take on its way
        // out (a second request of the same call, a reconnect) give up at once instead of each waiting the limit.
        static_cast<Session *>(session)->_timedOut = true;
        httpSetTimeout(http, 0.001, &Session::giveUp, session);
        return 0;
    }

    Connection _http;
    std::chrono::milliseconds _inactivity;
    std::shared_ptr<PrinterCall> _progress;
    QString _error;
    bool _timedOut = false;
};

bool failed(ipp_status_t status)
{
    return status > IPP_STATUS_OK_EVENTS_COMPLETE;
}

QString option(const cups_dest_t &dest, const char *name)
{
    return QString::fromUtf8(cupsGetOption(name, dest.num_options, dest.options));
}

PrinterRecord recordOf(const cups_dest_t &dest)
{
    PrinterRecord record;
    record.id = QString::fromUtf8(dest.name);
    if (dest.instance)
        record.id += QLatin1Char('/') + QString::fromUtf8(dest.instance);
    record.model = option(dest, "printer-make-and-model");
    record.location = option(dest, "printer-location");
    record.comment = option(dest, "printer-info");
    record.displayName = record.comment.isEmpty() ? record.id : record.comment;
    if (dest.instance && !record.comment.isEmpty())
        record.displayName += QStringLiteral(" (%1)").arg(QString::fromUtf8(dest.instance));
    record.isDefault = dest.is_default != 0;
    const QString state = option(dest, "printer-state");
    const QString accepting = option(dest, "printer-is-accepting-jobs");
    record.available = state.toInt() != IPP_PSTATE_STOPPED && accepting != QLatin1String("false");
    return record;
}

PrinterList listOnWorker(std::chrono::milliseconds inactivity, std::shared_ptr<PrinterCall> progress)
{
    PrinterList list;
    Session session(inactivity, std::move(progress));
    if (!session.http()) {
        list.error = session.connectError();
        return list;
    }
    cups_dest_t *dests = nullptr;
    const int count = cupsGetDests2(session.http(), &dests);
    // A server without queues answers "not found"; that is an empty list, not a failure.
    if (count == 0 && failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
        list.error = session.failure(QStringLiteral("Cannot list printers"));
    list.printers.reserve(count);
    for (int i = 0; i < count; ++i)
        list.printers.push_back(recordOf(dests[i]));
    cupsFreeDests(count, dests);
    return list;
}

// The paper the job asks for, as a PWG media name; empty when the printer should use its own.
QByteArray mediaFor(const PageFormat &format, const PrintSettings &settings)
{
    if (settings.usePrinterSettings)
        return {};
    const int width = static_cast<int>(std::lround(format.width * 2540.0 / 72.0));
    const int length = static_cast<int>(std::lround(format.height * 2540.0 / 72.0));
    if (!settings.forceCustomPaper) {
        if (const pwg_media_t *media = pwgMediaForSize(width, length); media && media->pwg)
            return QByteArray(media->pwg);
    }
    char name[IPP_MAX_NAME];
    if (!pwgFormatSizeName(name, sizeof name, "custom", nullptr, width, length, nullptr))
        return {};
    return QByteArray(name);
}

PrintOutcome submitOnWorker(QString printerId, QString title, QByteArray pdf, PageFormat format, PrintSettings settings,
                            std::chrono::milliseconds inactivity, std::shared_ptr<PrinterCall> progress)
{
    PrintOutcome outcome;
    Session session(inactivity, std::move(progress));
    if (!session.http()) {
        outcome.error = session.connectError();
        return outcome;
    }
    http_t *http = session.http();

    const qsizetype slash = printerId.indexOf(QLatin1Char('/'));
    const QByteArray name = printerId.left(slash).toUtf8();
    const QByteArray instance = slash < 0 ? QByteArray() : printerId.mid(slash + 1).toUtf8();
    // The printer's entry from this connection's own list: cupsGetNamedDest, when the server does not answer, looks
    // again over a connection of its own that has no time limit.
    Dests all;
    all.count = cupsGetDests2(http, &all.dests);
    if (all.count == 0 && failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        outcome.error = session.failure(QStringLiteral("Cannot list printers"));
        return outcome;
    }
    cups_dest_t *const dest =
        cupsGetDest(name.constData(), instance.isEmpty() ? nullptr : instance.constData(), all.count, all.dests);
    if (!dest) {
        outcome.error = QStringLiteral("Printer not found: %1").arg(printerId);
        return outcome;
    }
    session.progressed();
    std::unique_ptr<cups_dinfo_t, DestInfoFreer> info(cupsCopyDestInfo(http, dest));
    if (!info) {
        outcome.error = session.failure(QStringLiteral("Cannot query printer %1").arg(printerId));
        return outcome;
    }
    session.progressed();

    OptionsFreer options;
    if (const QByteArray media = mediaFor(format, settings); !media.isEmpty())
        options.count = cupsAddOption(CUPS_MEDIA, media.constData(), options.count, &options.options);

    const QByteArray titleUtf8 = title.toUtf8();
    int jobId = 0;
    const ipp_status_t created =
        cupsCreateDestJob(http, dest, info.get(), &jobId, titleUtf8.constData(), options.count, options.options);
    if (failed(created) || jobId <= 0) {
        outcome.error = session.failure(QStringLiteral("The printer refused the job"));
        return outcome;
    }
    session.progressed();

    bool sent = cupsStartDestDocument(http, dest, info.get(), jobId, titleUtf8.constData(), CUPS_FORMAT_PDF, 0, nullptr,
                                      1) == HTTP_STATUS_CONTINUE;
    constexpr qsizetype chunk = 64 * 1024;
    for (qsizetype offset = 0; sent && offset < pdf.size(); offset += chunk) {
        const size_t length = static_cast<size_t>(std::min(chunk, pdf.size() - offset));
        sent = cupsWriteRequestData(http, pdf.constData() + offset, length) == HTTP_STATUS_CONTINUE;
        session.progressed();
    }
    // Finishing also collects the server's answer when a write failed, which gives the error text.
    const ipp_status_t finished = cupsFinishDestDocument(http, dest, info.get());
    if (!sent || failed(finished)) {
        outcome.error = session.failure(QStringLiteral("Sending the document failed"));
        // A job without its document would otherwise wait in the queue forever.
        cupsCancelDestJob(http, dest, jobId);
        return outcome;
    }
    outcome.accepted = true;
    return outcome;
}

// One Get-Printer-Attributes request for the three attributes that tell whether the queue can print. Any failure to ask
// leaves the state unknown.
PrinterStatus statusOnWorker(QString printerId, std::chrono::milliseconds inactivity,
                             std::shared_ptr<PrinterCall> progress)
{
    const Session session(inactivity, std::move(progress));
    if (!session.http())
        return {};
    // An instance ("name/instance") shares its queue's state.
    const QByteArray name = printerId.section(QLatin1Char('/'), 0, 0).toUtf8();
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     name.constData());
    ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char *const wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    const std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(session.http(), request, "/"));
    if (!response || failed(cupsLastError()))
        return {};
    ipp_attribute_t *state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
    if (!state)
        return {};
    QStringList reasons;
    if (ipp_attribute_t *found = ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_ZERO)) {
        for (int i = 0; i < ippGetCount(found); ++i)
            reasons << QString::fromUtf8(ippGetString(found, i, nullptr));
    }
    QString message;
    if (ipp_attribute_t *found = ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_ZERO))
        message = QString::fromUtf8(ippGetString(found, 0, nullptr));
    return cupsPrinterStatus(ippGetInteger(state, 0), reasons, message);
}

} // namespace

CupsPrinterBackend::CupsPrinterBackend(std::chrono::milliseconds inactivity) : _inactivity(inactivity) {}

QCoro::Task<PrinterList> CupsPrinterBackend::listPrinters(std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&listOnWorker, _inactivity, std::move(call));
}

QCoro::Task<PrintOutcome> CupsPrinterBackend::print(PrinterRecord printer, QString documentName,
                                                    DocumentSource document, PageFormat format, PrintSettings settings,
                                                    std::shared_ptr<PrinterCall> call)
{
    QByteArray pdf = document ? document(format) : QByteArray();
    if (pdf.isEmpty())
        co_return PrintOutcome{false, QStringLiteral("The document to print is empty")};
    co_return co_await QtConcurrent::run(&submitOnWorker, printer.id, documentName, std::move(pdf), format, settings,
                                         _inactivity, std::move(call));
}

QCoro::Task<PrinterStatus> CupsPrinterBackend::printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&statusOnWorker, printer.id, _inactivity, std::move(call));
}

} // namespace zelmora
