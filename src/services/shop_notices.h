#pragma once

#include "platform/printer_backend.h"
#include "services/job_failure.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>

namespace zelmora {

class JobManager;
class Notifier;
class PrintService;

// What the shop must hear while the agent works hidden in the tray, told through the notifier:
// - a job that could not be printed, once per job id for the life of the process, however often the service offers
//   it again;
// - a job the spooler took and then dropped (cancelled at the queue, aborted), or one that has waited long in the
//   queue of a printer that says it is ready, once per job;
// - the default printer no longer ready (out of paper, jammed, offline, stopped...) and ready again, once per change.
//   Its state is read when a job has gone to it and, while the agent runs, at most once per check interval.
class ShopNotices : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPrinterCheckInterval{60000};
    static constexpr const char *kTitle = "Zelmora Agent";

    ShopNotices(JobManager &jobManager, PrintService &printService, Notifier &notifier,
                std::chrono::milliseconds printerCheckInterval = kPrinterCheckInterval, QObject *parent = nullptr);
    ~ShopNotices() override;

    // A printer state is being read.
    bool isCheckingPrinter() const { return _checking; }

private:
    void _jobFailed(qint64 jobId, JobFailure failure, const QString &printer);
    void _followRunning();
    QCoro::Task<void> _checkDefaultPrinter();
    QCoro::Task<void> _checkPrinter(PrinterRecord printer);
    void _tell(const PrinterRecord &printer, const PrinterStatus &status);

    JobManager &_jobManager;
    PrintService &_printService;
    Notifier &_notifier;
    QTimer _printerTimer;
    QElapsedTimer _sinceLastCheck;
    bool _checking = false;
    QSet<qint64> _failedJobs;
    // Printers (by id) last seen not ready.
    QSet<QString> _notReady;
};

} // namespace zelmora
