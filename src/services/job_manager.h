#pragma once

#include "models/print_job.h"
#include "services/job_failure.h"
#include "services/job_history.h"
#include "services/job_resume.h"
#include "services/job_store.h"
#include "services/local_day.h"
#include "services/reprinter.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace zelmora {

class ApiService;
class PrintService;
class PrinterCall;
class SpoolWatch;
class PrinterWatch;
struct ShopPrinters;

// The agent's engine and observable state: while running it polls the service, prints each job and reports it.
// Screens subscribe to `changed`, which fires exactly after a start that was not a no-op, every stop, the end of
// every processed job and every local rate, UPI id or print mode update.
class JobManager : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPollInterval{5000};
    // A job file larger than this is refused: it would be held in memory whole.
    static constexpr qint64 kMaxDownloadBytes = qint64(200) << 20;
    // However slowly its bytes keep coming, a download ends by then, so the polls behind it go on.
    static constexpr std::chrono::milliseconds kDownloadDeadline{15 * 60 * 1000};
    // Another program holding the job store's lock (a backup, an antivirus scan) lets go within seconds as a rule:
    // the shop hears of it only when it lasts.
    static constexpr std::chrono::milliseconds kBusyNotice{30000};

    JobManager(ApiService &apiService, PrintService &printService,
               std::chrono::milliseconds pollInterval = kPollInterval, QObject *parent = nullptr);
    ~JobManager() override;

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
    // For a quit: the job in hand stops after the copy being sent, and the next start sends the rest (the store has
    // the copies the spooler took). Polling stops too.
    void stopBetweenCopies();
    // The system woke from sleep or the network came back: while running, the next poll goes out now instead of when
    // the timer's remaining wait runs out, and the ticks follow from it.
    void pollNow();
    // A pushed pricing that the service took: the local values from now on, kept in the job store under the signed-in
    // shop (on its worker, not awaited; a write that fails is tried again at each poll) for the next start and the next
    // sign-in of the shop.
    void updateLocalRates(double bwRate, double colorRate);
    void updateLocalUpi(const QString &upiId);
    // The signed-in shop's own pricing becomes the local one: the rates and the UPI id it last pushed, or 2.0, 5.0 and
    // the empty text for a shop that never pushed. Read at start and at each sign-in; the first poll of a shop and the
    // settings screen wait for it. Nothing when it is in memory already; a change is announced when the values
    // differ. A read that fails leaves the values as they are, and the next poll reads again.
    QCoro::Task<void> loadShopPricing();
    // The shop whose pricing was last read from the store (the local values are its own, or pushed since); empty while
    // none was.
    const QString &pricingShop() const { return _pricingShop; }
    // The local calendar day, which the Today card, the history and the day a job counts for follow.
    LocalDay &localDay() const { return *_localDay; }
    void updatePrintMode(const QString &printMode);
    // Tests make the wait for a busy store's notice short.
    void setBusyNoticeAfter(std::chrono::milliseconds wait) { _busyNotice = wait; }
    // Tests make the limits of a job file's download small.
    void setDownloadLimits(qint64 maxBytes, std::chrono::milliseconds deadline);

    // Where the jobs are remembered across restarts, so that none is printed twice or lost however the process ends,
    // and kept for the shop's counter; until one is given, a store in memory only (for tests). Set before the first
    // start, after its open: a store that did not open (busy, or a failing disk) pauses printing, and each poll
    // opens it again.
    void setJobStore(JobStore &store);
    // Something other than the store keeps jobs from being recorded safely: printing pauses as for a store that
    // cannot record, with the same notice, until `retry` returns true (asked at each poll).
    void holdUntil(QString reason, std::function<bool()> retry);
    // Why jobs cannot be recorded now, in the shop's words; empty while they can. Nothing is fetched or printed
    // meanwhile.
    const QString &recordingProblem() const { return _recordingProblem; }
    JobStore &jobStore() const { return *_store; }
    // Follows each printed job in the spooler until the spooler is done with it.
    SpoolWatch &spoolWatch() const { return *_spoolWatch; }
    // The printers in use and their state, for those who show or tell it (they have it follow the running agent).
    PrinterWatch &printerWatch() const { return *_printerWatch; }
    // The shop chose its printers: jobs from now on go there, and the printers in use are looked at again.
    void setShopPrinters(const ShopPrinters &choice);

    // Prints a job of the shop's history again as it was printed (mode, layout, the printer it went to), from its
    // file downloaded again, under "Job_42 - Reprint N": recorded under the job, never reported, counted nowhere.
    // Waits while a job is printing, so that two prints never run at once. The empty text once the spooler took every
    // copy, else what the shop is told.
    QCoro::Task<QString> printAgain(JobRecord job, qint64 copies);

signals:
    void changed();
    // A poll has ended, with the job it found (if any) printed and reported or failed.
    void pollEnded();
    // A job was not printed (it is neither reported nor counted), each time it fails.
    // `printer` names the printer the job went to or would have gone to, where one was chosen.
    void jobFailed(qint64 jobId, zelmora::JobFailure failure, const QString &printer = {});
    // The shop chose its printers again (setShopPrinters).
    void printersChosen();
    // A copy of the job has long waited for room on the disk that holds the print queue of `printer` (once per job
    // and attempt); it goes on waiting.
    void spoolRoomShort(qint64 jobId, const QString &printer);
    // The poll or the reprint that was printing has ended: another may print now.
    void printPathFreed();
    // Jobs cannot be recorded (`reason`, in the shop's words): printing is paused. Once per pause, at once for a disk
    // that fails, after kBusyNotice for a store another program holds.
    void recordingStopped(const QString &reason);
    // Jobs can be recorded again, and printing goes on (after a recordingStopped).
    void recordingResumed();

private:
    QCoro::Task<void> _poll();
    QCoro::Task<void> _processJob(PrintJob job);
    // `status`, when given, gets the HTTP status of an answer that came.
    QCoro::Task<std::optional<QByteArray>> _downloadFile(QString url, int *status = nullptr);
    // A job the store does not know: sent, unless the store was set aside lately and the spooler has its copies.
    QCoro::Task<void> _newJob(PrintJob job, JobStore::Entry entry);
    // Download and print the copies that have no state, then report.
    QCoro::Task<void> _sendJob(PrintJob job, JobStore::Entry entry);
    // An earlier attempt may have reached the spooler: leftovers cancelled, copies looked up, only the rest sent.
    QCoro::Task<void> _resumeJob(PrintJob job, JobStore::Entry entry);
    // What the spooler's word on a job's copies says to do next.
    QCoro::Task<void> _goOn(PrintJob job, JobResume::Outcome outcome);
    // Every copy is in the spooler: follow them, report the job, count it.
    QCoro::Task<void> _finishJob(PrintJob job, JobStore::Entry entry);
    // The job's printer is not there, or its queue refuses jobs (`why`): nothing was sent, and the next poll tries
    // again. `tell`: it is still the printer the job is meant for (the shop did not choose another meanwhile).
    QCoro::Task<void> _waitForPrinter(PrintJob job, QString printer, bool tell, JobFailure why);
    // The job was not printed: its record says why (with its copies, when some went out: `entry`, which outlives the
    // task), then the shop hears of it.
    QCoro::Task<void> _fail(QString shopId, qint64 jobId, JobFailure failure, QString printer,
                            const JobStore::Entry *entry = nullptr);

    // ---- recording, which printing waits for ----
    // Commits the step. False when it could not be: the step is kept to be written again at the next poll, printing
    // pauses, and the caller stops the job where it is.
    QCoro::Task<bool> _commit(JobStore::Step step);
    // A step of the job's entry, with the history row's change that goes with it.
    JobStore::Step _stepOf(const JobStore::Entry &entry, jobhistory::Change history = {}) const;
    // Nothing may be recorded now (a write failed, the store is closed, or a hold is on).
    bool _paused() const;
    // Each poll while paused: the store opened again, what was kept written, the hold asked again. True once
    // recording works again.
    QCoro::Task<bool> _tryRecordingAgain();
    void _recordingFailed(const JobStore::Failure &failure);
    void _tellIfDue();
    // The spooler is done with one of the job's copies: recorded before the spooler may let it go.
    QCoro::Task<bool> _recordEnd(QString shopId, qint64 jobId, qint64 spoolerJobId, bool printed, QString reason);
    // Copies an earlier run (or a store opened again) left in the spooler's keeping: followed to their end.
    void _followStoredCopies();
    jobhistory::Rates _rates() const { return {_bwRate, _colorRate}; }
    // A write of the shop's pricing, numbered so that an older one that fails never replaces a newer one to retry.
    struct PricingWrite
    {
        quint64 number = 0;
        QString what; // "rates", "UPI id", for the log
        QString shopId;
        std::function<QCoro::Task<JobStore::Failure>(JobStore &)> write;
    };
    QCoro::Task<void> _recordPricing(std::optional<PricingWrite> JobManager::*unrecorded, PricingWrite write);
    void _recordPricingAgain();
    // The queues a job may have gone to: the shop's printers and the default, and those of the jobs on record, as far
    // as they are listed now.
    // None when the printers could not be listed.
    QCoro::Task<std::optional<std::vector<PrinterRecord>>> _queuesInUse();
    QString _shopId() const;

    ApiService &_apiService;
    PrintService &_printService;
    std::chrono::milliseconds _pollInterval;
    std::optional<QTimer> _pollTimer;
    bool _isRunning = false;
    QString _statusText = QStringLiteral("Disconnected");
    std::optional<PrintJob> _lastJob;
    qint64 _totalJobsToday = 0;
    std::unique_ptr<JobStore> _memoryStore;
    JobStore *_store = nullptr;
    std::unique_ptr<SpoolWatch> _spoolWatch;
    std::unique_ptr<PrinterWatch> _printerWatch;
    JobResume _resume;
    Reprinter _reprinter;
    // Print requests given up on that were still at work when their job failed, by shop and job: the job is not sent
    // again until its request has ended.
    struct Unfinished
    {
        std::shared_ptr<const PrinterCall> call;
        qint64 copy = 0;
    };
    QMap<std::pair<QString, qint64>, Unfinished> _unfinishedCalls;
    // Steps that could not be committed, in order: written again before anything else once the store takes writes.
    QList<JobStore::Step> _unrecorded;
    JobStore::Failure _recordFailure;
    QString _recordingProblem;
    QElapsedTimer _pausedSince;
    bool _toldPaused = false;
    std::chrono::milliseconds _busyNotice = kBusyNotice;
    QString _holdReason;
    std::function<bool()> _holdRetry;
    double _bwRate = 2.0;
    double _colorRate = 5.0;
    QString _upiId;
    QString _pricingShop;
    // Pushes are counted: a read that answers after a push keeps the pushed value.
    quint64 _ratesPushes = 0;
    quint64 _upiPushes = 0;
    quint64 _pricingWrites = 0;
    std::optional<PricingWrite> _unrecordedRates;
    std::optional<PricingWrite> _unrecordedUpi;
    std::unique_ptr<LocalDay> _localDay;
    qint64 _maxDownloadBytes = kMaxDownloadBytes;
    std::chrono::milliseconds _downloadDeadline = kDownloadDeadline;
    bool _pollInFlight = false;
    bool _reprinting = false;
    bool _stopBetweenCopies = false;
    // A start came while a poll was in flight: poll again as soon as it ends.
    bool _pollWhenDone = false;
};

} // namespace zelmora
