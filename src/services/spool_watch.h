#pragma once

#include "platform/printer_backend.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace zelmora {

// Follows the spooler's jobs of each printed job until the spooler is done with them, so that a job the spooler
// drops after taking it (cancelled at the queue, aborted by a filter or the device, or deleted from a queue that keeps
// printed jobs) does not pass unnoticed. A job the spooler keeps for the agent after it prints is let go only once its
// end is on record. Asks at a low rate, one round at a time, through
// the backend (which works off the calling thread).
class SpoolWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kInterval{15000};
    static constexpr std::chrono::milliseconds kLongWait{std::chrono::minutes(10)};

    explicit SpoolWatch(PrinterBackend &backend, std::chrono::milliseconds interval = kInterval,
                        std::chrono::milliseconds longWait = kLongWait, QObject *parent = nullptr);

    // Follows the spooler jobs of job `jobId` of shop `shopId` (one per copy) on `printer`; those in `retained` the
    // spooler keeps listed after they print. Ids of 0 (a spooler that names none) are not followed.
    void watch(const QString &shopId, qint64 jobId, const PrinterRecord &printer, const QList<qint64> &spoolerJobIds,
               const QList<qint64> &retained = {});
    // How often the spooler is asked, and how long a copy may wait before the shop hears of it.
    void setTiming(std::chrono::milliseconds interval, std::chrono::milliseconds longWait);
    // Tells the shop, as notPrinted does, of a copy whose fate the spooler no longer knows.
    void tellNotPrinted(qint64 jobId, const QString &reason) { emit notPrinted(jobId, reason); }
    // How many jobs are still followed.
    qsizetype watching() const { return _watched.size(); }
    // Records the end of a copy (its spooler job, printed or not, with the reason when not): true once it is on the
    // disk. Until then the copy is followed on and kept in the spooler's keeping; it is asked again the next round.
    using EndRecorder = std::function<QCoro::Task<bool>(QString shopId, qint64 jobId, qint64 spoolerJobId, bool printed,
                                                        QString reason)>;
    void setEndRecorder(EndRecorder record) { _recordEnd = std::move(record); }

signals:
    // A copy of the job was cancelled, aborted or failed in the spooler; once per job.
    void notPrinted(qint64 jobId, const QString &reason);
    // A copy still waits in the queue `longWait` after it was taken, while the printer says it is ready; once per job.
    void waitedLong(qint64 jobId);

private:
    struct Watched
    {
        QString shopId;
        qint64 jobId = 0;
        PrinterRecord printer;
        QList<qint64> spoolerJobIds; // those not yet done
        QList<qint64> retained;
        QList<qint64> troubled; // seen in error: gone later, they did not print
        QElapsedTimer since;
        bool toldWaiting = false;
        bool toldNotPrinted = false;
    };
    struct Release
    {
        PrinterRecord printer;
        qint64 spoolerJobId = 0;
    };

    QCoro::Task<void> _round();
    // Lets the spooler drop the jobs whose end is recorded; those it cannot be asked to now wait for the next round.
    QCoro::Task<void> _release();

    PrinterBackend &_backend;
    std::chrono::milliseconds _longWait;
    QTimer _timer;
    QList<Watched> _watched;
    QList<Release> _toRelease;
    bool _inRound = false;
    EndRecorder _recordEnd;
};

} // namespace zelmora
