#include "services/spool_watch.h"

#include "logging.h"
#include "services/copy_fate.h"

#include <QPointer>

#include <algorithm>
#include <utility>

namespace zelmora {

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

void SpoolWatch::watch(qint64 jobId, const PrinterRecord &printer, const QList<qint64> &spoolerJobIds,
                       const QList<qint64> &retained)
{
    Watched watched{jobId, printer, {}, retained, {}, false, false};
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
        const qint64 jobId = job.jobId;
        const auto find = [this, jobId] {
            return std::find_if(_watched.begin(), _watched.end(),
                                [jobId](const Watched &entry) { return entry.jobId == jobId; });
        };
        auto watched = find();
        if (watched == _watched.end())
            continue;
        bool waiting = false;
        QString failure;
        QList<std::pair<qint64, bool>> ended; // with whether it printed
        for (const SpoolerJob &copy : states.jobs) {
            const bool retained = watched->retained.contains(copy.id);
            const CopyWatch fate = watchCopy(copy, retained);
            waiting = waiting || fate.waiting;
            if (!fate.ended || !watched->spoolerJobIds.contains(copy.id))
                continue;
            watched->spoolerJobIds.removeAll(copy.id);
            ended << std::pair(copy.id, fate.printed);
            if (retained)
                _toRelease << Release{watched->printer, copy.id};
            if (fate.notPrinted && failure.isEmpty())
                failure = fate.reason;
        }
        // Told before the spooler lets the jobs go (after this round), so that their end is recorded first.
        for (const auto &[id, printed] : ended) {
            emit copyEnded(jobId, id, printed);
            if (!self)
                co_return;
        }
        if (!failure.isEmpty() && (watched = find()) != _watched.end() && !watched->toldNotPrinted) {
            watched->toldNotPrinted = true;
            qCWarning(lcJobs).noquote() << QStringLiteral("Job %1 was not printed: %2").arg(jobId).arg(failure);
            emit notPrinted(jobId, failure);
            if (!self)
                co_return;
        }
        if ((watched = find()) == _watched.end())
            continue;
        if (watched->spoolerJobIds.isEmpty()) {
            _watched.erase(watched);
            continue;
        }
        if (waiting && !watched->toldWaiting && watched->since.elapsed() >= _longWait.count()) {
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
                           .arg(std::chrono::duration_cast<std::chrono::minutes>(_longWait).count());
                emit waitedLong(jobId);
            }
        }
    }
    co_await _release();
    if (!self)
        co_return;
    if (_watched.isEmpty() && _toRelease.isEmpty())
        _timer.stop();
    _inRound = false;
}

QCoro::Task<void> SpoolWatch::_release()
{
    QPointer<SpoolWatch> self(this);
    const QList<Release> asked = std::exchange(_toRelease, {});
    if (!asked.isEmpty() && _beforeRelease) {
        co_await _beforeRelease();
        if (!self)
            co_return;
    }
    for (const Release &release : asked) {
        const SpoolerAnswer answer =
            co_await _backend.releaseJob(release.printer, release.spoolerJobId, std::make_shared<PrinterCall>());
        if (!self)
            co_return;
        if (!answer.done) {
            qCDebug(lcJobs).noquote() << QStringLiteral("Could not let the spooler drop job %1: %2")
                                             .arg(release.spoolerJobId)
                                             .arg(answer.error);
            _toRelease << release;
        }
    }
}

} // namespace zelmora
