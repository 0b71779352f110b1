#pragma once

#include "models/copy_state.h"
#include "models/job_record.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QThread;

namespace zelmora {

// Everything the agent keeps of its jobs, in one SQLite database in the per-user data folder: what it needs never to
// print a job twice nor lose one however the process ends (the entries), and the shop's counter (what each job was,
// what became of it and what it earned, kept for 13 months). Rows are keyed by shop id and job id, so a job id seen
// under another shop signed in on the same PC is another job.
//
// One connection, owned by one worker thread that runs every statement in the order it was asked for; the calling
// (UI) thread awaits a write's commit but never runs SQL. The entries that may still need work (not reported, or with
// copies the spooler still holds for the agent) and those of the last week are kept in memory too, loaded at open, so
// that JobManager can look them up at once; `entry` asks the database for the rest.
class JobStore : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        Sending,  // print requests are going out, or went out and not all are known to have been taken
        Spooled,  // the spooler took every copy
        Reported, // and the service took the report
    };

    struct Entry
    {
        QString shopId;
        qint64 jobId = 0;
        State state = State::Sending;
        QString printerId;
        QString printerName;
        qint64 copies = 1;
        QDateTime started; // UTC: the first print request of the job went out no earlier
        // Each copy that was ever sent, by copy number (a row of its own in the copies table). A copy not listed has
        // not been sent.
        CopyStates copyStates;
        QDateTime reported; // UTC, once reported
    };

    // Why a write or an open did not go through, by what the shop can do about it.
    enum class Fault
    {
        None,
        Busy,    // another program holds the file's lock: wait, and try again
        Disk,    // the disk is full, failed to read or write, or the folder cannot be written: try again later
        Damaged, // the file is no database of ours, fails its check, or is of a newer agent: set aside
    };
    struct Failure
    {
        Fault fault = Fault::None;
        QString reason; // in the shop's words: "the disk is full", "the file is in use by another program", ...
        QString detail; // SQLite's own message, for the log
        bool ok() const { return fault == Fault::None; }
    };
    // The fault an SQLite result code stands for (its primary code decides), with its words.
    static Failure failureOf(int sqliteCode, const QString &detail);

    // One step of a job, committed in one transaction: nothing of it is on the disk unless all of it is.
    struct Step
    {
        // The job's state and copies, written whole (and kept in memory).
        std::optional<Entry> entry;
        // A job that came: its history row is written unless the store has one already (a job offered again keeps
        // the record of when it first came).
        std::optional<JobRecord> arrival;
        // The history row's change, run on the worker after `arrival`, read and written in the same transaction; it
        // may use only what it holds. A job without a history row is not changed.
        std::function<void(JobRecord &)> history;
        QString shopId; // whose history row `history` changes (the entry's, when there is one)
        qint64 jobId = 0;

        // The entry alone, with whatever history change goes with it.
        static Step of(const Entry &entry, std::function<void(JobRecord &)> history = {})
        {
            Step step;
            step.entry = entry;
            step.shopId = entry.shopId;
            step.jobId = entry.jobId;
            step.history = std::move(history);
            return step;
        }
    };

    // Reported history (and the record of jobs that never went out) is deleted this long after its last change.
    static constexpr int kKeepMonths = 13;
    // A job's file address is kept this long after the job came, for a print again.
    static constexpr std::chrono::hours kKeepFileUrl{24};
    // Reported entries this recent are kept in memory as well.
    static constexpr std::chrono::hours kRecentReported{24 * 7};

    // "job-store.sqlite3" in the per-user data folder.
    static QString defaultPath();

    // A store without a path lives in memory only (a database of its own, on its worker all the same).
    explicit JobStore(QString path = {}, QObject *parent = nullptr);
    ~JobStore() override;
    // The SQLite VFS the file is opened through, by its registered name (SQLite's default when empty); set before
    // `open`. For tests that make the disk fail on cue.
    void setVfs(QByteArray name) { _vfs = std::move(name); }
    // How long an open or a write waits for a lock another connection holds before it says Busy.
    static constexpr std::chrono::milliseconds kBusyWait{2000};

    struct Opened
    {
        // Busy or Disk: no store is open; the agent records nothing and prints nothing until an open succeeds.
        // Damaged never stays: the file was set aside and a new one made (a failure of that is Disk).
        Failure failure;
        QString setAsideAs; // where a damaged database (or old journal) was moved; empty when none was
        QString error;      // what was wrong with the set-aside file; empty when nothing was
        int imported = 0;   // entries taken over from an old job journal
        int recovered = 0;  // entries (and their history) read back from a damaged file that was set aside
    };
    // Opens (or makes) the database. A file that is damaged is set aside and an empty one takes its place, with what
    // still reads of the old one (the entries of unreported jobs first); a file that is busy, or a disk or folder
    // that fails, is never set aside: the store stays closed and says why. The first time, a "job-journal.json"
    // beside it (an older agent's record) is taken over under `importShopId`, the shop signed in now, and renamed
    // "job-journal.json.imported"; without a shop it stays for a later start. Old history is deleted and day-old
    // file addresses cleared as of `now`. A database of the previous schema is moved to this one in one transaction.
    QCoro::Task<Opened> open(QString importShopId = {}, QDateTime now = QDateTime::currentDateTimeUtc());
    // The last open succeeded: writes can go through (each may still fail on its own).
    bool isOpen() const { return _open; }
    // Why the last open failed; ok after one that succeeded.
    const Failure &openFailure() const { return _closedBecause; }
    // A store was set aside within the last `kLostRecordDays` (as of `now`): when, else invalid. Kept in the store
    // itself, so that it outlives restarts.
    QDateTime lostRecordSince(QDateTime now = QDateTime::currentDateTimeUtc()) const;
    static constexpr int kLostRecordDays = 14;

    // ---- exactly once ----
    // From memory: the entries that may need work and recent ones.
    std::optional<Entry> find(const QString &shopId, qint64 jobId) const;
    QList<Entry> entries() const { return _entries.values(); }
    // From memory, or else from the database.
    QCoro::Task<std::optional<Entry>> entry(QString shopId, qint64 jobId);
    // Commits the step. Its entry is in memory at once, committed or not (what is known of the job); what went wrong,
    // when the commit did not go through.
    QCoro::Task<Failure> commit(Step step, QDateTime now = QDateTime::currentDateTimeUtc());

    // ---- the counter ----
    // newest first (by received), the day being the local calendar date of `received`; reprints included
    QCoro::Task<QList<JobRecord>> jobsOn(QString shopId, QDate localDay) const;
    // oldest first (by received): every job of the local calendar month that holds `anyDayOfMonth`; reprints included
    QCoro::Task<QList<JobRecord>> jobsInMonth(QString shopId, QDate anyDayOfMonth) const;
    QCoro::Task<std::optional<JobRecord>> job(QString shopId, qint64 jobId) const;
    // adds one reprint under the job (number = count of its reprints + 1 unless given)
    QCoro::Task<Failure> recordReprint(QString shopId, qint64 jobId, JobRecord::Reprint reprint);

    // ---- the shop's pricing ----
    // What a shop last pushed to the service, kept so that a restart or a sign-in on the same PC prices its jobs, and
    // shows its settings, at its own rates. Rows are keyed by shop.
    struct Pricing
    {
        double bwRate = 2.0; // the service's first rates, for a shop that never pushed any
        double colorRate = 5.0;
        QDateTime ratesSince; // UTC: when the last pushed rates took effect; invalid when none were pushed
        QString upiId;
        QDateTime upiSince; // UTC: when the last pushed UPI id took effect; invalid when none was pushed
    };
    // None when it could not be read (the store is closed, or the read failed).
    QCoro::Task<std::optional<Pricing>> pricing(QString shopId) const;
    // A pushed pricing, each committed in a transaction of its own; what went wrong when it was not.
    QCoro::Task<Failure> recordRates(QString shopId, double bwRate, double colorRate, QDateTime since);
    QCoro::Task<Failure> recordUpi(QString shopId, QString upiId, QDateTime since);

    // Ends once every write asked for before it has committed.
    QCoro::Task<void> committed() const;

    // Deletes old history and clears day-old file addresses as of `now`; done at open, and by writes at most hourly.
    QCoro::Task<Failure> tidy(QDateTime now);

    const QString &path() const { return _path; }
    // The thread that owns the connection (set by open), for checks that no statement runs elsewhere.
    QThread *connectionThread() const { return _connectionThread.load(); }

signals:
    // a job's record (or a reprint of it) was committed: screens redraw
    void recordChanged(const QString &shopId, qint64 jobId);
    // A step of the job was committed; emitted on the calling thread before commit() returns to its caller.
    void stepCommitted(const QString &shopId, qint64 jobId);

private:
    struct Database;
    using Key = std::pair<QString, qint64>;

    void _keepInMemory(const Entry &entry);
    // Runs `work` on the connection's thread, after everything asked for before it.
    template <typename Work> auto _onWorker(Work work) const;

    QString _path;
    QMap<Key, Entry> _entries;
    std::shared_ptr<Database> _db;
    std::atomic<QThread *> _connectionThread{nullptr};
    QByteArray _vfs;
    bool _open = false;
    Failure _closedBecause; // why the last open failed, for writes asked for since
    QDateTime _lostRecordSince;
    QDateTime _tidied;
    mutable QThreadPool _worker;
};

} // namespace zelmora
