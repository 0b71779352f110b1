/*
 * Keeps the status of the printers that the shop's gray and color jobs go to, and signals when it
 * changes. A full look lists the printers, works out which are in use, reads each listed one and
 * publishes the result; a job being sent triggers a shorter read of its printer alone. Both go
 * through _read(), which also asks the spooler about the followed copies, so that a stuck copy
 * shows in its printer's status. _looking lets one of them run at a time, and a look asked for
 * meanwhile runs afterwards.
 */
#include "services/printer_watch.h"

#include "platform/default_printer_mode.h"
#include "services/print_service.h"

#include <QPointer>

#include <algorithm>
#include <optional>
#include <utility>

namespace zelmora {

namespace {

// States after which _read() stops following a copy; in any other state it goes on being asked
// about.
bool ended(SpoolerJob::State state)
{
    using State = SpoolerJob::State;
    return state == State::Printed || state == State::Cancelled || state == State::Aborted || state == State::Gone;
}

} // namespace

// Decides whether _publish() stores a new list and emits changed(). `record` is not compared, so a
// difference there alone announces nothing.
bool PrinterInUse::operator==(const PrinterInUse &other) const
{
    return id == other.id && name == other.name && gray == other.gray && color == other.color &&
           listed == other.listed && status == other.status && unreachableJob == other.unreachableJob;
}

// The limit is inclusive: with a limit of 60 s, a waiting copy on an unreachable printer counts at
// exactly 60 s, not at 59 s.
bool cannotBeReached(std::chrono::milliseconds sinceProgress, bool unreachable, SpoolerJob::State copy,
                     std::chrono::milliseconds limit)
{
    const bool held = copy == SpoolerJob::State::Printing || copy == SpoolerJob::State::Waiting;
    return unreachable && held && sinceProgress >= limit;
}

// Folds what the spooler says of the copies into the printer's own status. For a ready printer
// without a notice and a stalled copy saying "Paper out" with noticeStops set, the result is not
// ready, with "Paper out" as the reason and an empty notice.
PrinterStatus statusWithCopies(PrinterStatus status, const QList<PrinterStatus> &copiesSay, bool copyStalled)
{
    if (!status.known)
        return status;
    QStringList notice;
    if (!status.notice.isEmpty())
        notice << status.notice;
    for (const PrinterStatus &copy : copiesSay) {
        if (!copy.known)
            continue;
        // One copy is enough to mark the printer unreachable, even when its notice is skipped
        // below as a repeat.
        status.unreachable = status.unreachable || copy.unreachable;
        if (copy.notice.isEmpty() || notice.contains(copy.notice) || status.reason.contains(copy.notice))
            continue;
        notice << copy.notice;
        status.noticeStops = status.noticeStops || copy.noticeStops;
    }
    status.notice = notice.join(QStringLiteral(", "));
    // A stopping notice alone leaves the printer ready; it takes a stalled copy as well to turn
    // the notice into the reason.
    if (status.ready && status.noticeStops && copyStalled) {
        status.ready = false;
        status.reason = std::exchange(status.notice, {});
    }
    return status;
}

// Routes gray first, then color, and merges both into one entry when they lead to the same id:
// with nothing chosen and a default printer A, the list holds A once, with both flags set.
QList<PrinterInUse> printersInUse(const std::vector<PrinterRecord> &printers, const ShopPrinters &choice)
{
    QList<PrinterInUse> inUse;
    for (const bool isColor : {false, true}) {
        const PrinterRoute route = routePrinter(printers, choice.forJob(isColor));
        // A printer that saves files is still the one the jobs go to, and fail at.
        const std::optional<PrinterRecord> &meant = route.printer ? route.printer : route.refused;
        PrinterInUse printer;
        if (meant) {
            printer.id = meant->id;
            printer.name = meant->displayName;
            printer.record = *meant;
        } else if (route.failure == JobFailure::PrinterMissing) {
            // The listing has no record of this printer, so the chosen id also serves as its name.
            printer.id = choice.forJob(isColor);
            printer.name = printer.id;
            printer.listed = false;
        } else {
            continue; // no printer at all: the jobs say so
        }
        const auto same = std::find_if(inUse.begin(), inUse.end(),
                                       [&printer](const PrinterInUse &known) { return known.id == printer.id; });
        PrinterInUse &entry = same != inUse.end() ? *same : inUse.emplace_back(printer);
        (isColor ? entry.color : entry.gray) = true;
    }
    return inUse;
}

PrinterWatch::PrinterWatch(PrintService &printService, std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent), _printService(printService), _systemMovesDefault(systemMovesDefaultPrinter())
{
    _timer.setInterval(interval);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // A look under way answers this tick too.
        if (!_looking)
            _look();
    });
}

PrinterWatch::~PrinterWatch() = default;

// A running timer starts counting the new interval afresh; a stopped one stays stopped.
void PrinterWatch::setInterval(std::chrono::milliseconds interval)
{
    _timer.setInterval(interval);
    if (_timer.isActive())
        _timer.start();
}

void PrinterWatch::setFollowing(bool following)
{
    if (!following) {
        _timer.stop();
        return;
    }
    if (_timer.isActive())
        return;
    _timer.start();
    // A look at once when the agent starts, unless one was taken within the interval (a quick stop and start).
    if (!_looking && (!_sinceLastLook.isValid() || _sinceLastLook.elapsed() >= _timer.interval()))
        _look();
}

// However many requests arrive during a look, they lead to one further look.
void PrinterWatch::look()
{
    if (_looking)
        _lookAgain = true;
    else
        _look();
}

void PrinterWatch::jobSent(const PrinterRecord &printer, qint64 spoolerJobId)
{
    // The job is not known here, hence the 0; follow() fills it in later. The copy is added before
    // _readOne() starts, so that this read already asks about it.
    if (spoolerJobId > 0)
        _followed << Followed{printer.id, spoolerJobId, 0, SpoolerJob::State::Waiting, _clock(), {}};
    if (!_looking)
        _readOne(printer);
}

// Ties spooler jobs to the job they belong to. If jobSent() already added 41, following 41 and 42
// for job 7 sets job 7 on 41, keeping its state and time, and adds 42 as waiting.
void PrinterWatch::follow(const PrinterRecord &printer, qint64 jobId, const QList<qint64> &spoolerJobIds)
{
    for (const qint64 id : spoolerJobIds) {
        if (id <= 0)
            continue;
        const auto copy = std::find_if(_followed.begin(), _followed.end(), [&](const Followed &known) {
            return known.printerId == printer.id && known.spoolerJobId == id;
        });
        if (copy != _followed.end())
            copy->jobId = jobId;
        else
            _followed << Followed{printer.id, id, jobId, SpoolerJob::State::Waiting, _clock(), {}};
    }
}

bool PrinterWatch::movingDefaultMatters() const
{
    const ShopPrinters &choice = _printService.shopPrinters();
    return _systemMovesDefault && (choice.gray.isEmpty() || choice.color.isEmpty());
}

// Answers true at most once. While the moving default does not matter the notice is not used up,
// so a later change of choice can still bring it.
bool PrinterWatch::takeMovingDefaultNotice()
{
    if (_movingDefaultTold || !movingDefaultMatters())
        return false;
    _movingDefaultTold = true;
    return true;
}

QCoro::Task<void> PrinterWatch::_look()
{
    _looking = true;
    _sinceLastLook.start();
    // The watch can be destroyed while a call is awaited, so `self` is checked after each co_await
    // before a member is touched.
    QPointer<PrinterWatch> self(this);
    try {
        PrinterBackend &backend = _printService.backend();
        const PrinterList list = co_await backend.listPrinters(std::make_shared<PrinterCall>());
        if (!self)
            co_return;
        // A print server that does not answer is the jobs' concern: they fail and say so. The states stay as last
        // seen.
        if (list.error.isEmpty()) {
            // Copied, because the choice can change during the reads below; it is compared with
            // the current one before publishing.
            const ShopPrinters choice = _printService.shopPrinters();
            QList<PrinterInUse> inUse = printersInUse(list.printers, choice);
            for (PrinterInUse &printer : inUse) {
                // Carries over the last status, which stands if the read below gets no known
                // answer.
                for (const PrinterInUse &before : std::as_const(_printers))
                    if (before.id == printer.id && before.listed)
                        printer.status = before.status;
                if (!printer.listed)
                    continue;
                const Read read = co_await _read(printer.record);
                if (!self)
                    co_return;
                if (read.status.known) {
                    printer.status = read.status;
                    printer.unreachableJob = read.unreachableJob;
                }
            }
            // Copies on a printer no longer in use say nothing of the printers in use.
            _followed.removeIf([&inUse](const Followed &copy) {
                return std::none_of(inUse.begin(), inUse.end(), [&copy](const PrinterInUse &printer) {
                    return printer.listed && printer.id == copy.printerId;
                });
            });
            // Chosen again meanwhile: these are not the printers in use, and the look that follows tells which are.
            if (choice == _printService.shopPrinters())
                _publish(std::move(inUse));
        }
    } catch (...) {
        // The state stays as last seen; the next look tries again.
    }
    // Reached after a failure too: without it _looking would stay set and block every later look.
    if (self)
        _lookEnded();
}

// Takes the record by value, since the coroutine outlives the caller's reference. A printer that
// is not among those in use leaves the list as it was.
QCoro::Task<void> PrinterWatch::_readOne(PrinterRecord printer)
{
    _looking = true;
    QPointer<PrinterWatch> self(this);
    try {
        const Read read = co_await _read(printer);
        if (!self)
            co_return;
        QList<PrinterInUse> printers = _printers;
        for (PrinterInUse &known : printers) {
            if (known.id == printer.id && known.listed && read.status.known) {
                known.status = read.status;
                known.unreachableJob = read.unreachableJob;
            }
        }
        _publish(std::move(printers));
    } catch (...) {
    }
    if (self)
        _lookEnded();
}

QCoro::Task<PrinterWatch::Read> PrinterWatch::_read(PrinterRecord printer)
{
    QPointer<PrinterWatch> self(this);
    PrinterBackend &backend = _printService.backend();
    const PrinterStatus status = co_await backend.printerStatus(printer, std::make_shared<PrinterCall>());
    if (!self || !status.known)
        co_return Read{status, 0};
    QList<qint64> ids;
    for (const Followed &copy : std::as_const(_followed))
        if (copy.printerId == printer.id)
            ids << copy.spoolerJobId;
    if (!ids.isEmpty()) {
        const SpoolerJobs jobs = co_await backend.jobStates(printer, ids, std::make_shared<PrinterCall>());
        if (!self)
            co_return Read{status, 0};
        // A spooler that cannot say leaves the copies as last seen.
        for (const SpoolerJob &job : jobs.known ? jobs.jobs : std::vector<SpoolerJob>{}) {
            // Searched afresh after the await, since jobSent() and follow() can change _followed
            // meanwhile and invalidate iterators.
            const auto copy = std::find_if(_followed.begin(), _followed.end(), [&](const Followed &known) {
                return known.printerId == printer.id && known.spoolerJobId == job.id;
            });
            if (copy == _followed.end())
                continue;
            if (ended(job.state)) {
                _followed.erase(copy);
                continue;
            }
            if (job.state != copy->state) {
                copy->state = job.state;
                // Moves only with a change of state, so a copy that reports the same state again
                // keeps ageing.
                copy->moved = _clock();
            }
            copy->says = job.printerSays;
        }
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = _clock();
    QList<PrinterStatus> copiesSay;
    bool stalled = false;
    std::optional<std::chrono::steady_clock::time_point> progress; // the latest move of any copy on the printer
    const Followed *held = nullptr; // the copy the printer holds: the one printing, else the first waiting
    for (const Followed &copy : std::as_const(_followed)) {
        if (copy.printerId != printer.id)
            continue;
        copiesSay << copy.says;
        // One old copy is enough to stall, while `progress` takes the newest move: with copies
        // that moved 10 and 1 minutes ago, stalling counts from 10 and reachability from 1.
        stalled = stalled || now - copy.moved >= _stallTime;
        progress = progress ? std::max(*progress, copy.moved) : copy.moved;
        // Copies whose job is still unknown cannot be named as the unreachable job, so they are
        // passed over here, though they count above.
        if (copy.jobId > 0 &&
            (!held || (held->state != SpoolerJob::State::Printing && copy.state == SpoolerJob::State::Printing)))
            held = &copy;
    }
    Read read{statusWithCopies(status, copiesSay, stalled), 0};
    // `progress` is set whenever `held` is, and no await lies between the loop and here, so the
    // pointer into _followed still holds.
    if (held && cannotBeReached(duration_cast<milliseconds>(now - *progress), read.status.unreachable, held->state,
                                _cannotReachTime))
        read.unreachableJob = held->jobId;
    co_return read;
}

void PrinterWatch::_lookEnded()
{
    // Cleared before the next look starts, because _look() sets it again.
    _looking = false;
    // A look asked for while this one was under way may have come for a reason this one did not see.
    if (std::exchange(_lookAgain, false))
        _look();
}

void PrinterWatch::_publish(QList<PrinterInUse> printers)
{
    if (printers == _printers)
        return;
    // Stored before the signal, so that a slot reading the printers sees the new list.
    _printers = std::move(printers);
    emit changed();
}

} // namespace zelmora
