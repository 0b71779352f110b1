#include "services/spool_watch.h"

#include "logging.h"

#include <QPointer>

#include <algorithm>

namespace zelmora {

namespace {

QString defaultReason(SpoolerJob::State state)
{
    return state == SpoolerJob::State::Cancelled ? QStringLiteral("it was cancelled in the printer's queue")
                                                 : QStringLiteral("the printer system gave up on it");
}

} // namespace

SpoolWatch::SpoolWatch(PrinterBackend &backend, std::chrono::milliseconds interval, std::chrono::milliseconds longWait,
                       QObject *parent)
    : QObject(parent), _backend(backend), _longWait(longWait)
{
    _timer.setInterval(interval);
    connect(&_timer, &QTimer::timeout, this, [this] { _round(); });
}

void SpoolWatch::setTiming(std::chrono::milliseconds interval, std::chrono::milliseconds longWait)
{
    _timer.setInterval(interval);
    _longWait = longWait;
}

void SpoolWatch::watch(qint64 jobId, const PrinterRecord &printer, const QList<qint64> &spoolerJobIds)
{
    Watched watched{jobId, printer, {}, {}, false};
    for (const qint64 id : spoolerJobIds)
        if (id > 0)
            watched.spoolerJobIds << id;
    if (watched.spoolerJobIds.isEmpty())
        return;
    watched.since.start();
    _watched << watched;
    if (!_timer.isActive())
        _timer.start();
}

QCoro::Task<void> SpoolWatch::_round()
{
    if (_inRound)
        co_return;
    _inRound = true;
    QPointer<SpoolWatch> self(this);
    // Each job's answer is applied to it by id: a job added meanwhile waits for the next round.
    const QList<Watched> asked = _watched;
    for (const Watched &job : asked) {
        const SpoolerJobs states =
            co_await _backend.jobStates(job.printer, job.spoolerJobIds, std::make_shared<PrinterCall>());
        if (!self)
            co_return;
        if (!states.known) {
            qCDebug(lcJobs).noquote()
                << QStringLiteral("Could not read the queue for job %1: %2").arg(job.jobId).arg(states.error);
            continue;
        }
        const auto watched = std::find_if(_watched.begin(), _watched.end(),
                                          [&](const Watched &entry) { return entry.jobId == job.jobId; });
        if (watched == _watched.end())
            continue;
        bool waiting = false;
        QString failure;
        for (const SpoolerJob &copy : states.jobs) {
            switch (copy.state) {
            case SpoolerJob::State::Printed:
            case SpoolerJob::State::Gone:
                watched->spoolerJobIds.removeAll(copy.id);
                break;
            case SpoolerJob::State::Cancelled:
            case SpoolerJob::State::Aborted:
                watched->spoolerJobIds.removeAll(copy.id);
                if (failure.isEmpty())
                    failure = copy.reason.isEmpty() ? defaultReason(copy.state) : copy.reason;
                break;
            case SpoolerJob::State::Waiting:
                waiting = true;
                break;
            case SpoolerJob::State::Printing:
                break;
            }
        }
        if (!failure.isEmpty()) {
            qCWarning(lcJobs).noquote() << QStringLiteral("Job %1 was not printed: %2").arg(job.jobId).arg(failure);
            const qint64 jobId = job.jobId;
            _watched.erase(watched);
            emit notPrinted(jobId, failure);
            continue;
        }
        if (watched->spoolerJobIds.isEmpty()) {
            _watched.erase(watched);
            continue;
        }
        if (waiting && !watched->toldWaiting && watched->since.elapsed() >= _longWait.count()) {
            const qint64 jobId = watched->jobId;
            // A printer that is not ready has its own notice, which says why the queue does not move.
            const PrinterStatus status = co_await _backend.printerStatus(job.printer, std::make_shared<PrinterCall>());
            if (!self)
                co_return;
            const auto still = std::find_if(_watched.begin(), _watched.end(),
                                            [&](const Watched &entry) { return entry.jobId == jobId; });
            if (status.known && status.ready && still != _watched.end() && !still->toldWaiting) {
                still->toldWaiting = true;
                qCWarning(lcJobs).noquote()
                    << QStringLiteral("Job %1 has waited %2 minutes in the printer's queue")
                           .arg(jobId)
                           .arg(std::chrono::duration_cast<std::chrono::minutes>(kLongWait).count());
                emit waitedLong(jobId);
            }
        }
    }
    if (_watched.isEmpty())
        _timer.stop();
    _inRound = false;
}

} // namespace zelmora
