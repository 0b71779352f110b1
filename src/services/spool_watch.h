#pragma once

#include "platform/printer_backend.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace zelmora {

// Follows the spooler's jobs of each printed job until the spooler is done with them, so that a job the spooler
// drops after taking it (cancelled at the queue, aborted by a filter or the device) does not pass unnoticed. Asks at a
// low rate, one round at a time, through the backend (which works off the calling thread).
class SpoolWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kInterval{15000};
    static constexpr std::chrono::milliseconds kLongWait{std::chrono::minutes(10)};

    explicit SpoolWatch(PrinterBackend &backend, std::chrono::milliseconds interval = kInterval,
                        std::chrono::milliseconds longWait = kLongWait, QObject *parent = nullptr);

    // Follows the spooler jobs of job `jobId` (one per copy) on `printer`. Ids of 0 (a spooler that names none) are
    // not followed.
    void watch(qint64 jobId, const PrinterRecord &printer, const QList<qint64> &spoolerJobIds);
    // How often the spooler is asked, and how long a copy may wait before the shop hears of it.
    void setTiming(std::chrono::milliseconds interval, std::chrono::milliseconds longWait);
    // How many jobs are still followed.
    qsizetype watching() const { return _watched.size(); }

signals:
    // A copy of the job was cancelled, aborted or failed in the spooler; once per job.
    void notPrinted(qint64 jobId, const QString &reason);
    // A copy still waits in the queue `longWait` after it was taken, while the printer says it is ready; once per job.
    void waitedLong(qint64 jobId);

private:
    struct Watched
    {
        qint64 jobId = 0;
        PrinterRecord printer;
        QList<qint64> spoolerJobIds; // those not yet done
        QElapsedTimer since;
        bool toldWaiting = false;
    };

    QCoro::Task<void> _round();

    PrinterBackend &_backend;
    std::chrono::milliseconds _longWait;
    QTimer _timer;
    QList<Watched> _watched;
    bool _inRound = false;
};

} // namespace zelmora
