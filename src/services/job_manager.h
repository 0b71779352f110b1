#pragma once

#include "models/print_job.h"
#include "services/job_failure.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace zelmora {

class ApiService;
class PrintService;

// The agent's engine and observable state: while running it polls the service, prints each job and reports it.
// Screens subscribe to `changed`, which fires exactly after a start that was not a no-op, every stop, the end of
// every processed job and every local rate, UPI id or print mode update.
class JobManager : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPollInterval{5000};

    JobManager(ApiService &apiService, PrintService &printService,
               std::chrono::milliseconds pollInterval = kPollInterval, QObject *parent = nullptr);

    ApiService &apiService() const { return _apiService; }
    PrintService &printService() const { return _printService; }
    bool isRunning() const { return _isRunning; }
    const QString &statusText() const { return _statusText; }
    const std::optional<PrintJob> &lastJob() const { return _lastJob; }
    qint64 totalJobsToday() const { return _totalJobsToday; }
    double bwRate() const { return _bwRate; }
    double colorRate() const { return _colorRate; }
    const QString &upiId() const { return _upiId; }
    // A poll (fetch, and the job it found) is under way.
    bool isPolling() const { return _pollInFlight; }

    void start();
    void stop();
    // The system woke from sleep or the network came back: while running, the next poll goes out now instead of when
    // the timer's remaining wait runs out, and the ticks follow from it.
    void pollNow();
    void updateLocalRates(double bwRate, double colorRate);
    void updateLocalUpi(const QString &upiId);
    void updatePrintMode(const QString &printMode);

signals:
    void changed();
    // A poll has ended, with the job it found (if any) printed and reported or failed.
    void pollEnded();
    // A job was not printed (it is neither reported nor counted), each time it fails.
    // `printer` names the printer the job went to or would have gone to, where one was chosen.
    void jobFailed(qint64 jobId, zelmora::JobFailure failure, const QString &printer = {});

private:
    QCoro::Task<void> _poll();
    QCoro::Task<void> _processJob(PrintJob job);
    QCoro::Task<std::optional<QByteArray>> _downloadFile(QString url);

    ApiService &_apiService;
    PrintService &_printService;
    std::chrono::milliseconds _pollInterval;
    std::optional<QTimer> _pollTimer;
    bool _isRunning = false;
    QString _statusText = QStringLiteral("Disconnected");
    std::optional<PrintJob> _lastJob;
    qint64 _totalJobsToday = 0;
    // Jobs printed whose report the service did not take. It hands them out again; they are reported again instead
    // of being printed a second time.
    QSet<qint64> _printedUnreported;
    double _bwRate = 2.0;
    double _colorRate = 5.0;
    QString _upiId;
    bool _pollInFlight = false;
    // A start came while a poll was in flight: poll again as soon as it ends.
    bool _pollWhenDone = false;
};

} // namespace zelmora
