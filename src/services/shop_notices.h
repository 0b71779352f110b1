#pragma once

#include "platform/printer_backend.h"
#include "services/job_failure.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>

namespace zelmora {

class JobManager;
class Notifier;

// What the shop must hear while the agent works hidden in the tray, told through the notifier:
// - a job that could not be printed, once per job id for the life of the process, however often the service offers
//   it again;
// - a job the spooler took and then dropped (cancelled at the queue, aborted), or one that has waited long in the
//   queue of a printer that says it is ready, once per job;
// - a printer in use (chosen for a kind of job, or the default) no longer ready (out of paper, jammed, offline,
//   stopped...) and ready again, once per change, naming the printer. The job manager's printer watch reads their
//   state when a job has gone to one and, while the agent runs, once per check interval;
// - a job whose copy has waited minutes for room on the disk that holds the print queue, once per wait;
// - jobs that cannot be recorded on this PC (printing pauses), and recorded again, once per pause;
// - a chosen printer that is not there (a job waits for it, or a look finds it gone), once until it is back or the
//   shop chooses its printers again;
// - a printer in use whose queue refuses jobs (a job waits for it, or a look finds it so), once until it accepts them
//   again;
// - a printer in use that the print server cannot reach while a copy of the agent's waits on it, once until the copy
//   moves.
class ShopNotices : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPrinterCheckInterval{60000};
    static constexpr const char *kTitle = "Zelmora Agent";

    ShopNotices(JobManager &jobManager, Notifier &notifier,
                std::chrono::milliseconds printerCheckInterval = kPrinterCheckInterval, QObject *parent = nullptr);
    ~ShopNotices() override;

    // A printer state is being read.
    bool isCheckingPrinter() const;

private:
    void _jobFailed(qint64 jobId, JobFailure failure, const QString &printer);
    void _printersChanged();
    void _tellMissing(const QString &printer);
    void _tellNotAccepting(const QString &printer);

    JobManager &_jobManager;
    Notifier &_notifier;
    QSet<qint64> _failedJobs;
    // Printers (by id) last seen not ready.
    QSet<QString> _notReady;
    // Chosen printers (by id) the shop was told are not there.
    QSet<QString> _toldMissing;
    // Printers (by name) the shop was told refuse jobs, until they accept them again.
    QSet<QString> _toldNotAccepting;
    // Printers (by id) the shop was told cannot be reached, until the copy that waits on them moves.
    QSet<QString> _toldUnreachable;
};

} // namespace zelmora
