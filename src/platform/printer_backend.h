#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelmora {

// One printer as the system reports it. The id is what print() addresses the printer by.
struct PrinterRecord
{
    QString id;
    QString displayName; // the id when the system gives no better name
    QString model;
    QString location;
    QString comment;
    bool isDefault = false; // false when the system does not report it
    bool available = true;  // true when the system does not report it
    // The queue saves a file instead of putting paper out (a PDF, XPS, OneNote or fax queue, a file port); false when
    // the system does not report it.
    bool savesToFile = false;
};

// Sizes in points: A4 portrait with 2.0 cm margins unless told otherwise.
struct PageFormat
{
    double width = 595.275590551181;
    double height = 841.8897637795275;
    double margin = 56.69291338582677;
};

// Driver settings. Backends map what their system has a meaning for and carry the rest as values.
struct PrintSettings
{
    bool dynamicLayout = true;
    bool usePrinterSettings = false;
    QString outputType = QStringLiteral("generic");
    bool forceCustomPaper = false;
    // The job's own colour: a backend that sets the driver's colour mode asks for monochrome unless this is set.
    bool color = false;
};

struct PrinterList
{
    std::vector<PrinterRecord> printers;
    QString error; // set when listing failed; an empty list without error means the system has no printers
};

// accepted == false with an empty error: the system took the request but did not report it done.
// A non-empty error: the request could not be made at all (unknown printer, unreadable document, server refused).
struct PrintOutcome
{
    bool accepted = false;
    QString error;
    // The system's id of the job the call made, also when the call failed after making it; 0 when it gives none.
    qint64 spoolerJobId = 0;
    // The system keeps the job listed after it printed, until it is released (releaseJob()): while it is listed, the
    // system's word on it is known, and a job no longer listed was deleted or never printed.
    bool retained = false;
};

// Whether a printer can print now, as the system reports it. A printer that is not ready still takes jobs into its
// queue, where they wait until it is ready again.
struct PrinterStatus
{
    bool known = false; // false when the system could not be asked: says nothing about the printer
    bool ready = true;
    QString reason; // why it is not ready, in the shop owner's words ("out of paper"); empty when ready
    // What the printer says while it still counts as ready, in the same words: a warning or a report the shop should
    // see ("out of paper", "toner low"). Empty when it says nothing worth reading.
    QString notice;
    // The notice names a cause that stops the paper (no paper, a jam, a door open, no toner or ink): a copy of the
    // agent's that makes no progress on this printer is held by it, and the printer then counts as not ready.
    bool noticeStops = false;
    // The print server says it cannot reach the printer (switched off, unplugged, not answering). Such a printer often
    // still counts as ready: the server keeps trying, and the copy waits.
    bool unreachable = false;
    // The queue takes new jobs: false when it refuses them (a CUPS queue set to reject jobs, a paused Windows queue).
    bool accepting = true;

    bool operator==(const PrinterStatus &) const = default;
};

// Returns the PDF bytes to print, laid out for the format it is handed. The bytes may be read straight from a file
// mapping that the source itself keeps alive: a backend that reads them after it has let go of every copy of the
// source must copy them first.
using DocumentSource = std::function<QByteArray(const PageFormat &)>;

// A print server or driver that takes a call and then never answers would hold the job, and every poll after it, for
// ever: a printer call that makes no progress for this long has failed. Generous, since a slow queue or driver may
// take a while over each step.
inline constexpr std::chrono::milliseconds kPrinterTimeout{120000};

// One call of a backend as it goes, shared by the call's own work (which may run on a worker and may outlive the
// call, when whoever waited gave up on it) and whoever waits for it. Any thread may use it.
class PrinterCall
{
public:
    using Clock = std::chrono::steady_clock;

    PrinterCall() { mark(); }

    // The call moved forward: the server answered a step, a piece of the document went out, a page reached the
    // driver. Each call has its own mark, so a quick call beside a silent one never makes the silent one look alive.
    void mark() { _last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(_last.load(std::memory_order_relaxed))); }

    // The spooler's id of the job a print made, set as soon as the spooler names it; 0 until then. `retained`: the
    // spooler keeps the job listed after it printed (see PrintOutcome).
    void setSpoolerJobId(qint64 id, bool retained = false)
    {
        _retained.store(retained);
        _spoolerJobId.store(id);
        if (_spoolerJobNamed)
            _spoolerJobNamed(id, retained);
    }
    qint64 spoolerJobId() const { return _spoolerJobId.load(); }
    bool isRetained() const { return _retained.load(); }
    // Called, on the thread that makes the job, as soon as the spooler names it. Set before the call starts.
    void setSpoolerJobListener(std::function<void(qint64 id, bool retained)> listener)
    {
        _spoolerJobNamed = std::move(listener);
    }

    // Whoever waited for the call has given up on it, and the job fails: the call must not leave a job in the spooler
    // that prints later. A print that has made its job by then is cancelled by whoever gave up; one that makes it
    // later cancels it itself, and sends nothing more.
    void abandon() { _abandoned.store(true); }
    bool isAbandoned() const { return _abandoned.load(); }

    // The call's own work has ended, whether or not anyone still waited for it.
    void finish() { _finished.store(true); }
    bool isFinished() const { return _finished.load(); }

private:
    std::atomic<Clock::rep> _last{0};
    std::atomic<qint64> _spoolerJobId{0};
    std::atomic<bool> _retained{false};
    std::function<void(qint64, bool)> _spoolerJobNamed;
    std::atomic<bool> _abandoned{false};
    std::atomic<bool> _finished{false};
};

// One job of the spooler's, as a backend reads it back.
struct SpoolerJob
{
    enum class State
    {
        Waiting,   // queued, held or stopped: it may still print
        Printing,  // the printer is at it
        Printed,   // done
        Cancelled, // by someone, or by the agent
        Aborted,   // the spooler gave up on it (a filter or the device failed)
        Gone,      // no longer listed: done or deleted, the spooler no longer says which
    };

    qint64 id = 0;
    QString title;
    State state = State::Gone;
    // The spooler holds the whole document: false while it is still arriving, or when its sender went away before the
    // end (such a job never prints, yet may sit in the queue).
    bool whole = true;
    QString reason;    // the spooler's words for why it did not print, when it did not
    QDateTime created; // UTC; invalid when the spooler does not say
    // What the job's own status says of its printer (many Windows drivers report paper out or offline only on the
    // job); unknown when the job says nothing of it.
    PrinterStatus printerSays;
};

struct SpoolerJobs
{
    bool known = false; // false when the spooler could not be asked: says nothing about the jobs
    std::vector<SpoolerJob> jobs;
    QString error; // why not known
};

struct SpoolerAnswer
{
    bool done = false; // false when the spooler could not be asked or refused
    QString error;
};

class PrinterBackend
{
public:
    virtual ~PrinterBackend() = default;

    // A backend marks `call` whenever the call moves forward, so that a long document that keeps moving is never
    // taken for a silent printer. A backend that never marks it has each call bounded as a whole.
    virtual QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) = 0;
    // Sends exactly one copy: a copy count is never part of the request. Sets the call's spooler job id as soon as
    // the spooler names the job, and heeds the call being abandoned (see PrinterCall). The outcome carries the job id
    // too, also when the call failed after the job was made.
    virtual QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                            PageFormat format, PrintSettings settings,
                                            std::shared_ptr<PrinterCall> call) = 0;
    // Cheap enough to ask once a minute; never blocks the calling thread. A backend that cannot tell answers unknown.
    virtual QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall> call);

    // These read and change jobs already in the spooler. A backend that cannot answers not known / not done.
    //
    // Makes sure job `spoolerJobId` on the printer's queue will not print: done when it is cancelled now, or was
    // already cancelled, aborted, printed or gone (so asking twice is harmless).
    virtual QCoro::Task<SpoolerAnswer> cancelJob(PrinterRecord printer, qint64 spoolerJobId,
                                                 std::shared_ptr<PrinterCall> call);
    // The jobs on the printer's queue titled one of `titles`, whatever their state, as far as the spooler still
    // remembers them. A backend whose queues hold many users' jobs may keep to this user's and to jobs made no earlier
    // than `since` (UTC), where the system's own clock and users say so reliably.
    virtual QCoro::Task<SpoolerJobs> findJobs(PrinterRecord printer, QStringList titles, QDateTime since,
                                              std::shared_ptr<PrinterCall> call);
    // The given jobs as the spooler has them now, in the order asked; one it no longer lists comes back Gone.
    virtual QCoro::Task<SpoolerJobs> jobStates(PrinterRecord printer, QList<qint64> spoolerJobIds,
                                               std::shared_ptr<PrinterCall> call);
    // Lets the spooler drop a retained job (see PrintOutcome::retained) once its end is recorded: done when released
    // now, or when the spooler no longer lists it.
    virtual QCoro::Task<SpoolerAnswer> releaseJob(PrinterRecord printer, qint64 spoolerJobId,
                                                  std::shared_ptr<PrinterCall> call);
    // The bytes free for this user on the disk where a print to the printer is spooled; negative when the system
    // cannot say.
    virtual QCoro::Task<qint64> spoolFreeBytes(PrinterRecord printer, std::shared_ptr<PrinterCall> call);
};

// The printer a job goes to: the first marked default, else the first listed; none when the list is empty.
std::optional<PrinterRecord> chooseDefaultPrinter(const std::vector<PrinterRecord> &printers);

// The Windows spooler through GDI on Windows, CUPS elsewhere.
std::unique_ptr<PrinterBackend> makePlatformPrinterBackend();

// Fails any call of the backend it wraps that makes no progress for the limit, with an error that says so, counting
// from the call's latest progress mark. The call itself cannot be stopped from outside: it
// runs on to its end, and until then this keeps alive what it may still use, the wrapped backend and the document
// source (which owns the document's bytes), so that work still at it never reads freed memory. The CUPS backend gives
// up on a silent server a little before this limit, so that with it no such leftover arises from a silent server.
class BoundedPrinterBackend : public PrinterBackend
{
public:
    explicit BoundedPrinterBackend(std::unique_ptr<PrinterBackend> backend,
                                   std::chrono::milliseconds limit = kPrinterTimeout);

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override;
    // A print given up on is abandoned, and the job it made, if any yet, is cancelled.
    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override;
    // A status, a cancel or a lookup the limit passes by is unknown / not done.
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerAnswer> cancelJob(PrinterRecord printer, qint64 spoolerJobId,
                                         std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerJobs> findJobs(PrinterRecord printer, QStringList titles, QDateTime since,
                                      std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerJobs> jobStates(PrinterRecord printer, QList<qint64> spoolerJobIds,
                                       std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerAnswer> releaseJob(PrinterRecord printer, qint64 spoolerJobId,
                                          std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<qint64> spoolFreeBytes(PrinterRecord printer, std::shared_ptr<PrinterCall> call) override;

private:
    std::shared_ptr<PrinterBackend> _backend;
    std::chrono::milliseconds _limit;
};

} // namespace zelmora
