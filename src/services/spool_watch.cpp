#include "services/spool_watch.h"

#include "logging.h"
#include "services/copy_fate.h"
#include "services/printer_watch.h"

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

void SpoolWatch::watch(const QString &shopId, qint64 jobId, const PrinterRecord &printer,
                       const QList<qint64> &spoolerJobIds, const QList<qint64> &retained)
{
    // Watched again (a restart found it, or more copies came): one watch per job, with every copy it follows.
    _watched.removeIf([&](const Watched &known) { return known.shopId == shopId && known.jobId == jobId; });
    Watched watched;
    watched.shopId = shopId;
    watched.jobId = jobId;
    watched.printer = printer;
    watched.retained = retained;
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
    // Each job's answer is applied to it by shop and id: a job added meanwhile waits for the next round.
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
        const QString shopId = job.shopId;
        const qint64 jobId = job.jobId;
        const auto find = [this, shopId, jobId] {
            return std::find_if(_watched.begin(), _watched.end(),
                                [&](const Watched &entry) { return entry.shopId == shopId && entry.jobId == jobId; });
        };
        QList<SpoolerJob> held; // copies still in the queue, printing or waiting
        QString failure;
        for (const SpoolerJob &copy : states.jobs) {
            auto watched = find();
            if (watched == _watched.end())
                break;
            if (!watched->spoolerJobIds.contains(copy.id))
                continue;
            const bool retained = watched->retained.contains(copy.id);
            const copyfate::Watch fate = copyfate::watch(copy, retained, watched->troubled.contains(copy.id));
            if (fate.trouble && !watched->troubled.contains(copy.id))
                watched->troubled << copy.id;
            if (!fate.ended) {
                held << copy;
                continue;
            }
            // Recorded before the spooler may let it go; a record that cannot be written now is tried next round.
            const bool recorded = !_recordEnd || co_await _recordEnd(shopId, jobId, copy.id, fate.printed, fate.reason);
            if (!self)
                co_return;
            if (!recorded)
                continue;
            if ((watched = find()) == _watched.end())
                break;
            watched->spoolerJobIds.removeAll(copy.id);
            if (retained)
                _toRelease << Release{watched->printer, copy.id};
            if (!fate.printed && failure.isEmpty())
                failure = fate.reason;
        }
        auto watched = find();
        if (!failure.isEmpty() && watched != _watched.end() && !watched->toldNotPrinted) {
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
        if (!held.isEmpty() && !watched->toldWaiting && watched->since.elapsed() >= _longWait.count()) {
            const PrinterStatus raw = co_await _backend.printerStatus(job.printer, std::make_shared<PrinterCall>());
            if (!self)
                co_return;
            // The printer's word with what the copies say of it, as the printer watch weighs it.
            QList<PrinterStatus> copiesSay;
            for (const SpoolerJob &copy : std::as_const(held))
                copiesSay << copy.printerSays;
            const PrinterStatus status = statusWithCopies(raw, copiesSay, false);
            const auto still = find();
            const bool waiting =
                still != _watched.end() && std::any_of(held.begin(), held.end(), [&](const SpoolerJob &copy) {
                    return copyfate::watch(copy, still->retained.contains(copy.id), still->troubled.contains(copy.id),
                                           status.unreachable)
                        .waiting;
                });
            // A printer that is not ready or holds the paper (no paper, a jam) has its own notice, which says why the
            // queue does not move. One the print server cannot reach counts its copies as waiting, printing or not:
            // the shop hears of the long wait too, since the job may wait for someone to switch the printer on.
            const bool saysWhy = (!status.ready || status.noticeStops) && !status.unreachable;
            if (waiting && status.known && !saysWhy && !still->toldWaiting) {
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
