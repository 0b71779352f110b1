#include "platform/unix/cups_printer_backend.h"

#include "logging.h"
#include "platform/print_plan.h"
#include "platform/printer_status.h"

#include <QCoro/QCoroFuture>
#include <QHash>
#include <QtConcurrent/QtConcurrentRun>

#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/pwg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>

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
        // A server that cannot be reached fails the call as soon as one that falls silent would.
        const int connectMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(_inactivity.count(), 30000));
        _http.reset(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connectMs, nullptr));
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
    // Lets the server go on without this connection: a request cut off here is dropped by the server.
    void close() { _http.reset(); }
    void progressed() const { _progress->mark(); }
    bool timedOut() const { return _timedOut; }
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

// The queue a printer id names: an instance ("name/instance") shares its queue, and with it its jobs.
QByteArray queueOf(const QString &printerId)
{
    return printerId.section(QLatin1Char('/'), 0, 0).toUtf8();
}

QByteArray printerUri(const QByteArray &queue)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.constData());
    return QByteArray(uri);
}

// A request about the queue's jobs on behalf of this process's user, who owns the jobs it made: the server lets the
// owner cancel a job and see its title.
ipp_t *jobsRequest(ipp_op_t operation, const QByteArray &queue)
{
    ipp_t *request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(queue).constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

void askForJobAttributes(ipp_t *request)
{
    static const char *const wanted[] = {
        "job-id",           "job-name",           "job-state", "job-state-reasons", "job-state-message",
        "time-at-creation", "number-of-documents"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(wanted), nullptr,
                  wanted);
}

SpoolerJob::State stateOf(int jobState)
{
    switch (jobState) {
    case IPP_JSTATE_PROCESSING:
        return SpoolerJob::State::Printing;
    case IPP_JSTATE_CANCELED:
        return SpoolerJob::State::Cancelled;
    case IPP_JSTATE_ABORTED:
        return SpoolerJob::State::Aborted;
    case IPP_JSTATE_COMPLETED:
        return SpoolerJob::State::Printed;
    default: // pending, held, stopped: it may still print
        return SpoolerJob::State::Waiting;
    }
}

// Why a job ended without printing, in words the shop owner reads: the server's message when it gives one, else its
// reasons, else the state itself. CUPS gives no message, and keeps only "processing-to-stop-point" on a job cancelled
// before it printed, which says nothing about why.
QString endReason(SpoolerJob::State state, const QString &message, const QStringList &reasons)
{
    if (!message.isEmpty())
        return message;
    static const QHash<QString, QString> words{
        {QStringLiteral("job-canceled-by-user"), QStringLiteral("cancelled by the user")},
        {QStringLiteral("job-canceled-by-operator"), QStringLiteral("cancelled by the operator")},
        {QStringLiteral("job-canceled-at-device"), QStringLiteral("cancelled at the printer")},
        {QStringLiteral("job-aborted-by-system"), QStringLiteral("stopped by the print server")},
        {QStringLiteral("aborted-by-system"), QStringLiteral("stopped by the print server")},
        {QStringLiteral("document-format-error"), QStringLiteral("the printer cannot read the document")},
        {QStringLiteral("document-unprintable-error"), QStringLiteral("the printer cannot print the document")},
        {QStringLiteral("job-data-insufficient"), QStringLiteral("the document did not arrive in full")},
    };
    QStringList said;
    for (const QString &reason : reasons) {
        if (reason == QLatin1String("none") || reason == QLatin1String("processing-to-stop-point") ||
            reason == QLatin1String("job-incoming"))
            continue;
        said << words.value(reason, QString(reason).replace(QLatin1Char('-'), QLatin1Char(' ')));
    }
    if (!said.isEmpty())
        return said.join(QStringLiteral(", "));
    return state == SpoolerJob::State::Cancelled ? QStringLiteral("cancelled in the print queue")
                                                 : QStringLiteral("stopped by the print server");
}

// The jobs of a Get-Jobs or Get-Job-Attributes answer, one for each group of job attributes.
std::vector<SpoolerJob> jobsIn(ipp_t *response)
{
    struct Read
    {
        SpoolerJob job;
        int state = 0;
        QStringList reasons;
        QString message;
        int documents = -1; // not said
    };
    std::vector<Read> read;
    bool inJob = false;
    for (ipp_attribute_t *attribute = ippFirstAttribute(response); attribute; attribute = ippNextAttribute(response)) {
        const char *name = ippGetName(attribute);
        if (!name || ippGetGroupTag(attribute) != IPP_TAG_JOB) {
            inJob = false; // a separator or another group ends the job's attributes
            continue;
        }
        if (!inJob)
            read.emplace_back();
        inJob = true;
        Read &job = read.back();
        const QByteArray key(name);
        if (key == "job-id")
            job.job.id = ippGetInteger(attribute, 0);
        else if (key == "job-name")
            job.job.title = QString::fromUtf8(ippGetString(attribute, 0, nullptr));
        else if (key == "job-state")
            job.state = ippGetInteger(attribute, 0);
        else if (key == "job-state-message")
            job.message = QString::fromUtf8(ippGetString(attribute, 0, nullptr));
        else if (key == "time-at-creation" && ippGetValueTag(attribute) == IPP_TAG_INTEGER)
            job.job.created = QDateTime::fromSecsSinceEpoch(ippGetInteger(attribute, 0), Qt::UTC);
        else if (key == "number-of-documents")
            job.documents = ippGetInteger(attribute, 0);
        else if (key == "job-state-reasons") {
            for (int i = 0; i < ippGetCount(attribute); ++i)
                job.reasons << QString::fromUtf8(ippGetString(attribute, i, nullptr));
        }
    }
    std::vector<SpoolerJob> jobs;
    jobs.reserve(read.size());
    for (Read &job : read) {
        if (job.job.id <= 0)
            continue;
        job.job.state = stateOf(job.state);
        // A job made by Create-Job holds no document until its Send-Document has come in full; the server keeps one
        // whose sender went away before that for ever, and never prints it.
        job.job.whole = job.documents != 0 && !job.reasons.contains(QLatin1String("job-incoming"));
        if (job.job.state == SpoolerJob::State::Cancelled || job.job.state == SpoolerJob::State::Aborted)
            job.job.reason = endReason(job.job.state, job.message, job.reasons);
        jobs.push_back(std::move(job.job));
    }
    return jobs;
}

bool ended(SpoolerJob::State state)
{
    return state == SpoolerJob::State::Printed || state == SpoolerJob::State::Cancelled ||
           state == SpoolerJob::State::Aborted || state == SpoolerJob::State::Gone;
}

// One job as the server has it now; Gone when it does not know the id, nothing when it could not be asked.
std::optional<SpoolerJob> readJob(const Session &session, const QByteArray &queue, qint64 id, QString &error)
{
    ipp_t *request = jobsRequest(IPP_OP_GET_JOB_ATTRIBUTES, queue);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
    askForJobAttributes(request);
    const std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(session.http(), request, "/jobs/"));
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !session.timedOut()) {
        session.progressed();
        SpoolerJob gone;
        gone.id = id;
        return gone;
    }
    if (!response || failed(cupsLastError())) {
        error = session.failure(QStringLiteral("Cannot read print job %1").arg(id));
        return std::nullopt;
    }
    session.progressed();
    std::vector<SpoolerJob> jobs = jobsIn(response.get());
    if (jobs.empty()) {
        error = QStringLiteral("The print server told nothing about print job %1").arg(id);
        return std::nullopt;
    }
    return std::move(jobs.front());
}

SpoolerAnswer cancelOver(const Session &session, const QByteArray &queue, qint64 id)
{
    ipp_t *request = jobsRequest(IPP_OP_CANCEL_JOB, queue);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
    ippDelete(cupsDoRequest(session.http(), request, "/jobs/"));
    const ipp_status_t status = cupsLastError();
    if (!failed(status)) {
        session.progressed();
        return {true, {}};
    }
    const QString refused = session.failure(QStringLiteral("Cannot cancel print job %1").arg(id));
    // The server refuses to cancel a job that has already ended, and does not know one it has forgotten; it refuses for
    // other reasons too (a job of another user's), which its answers alone do not tell apart.
    if (session.timedOut() || (status != IPP_STATUS_ERROR_NOT_POSSIBLE && status != IPP_STATUS_ERROR_NOT_FOUND))
        return {false, refused};
    session.progressed();
    QString error;
    const std::optional<SpoolerJob> job = readJob(session, queue, id, error);
    if (job && ended(job->state))
        return {true, {}};
    return {false, refused};
}

SpoolerAnswer cancelOnWorker(QString printerId, qint64 id, std::chrono::milliseconds inactivity,
                             std::shared_ptr<PrinterCall> call)
{
    const Session session(inactivity, std::move(call));
    if (!session.http())
        return {false, session.connectError()};
    return cancelOver(session, queueOf(printerId), id);
}

// A job the print made and then gave up on would wait in the queue without its document, or print after the job was
// failed. The connection the print used may be cut off mid-request or out of time: a connection of its own, bounded
// short, since the call has already failed. A server that does not answer now is asked again before the job is sent
// another time.
constexpr std::chrono::milliseconds kLeftJobCancelBound = std::chrono::seconds(3);

void cancelLeftJob(const QString &printerId, qint64 id, std::chrono::milliseconds inactivity)
{
    const SpoolerAnswer answer =
        cancelOnWorker(printerId, id, std::min(inactivity, kLeftJobCancelBound), std::make_shared<PrinterCall>());
    if (answer.done)
        qCInfo(lcPrint).noquote() << QStringLiteral("Cancelled print job %1 on %2").arg(id).arg(printerId);
    else
        qCWarning(lcPrint).noquote()
            << QStringLiteral("Could not cancel print job %1 on %2: %3").arg(id).arg(printerId, answer.error);
}

// The choices of the queue's PPD's ColorModel option, read over the call's own connection; none when the queue has no
// PPD (a raw queue) or it cannot be read. libcups gives a queue's PPD options through its PPD calls only: they are
// marked deprecated in favour of the IPP attributes, which do not carry a driver's own options.
QStringList ppdColorModels(http_t *http, const QByteArray &queue)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    char path[1024] = "";
    time_t modified = 0;
    QStringList choices;
    const http_status_t got = cupsGetPPD3(http, queue.constData(), &modified, path, sizeof path);
    if (got == HTTP_STATUS_OK) {
        if (ppd_file_t *ppd = ppdOpenFile(path)) {
            if (const ppd_option_t *model = ppdFindOption(ppd, "ColorModel"))
                for (int i = 0; i < model->num_choices; ++i)
                    choices << QString::fromUtf8(model->choices[i].choice);
            ppdClose(ppd);
        }
    }
    if (path[0] != '\0')
        unlink(path);
    return choices;
#pragma GCC diagnostic pop
}

PrintOutcome submitOnWorker(QString printerId, QString title, QByteArray pdf, PageFormat format, PrintSettings settings,
                            std::chrono::milliseconds inactivity, std::shared_ptr<PrinterCall> call)
{
    PrintOutcome outcome;
    Session session(inactivity, call);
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
    // A colour printer left to itself prints a gray job in its colour mode, where an inkjet lays black from the colour
    // inks. CUPS turns the mode into a driver's own colour model (a PPD's ColorModel, a driverless printer's mode).
    if (!settings.usePrinterSettings) {
        options.count = cupsAddOption(CUPS_PRINT_COLOR_MODE,
                                      settings.color ? CUPS_PRINT_COLOR_MODE_COLOR : CUPS_PRINT_COLOR_MODE_MONOCHROME,
                                      options.count, &options.options);
        // Beside it the PPD's own choice, for a driver whose gray mode CUPS does not know by name.
        const QString model = colorModelChoice(ppdColorModels(http, name), settings.color);
        if (!model.isEmpty())
            options.count = cupsAddOption("ColorModel", model.toUtf8().constData(), options.count, &options.options);
        session.progressed();
    }

    const QString givenUp = QStringLiteral("The print was given up on before the printer had the document");
    if (call->isAbandoned()) {
        outcome.error = givenUp;
        return outcome;
    }
    const QByteArray titleUtf8 = title.toUtf8();
    int jobId = 0;
    const ipp_status_t created =
        cupsCreateDestJob(http, dest, info.get(), &jobId, titleUtf8.constData(), options.count, options.options);
    if (failed(created) || jobId <= 0) {
        outcome.error = session.failure(QStringLiteral("The printer refused the job"));
        return outcome;
    }
    // Named before anything else happens, so that whoever gives up on the call from now on can cancel the job. The
    // server keeps ended jobs in its history, so a printed job stays listed as printed.
    call->setSpoolerJobId(jobId, true);
    outcome.spoolerJobId = jobId;
    outcome.retained = true;
    session.progressed();

    bool abandoned = call->isAbandoned();
    bool sent = !abandoned && cupsStartDestDocument(http, dest, info.get(), jobId, titleUtf8.constData(),
                                                    CUPS_FORMAT_PDF, 0, nullptr, 1) == HTTP_STATUS_CONTINUE;
    constexpr qsizetype chunk = 64 * 1024;
    for (qsizetype offset = 0; sent && offset < pdf.size(); offset += chunk) {
        if ((abandoned = call->isAbandoned()))
            break;
        const size_t length = static_cast<size_t>(std::min(chunk, pdf.size() - offset));
        sent = cupsWriteRequestData(http, pdf.constData() + offset, length) == HTTP_STATUS_CONTINUE;
        session.progressed();
    }
    if (abandoned) {
        // Finishing the request would hand the server a cut document as a whole one: the connection goes with it
        // unfinished.
        session.close();
        outcome.error = givenUp;
        cancelLeftJob(printerId, jobId, inactivity);
        return outcome;
    }
    // Finishing also collects the server's answer when a write failed, which gives the error text.
    const ipp_status_t finished = cupsFinishDestDocument(http, dest, info.get());
    if (!sent || failed(finished)) {
        outcome.error = session.failure(QStringLiteral("Sending the document failed"));
        session.close();
        cancelLeftJob(printerId, jobId, inactivity);
        return outcome;
    }
    session.progressed();
    outcome.accepted = true;
    return outcome;
}

// One Get-Printer-Attributes request for the attributes that tell whether the queue can print and takes jobs. Any
// failure to ask leaves the state unknown.
PrinterStatus statusOnWorker(QString printerId, std::chrono::milliseconds inactivity,
                             std::shared_ptr<PrinterCall> progress)
{
    const Session session(inactivity, std::move(progress));
    if (!session.http())
        return {};
    ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printerUri(queueOf(printerId)).constData());
    static const char *const wanted[] = {"printer-state", "printer-state-reasons", "printer-state-message",
                                         "printer-is-accepting-jobs"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(wanted), nullptr,
                  wanted);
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
    // A server that does not say takes jobs: it would refuse them with an error of its own.
    ipp_attribute_t *accepting = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    return cupsPrinterStatus(ippGetInteger(state, 0), reasons, message, !accepting || ippGetBoolean(accepting, 0));
}

// The server keeps whole seconds of a job's creation, and its clock and ours may differ by a little.
constexpr qint64 kCreationSlackSeconds = 2;

SpoolerJobs findOnWorker(QString printerId, QStringList titles, QDateTime since, std::chrono::milliseconds inactivity,
                         std::shared_ptr<PrinterCall> call)
{
    SpoolerJobs found;
    const Session session(inactivity, std::move(call));
    if (!session.http()) {
        found.error = session.connectError();
        return found;
    }
    ipp_t *request = jobsRequest(IPP_OP_GET_JOBS, queueOf(printerId));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
    askForJobAttributes(request);
    const std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(session.http(), request, "/"));
    // A queue that no longer exists holds no job: the scheduler cancels a deleted queue's jobs with it.
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !session.timedOut()) {
        found.known = true;
        return found;
    }
    if (!response || failed(cupsLastError())) {
        found.error = session.failure(QStringLiteral("Cannot list the print jobs of %1").arg(printerId));
        return found;
    }
    session.progressed();
    found.known = true;
    const QDateTime earliest = since.isValid() ? since.addSecs(-kCreationSlackSeconds) : QDateTime();
    for (SpoolerJob &job : jobsIn(response.get())) {
        // A job whose creation the server does not tell is kept: a copy missed would be printed twice.
        if (!titles.contains(job.title) || (earliest.isValid() && job.created.isValid() && job.created < earliest))
            continue;
        found.jobs.push_back(std::move(job));
    }
    return found;
}

SpoolerJobs statesOnWorker(QString printerId, QList<qint64> ids, std::chrono::milliseconds inactivity,
                           std::shared_ptr<PrinterCall> call)
{
    SpoolerJobs states;
    const Session session(inactivity, std::move(call));
    if (!session.http()) {
        states.error = session.connectError();
        return states;
    }
    const QByteArray queue = queueOf(printerId);
    for (const qint64 id : ids) {
        std::optional<SpoolerJob> job = readJob(session, queue, id, states.error);
        if (!job) {
            states.jobs.clear();
            return states;
        }
        states.jobs.push_back(std::move(*job));
    }
    states.known = true;
    return states;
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

QCoro::Task<SpoolerAnswer> CupsPrinterBackend::cancelJob(PrinterRecord printer, qint64 spoolerJobId,
                                                         std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&cancelOnWorker, printer.id, spoolerJobId, _inactivity, std::move(call));
}

QCoro::Task<SpoolerAnswer> CupsPrinterBackend::releaseJob(PrinterRecord, qint64, std::shared_ptr<PrinterCall>)
{
    // The server keeps and drops its history by its own rules; nothing holds a job for the agent.
    co_return SpoolerAnswer{true, {}};
}

QCoro::Task<SpoolerJobs> CupsPrinterBackend::findJobs(PrinterRecord printer, QStringList titles, QDateTime since,
                                                      std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&findOnWorker, printer.id, std::move(titles), std::move(since), _inactivity,
                                         std::move(call));
}

QCoro::Task<SpoolerJobs> CupsPrinterBackend::jobStates(PrinterRecord printer, QList<qint64> spoolerJobIds,
                                                       std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&statesOnWorker, printer.id, std::move(spoolerJobIds), _inactivity,
                                         std::move(call));
}

} // namespace zelmora
