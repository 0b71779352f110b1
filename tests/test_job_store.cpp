#include "services/job_store.h"

#include "support/faulty_vfs.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

using namespace zelmora;
using zelmora::test::FaultyVfs;
using State = JobStore::State;
using Fault = JobStore::Fault;

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);
const QString kShop = QStringLiteral("shop-1");

JobStore::Entry sendingEntry(const QString &shopId = kShop, qint64 jobId = 42)
{
    JobStore::Entry entry;
    entry.shopId = shopId;
    entry.jobId = jobId;
    entry.printerId = QStringLiteral("office");
    entry.printerName = QStringLiteral("Office – 2nd floor");
    entry.copies = 3;
    entry.started = kNow.addSecs(-30);
    entry.copies = 6;
    // A copy in each stage.
    entry.copyStates = {{1, {1, CopyStage::Taken, 17, true}},     {2, {2, CopyStage::Taken, 0, false}},
                        {3, {3, CopyStage::Named, 23, false}},    {4, {4, CopyStage::Tried, 0, false}},
                        {5, {5, CopyStage::ToCancel, 19, false}}, {6, {6, CopyStage::Printed, 16, true}}};
    return entry;
}

bool sameEntry(const JobStore::Entry &a, const JobStore::Entry &b)
{
    return a.shopId == b.shopId && a.jobId == b.jobId && a.state == b.state && a.printerId == b.printerId &&
           a.printerName == b.printerName && a.copies == b.copies && a.started == b.started &&
           a.copyStates == b.copyStates && a.reported == b.reported;
}

JobStore::Step entryStep(const JobStore::Entry &entry)
{
    JobStore::Step step;
    step.entry = entry;
    return step;
}

JobStore::Step arrivalStep(const JobRecord &record)
{
    JobStore::Step step;
    step.arrival = record;
    return step;
}

QCoro::Task<JobStore::Failure> commitEntry(JobStore &store, const JobStore::Entry &entry, QDateTime now = kNow)
{
    return store.commit(entryStep(entry), now);
}

// Straight to the file, past the store: what is on the disk.
qint64 rawInteger(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    qint64 value = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

bool rawExec(const QString &path, const QByteArray &sql)
{
    sqlite3 *db = nullptr;
    bool done = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
                sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

// Files set aside beside the store.
QStringList setAside(const QString &path)
{
    QStringList files = QFileInfo(path).dir().entryList({QFileInfo(path).fileName() + ".damaged-*"}, QDir::Files);
    files.removeIf([](const QString &file) { return file.endsWith("-wal") || file.endsWith("-shm"); });
    return files;
}

JobRecord printedRecord(qint64 jobId, const QDateTime &received, const QString &shopId = kShop)
{
    JobRecord record;
    record.shopId = shopId;
    record.jobId = jobId;
    record.received = received;
    record.fileKind = QStringLiteral("PDF");
    record.filePages = 4;
    record.sheetsPerCopy = 2;
    record.copies = 3;
    record.color = QStringLiteral("bw");
    record.layout = QStringLiteral("2");
    record.printer = QStringLiteral("Office");
    record.copyFates = {{1, 501, QStringLiteral("printed")}, {2, 502, QStringLiteral("printed")}};
    record.outcome = JobRecord::Outcome::Printed;
    record.pricePaise = 1200;
    record.fileUrl = QStringLiteral("https://files.example/42.pdf");
    return record;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QCoro::Task<QThread *> threadOfWrites(JobStore &store)
{
    // The store's own record of its connection's thread, taken from a write that has committed.
    co_await commitEntry(store, sendingEntry(kShop, 99));
    co_return store.connectionThread();
}

} // namespace

class TestJobStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A day that does not start at midnight UTC, so the local day is what is asked for.
        qputenv("TZ", "Asia/Kolkata");
        tzset();
        QVERIFY(_dir.isValid());
    }
    void init()
    {
        FaultyVfs::clear();
        _path = _dir.filePath(QStringLiteral("data/job-store.sqlite3"));
    }
    void cleanup()
    {
        FaultyVfs::clear();
        QDir(_dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(_dir.path()));
    }

    // What one process committed is what the next one finds, however many changes went before; a job id under
    // another shop is another job.
    void entriesOutliveTheProcess()
    {
        JobStore::Entry sending = sendingEntry();
        JobStore::Entry reported = sendingEntry(kShop, 7);
        reported.state = State::Reported;
        reported.copyStates.remove(5);
        reported.reported = kNow.addSecs(-60);
        JobStore::Entry otherShop = sendingEntry(QStringLiteral("shop-2"), 42);
        otherShop.copies = 1;
        otherShop.copyStates = {{1, {1, CopyStage::Tried, 0, false}}};
        {
            JobStore store(_path);
            QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
            QVERIFY(store.isOpen());
            QVERIFY(QCoro::waitFor(commitEntry(store, reported)).ok());
            QVERIFY(QCoro::waitFor(commitEntry(store, sending)).ok());
            QVERIFY(QCoro::waitFor(commitEntry(store, otherShop)).ok());
            // Fewer copies than before: the rows of those gone go too.
            sending.copyStates.remove(4);
            sending.copyStates[3] = {3, CopyStage::Taken, 23, false};
            // Memory changes at once: the next step of the job starts from this one.
            auto pending = commitEntry(store, sending);
            QCOMPARE(store.find(kShop, 42)->copyStates.value(3).stage, CopyStage::Taken);
            QVERIFY(QCoro::waitFor(std::move(pending)).ok());
            QVERIFY(store.find(kShop, 42) && sameEntry(*store.find(kShop, 42), sending));
        }
        JobStore reopened(_path);
        const JobStore::Opened opened = QCoro::waitFor(reopened.open(kShop, kNow));
        QVERIFY(opened.failure.ok());
        QCOMPARE(opened.error, QString());
        QCOMPARE(opened.setAsideAs, QString());
        QCOMPARE(reopened.entries().size(), 3);
        QVERIFY(reopened.find(kShop, 42) && sameEntry(*reopened.find(kShop, 42), sending));
        QVERIFY(reopened.find(kShop, 7) && sameEntry(*reopened.find(kShop, 7), reported));
        QVERIFY(reopened.find("shop-2", 42) && sameEntry(*reopened.find("shop-2", 42), otherShop));
        QVERIFY(!reopened.find(kShop, 8));
        QVERIFY(!reopened.find("shop-3", 42));
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM copies WHERE job_id = 42 AND shop_id = 'shop-1'"), 5);
        QCOMPARE(rawInteger(_path, "SELECT held FROM jobs WHERE job_id = 42 AND shop_id = 'shop-1'"), 1);
    }

    // Statements run on the store's one worker thread, never on the thread that asks.
    void writesRunOnTheWorker()
    {
        JobStore store(_path);
        QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
        QThread *const worker = QCoro::waitFor(threadOfWrites(store));
        QVERIFY(worker);
        QVERIFY(worker != QThread::currentThread());
        // The same thread all along: the connection is never handed to another.
        QCOMPARE(QCoro::waitFor(threadOfWrites(store)), worker);
    }

    // A step is one transaction: the entry with its copies, the history row that came with it and the change to
    // it, all or nothing; a job offered again keeps the record of when it first came.
    void aStepIsCommittedWhole()
    {
        JobStore store(_path);
        store.setVfs(FaultyVfs::name());
        QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
        JobStore::Step step;
        step.entry = sendingEntry();
        step.arrival = printedRecord(42, kNow.addSecs(-60));
        step.arrival->outcome = JobRecord::Outcome::Printing;
        step.history = [](JobRecord &record) {
            record.outcome = JobRecord::Outcome::Queued;
            record.pricePaise = 777;
        };
        // The last write of the commit (its sync) fails: nothing of the step is on the disk; memory keeps the entry as
        // what is known of the job, for its caller to write again.
        FaultyVfs::fail(FaultyVfs::Call::Sync, SQLITE_IOERR_FSYNC);
        QSignalSpy changed(&store, &JobStore::recordChanged);
        QCOMPARE(QCoro::waitFor(store.commit(step, kNow)).fault, Fault::Disk);
        QVERIFY(FaultyVfs::failed() > 0);
        QVERIFY(store.find(kShop, 42));
        QVERIFY(!QCoro::waitFor(store.job(kShop, 42)));
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM jobs"), 0);
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM copies"), 0);
        QCOMPARE(changed.size(), 0);

        FaultyVfs::clear();
        QVERIFY(QCoro::waitFor(store.commit(step, kNow)).ok());
        QVERIFY(store.find(kShop, 42) && sameEntry(*store.find(kShop, 42), sendingEntry()));
        std::optional<JobRecord> record = QCoro::waitFor(store.job(kShop, 42));
        QVERIFY(record);
        QCOMPARE(record->outcome, JobRecord::Outcome::Queued);
        QCOMPARE(record->pricePaise, 777);
        QCOMPARE(record->received, kNow.addSecs(-60));
        QTRY_COMPARE(changed.size(), 1);

        // Offered again later: its arrival leaves the row as it is, its entry and the change still go in.
        JobStore::Step again;
        again.entry = sendingEntry();
        again.entry->state = State::Spooled;
        again.arrival = printedRecord(42, kNow);
        again.history = [](JobRecord &record) { record.reason = QStringLiteral("again"); };
        QVERIFY(QCoro::waitFor(store.commit(again, kNow)).ok());
        record = QCoro::waitFor(store.job(kShop, 42));
        QCOMPARE(record->received, kNow.addSecs(-60));
        QCOMPARE(record->outcome, JobRecord::Outcome::Queued);
        QCOMPARE(record->reason, QStringLiteral("again"));
        QCOMPARE(store.find(kShop, 42)->state, State::Spooled);

        // A change for a job with no history row changes nothing and writes none.
        JobStore::Step none;
        none.shopId = kShop;
        none.jobId = 5;
        none.history = [](JobRecord &record) { record.pricePaise = 1; };
        QVERIFY(QCoro::waitFor(store.commit(none, kNow)).ok());
        QVERIFY(!QCoro::waitFor(store.job(kShop, 5)));
        // A job that came and failed at once: its row and its outcome in one step, the row saying whose it is.
        JobStore::Step failedAtOnce = arrivalStep(printedRecord(9, kNow));
        failedAtOnce.history = [](JobRecord &record) { record.outcome = JobRecord::Outcome::Failed; };
        QVERIFY(QCoro::waitFor(store.commit(failedAtOnce, kNow)).ok());
        QCOMPARE(QCoro::waitFor(store.job(kShop, 9))->outcome, JobRecord::Outcome::Failed);
    }

    void failuresAreToldApartByKind_data()
    {
        QTest::addColumn<bool>("atOpen");
        QTest::addColumn<int>("call");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("reason");
        const QString full = QStringLiteral("the disk is full");
        const QString io = QStringLiteral("the disk could not be read or written");
        const QString busy = QStringLiteral("the file is in use by another program");
        const QString folder = QStringLiteral("the data folder cannot be written");
        using C = FaultyVfs::Call;
        for (const bool atOpen : {true, false}) {
            const char *when = atOpen ? "at open: " : "at a commit: ";
            const auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow((QByteArray(when) + name).constData());
            };
            row("disk full") << atOpen << int(C::Write) << SQLITE_FULL << int(Fault::Disk) << full;
            row("write fails") << atOpen << int(C::Write) << SQLITE_IOERR_WRITE << int(Fault::Disk) << io;
            row("sync fails") << atOpen << int(C::Sync) << SQLITE_IOERR_FSYNC << int(Fault::Disk) << io;
            row("locked by another program") << atOpen << int(C::Lock) << SQLITE_BUSY << int(Fault::Busy) << busy;
        }
        QTest::newRow("at open: the file cannot be opened (a guarded folder)")
            << true << int(C::Open) << SQLITE_CANTOPEN << int(Fault::Disk) << folder;
        QTest::newRow("at open: read-only") << true << int(C::Write) << SQLITE_READONLY << int(Fault::Disk) << folder;
    }

    // A busy file or a failing disk is never taken for damage: nothing is set aside, nothing of the failed step is
    // kept, and once the fault clears the store opens and writes as before.
    void failuresAreToldApartByKind()
    {
        QFETCH(bool, atOpen);
        QFETCH(int, call);
        QFETCH(int, code);
        QFETCH(int, fault);
        QFETCH(QString, reason);
        {
            JobStore store(_path);
            QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
            QVERIFY(QCoro::waitFor(commitEntry(store, sendingEntry())).ok());
        }
        JobStore store(_path);
        store.setVfs(FaultyVfs::name());
        JobStore::Entry next = sendingEntry(kShop, 43);
        JobStore::Step step = entryStep(next);
        step.arrival = printedRecord(43, kNow);
        if (atOpen) {
            FaultyVfs::fail(FaultyVfs::Call(call), code);
            const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
            QCOMPARE(int(opened.failure.fault), fault);
            QCOMPARE(opened.failure.reason, reason);
            QVERIFY(!opened.failure.detail.isEmpty());
            QCOMPARE(opened.setAsideAs, QString());
            QVERIFY(!store.isOpen());
            QVERIFY(store.entries().isEmpty());
            // Closed, it records nothing, and says why.
            const JobStore::Failure refused = QCoro::waitFor(store.commit(step, kNow));
            QCOMPARE(int(refused.fault), fault);
            QCOMPARE(refused.reason, reason);
            // Tried again at the next poll, the fault still there: the same answer, and still nothing set aside.
            QCOMPARE(int(QCoro::waitFor(store.open(kShop, kNow)).failure.fault), fault);
        } else {
            QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
            FaultyVfs::fail(FaultyVfs::Call(call), code);
            const JobStore::Failure failure = QCoro::waitFor(store.commit(step, kNow));
            QCOMPARE(int(failure.fault), fault);
            QCOMPARE(failure.reason, reason);
            QVERIFY(store.isOpen());
            QVERIFY(store.find(kShop, 43)); // what is known of the job, not on the disk (below)
        }
        QVERIFY(FaultyVfs::failed() > 0);
        QCOMPARE(setAside(_path), QStringList());
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM jobs WHERE job_id = 43"), 0);
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM copies WHERE job_id = 42"), 6);

        FaultyVfs::clear();
        if (atOpen) {
            const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
            QVERIFY2(opened.failure.ok(), qPrintable(opened.failure.detail));
            QVERIFY(store.isOpen());
        }
        QVERIFY(store.find(kShop, 42) && sameEntry(*store.find(kShop, 42), sendingEntry()));
        QVERIFY(QCoro::waitFor(store.commit(step, kNow)).ok());
        QVERIFY(store.find(kShop, 43) && sameEntry(*store.find(kShop, 43), next));
        QVERIFY(QCoro::waitFor(store.job(kShop, 43)));
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM copies WHERE job_id = 43"), 6);
        QCOMPARE(setAside(_path), QStringList());
    }

    // Another program (a backup, a virus scanner) holding the file's write lock while the agent starts: busy, kept,
    // and opened once it lets go.
    void aLockHeldElsewhereIsWaitedFor()
    {
        {
            JobStore store(_path);
            QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
            QVERIFY(QCoro::waitFor(commitEntry(store, sendingEntry())).ok());
        }
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(_path).constData(), &other), SQLITE_OK);
        QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE; UPDATE jobs SET printer = 'x'", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        JobStore store(_path);
        const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
        QCOMPARE(opened.failure.fault, Fault::Busy);
        QCOMPARE(opened.failure.reason, QStringLiteral("the file is in use by another program"));
        QVERIFY(!store.isOpen());
        QCOMPARE(setAside(_path), QStringList());
        QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
        QVERIFY(store.find(kShop, 42) && sameEntry(*store.find(kShop, 42), sendingEntry()));
    }

    void anUnwritableFolderIsADiskFault_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("a folder that cannot be made") << QStringLiteral("under a file");
        QTest::newRow("a read-only folder") << QStringLiteral("read-only");
    }

    // The store stays closed and says so; nothing is moved, nothing is kept in memory in its place.
    void anUnwritableFolderIsADiskFault()
    {
        QFETCH(QString, how);
        QString path;
        if (how == QLatin1String("under a file")) {
            QVERIFY(writeAll(_dir.filePath("not-a-folder"), "x"));
            path = _dir.filePath("not-a-folder/job-store.sqlite3");
        } else {
#ifdef Q_OS_WIN
            QSKIP("a folder's read-only attribute does not stop writes on Windows; the failure table covers a folder "
                  "refusing the file");
#else
            if (::geteuid() == 0)
                QSKIP("root writes into read-only folders; the failure table covers a folder refusing the file");
#endif
            const QString folder = _dir.filePath("read-only");
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            path = folder + "/job-store.sqlite3";
        }
        JobStore store(path);
        const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
        if (how != QLatin1String("under a file"))
            QFile::setPermissions(QFileInfo(path).absolutePath(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(opened.failure.fault, Fault::Disk);
        QCOMPARE(opened.failure.reason, QStringLiteral("the data folder cannot be written"));
        QVERIFY(!store.isOpen());
        QCOMPARE(QCoro::waitFor(commitEntry(store, sendingEntry())).fault, Fault::Disk);
        QVERIFY(!store.find(kShop, 42));
    }

    void damagedStoreIsSetAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a database") << QByteArray("\x01\x02garbage, not SQLite at all");
        QTest::newRow("header only, cut short") << QByteArray("SQLite format 3\0", 16) + QByteArray(84, '\0');
        QTest::newRow("header overwritten") << QByteArray("header");
        QTest::newRow("made by a newer agent") << QByteArray("newer");
        QTest::newRow("pages overwritten") << QByteArray("pages");
    }

    // Only a file that is damaged is moved aside (kept for a look) and a new one begun; the store remembers for two
    // weeks, across restarts, that a record was lost.
    void damagedStoreIsSetAside()
    {
        QFETCH(QByteArray, content);
        QVERIFY(QDir().mkpath(QFileInfo(_path).absolutePath()));
        if (content == "newer" || content == "pages" || content == "header") {
            {
                JobStore store(_path);
                QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
                for (qint64 job = 1; job <= 200; ++job)
                    QVERIFY(QCoro::waitFor(store.commit(arrivalStep(printedRecord(job, kNow)))).ok());
            }
            if (content == "newer")
                QVERIFY(rawExec(_path, "PRAGMA user_version = 99"));
            QVERIFY(rawExec(_path, "PRAGMA wal_checkpoint(TRUNCATE)"));
            QFile file(_path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            if (content == "pages") {
                // The first page's header stays; the pages of the table and its indexes do not.
                QVERIFY(file.seek(4096));
                QVERIFY(file.write(QByteArray(8 * 4096, '\x55')) > 0);
            } else if (content == "header") {
                QVERIFY(file.write(QByteArray(100, '\x55')) == 100);
            }
            file.close();
            content = readAll(_path);
        } else {
            QVERIFY(writeAll(_path, content));
        }

        const QDateTime later = kNow.addSecs(3600);
        {
            JobStore store(_path);
            QVERIFY(!store.lostRecordSince(later).isValid());
            const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, later));
            QVERIFY2(opened.failure.ok(), qPrintable(opened.failure.detail));
            QVERIFY(store.isOpen());
            QVERIFY2(!opened.error.isEmpty(), "the damage went unnoticed");
            QVERIFY(opened.setAsideAs.startsWith(_path + ".damaged-"));
            QCOMPARE(readAll(opened.setAsideAs), content);
            QCOMPARE(store.lostRecordSince(later), later);
            QVERIFY(QCoro::waitFor(commitEntry(store, sendingEntry(), later)).ok());
        }
        JobStore reopened(_path);
        const JobStore::Opened opened = QCoro::waitFor(reopened.open(kShop, later.addDays(13)));
        QVERIFY(opened.failure.ok());
        QCOMPARE(opened.setAsideAs, QString());
        QVERIFY(reopened.find(kShop, 42));
        QCOMPARE(setAside(_path).size(), 1);
        QCOMPARE(reopened.lostRecordSince(later.addDays(13)), later);
        QVERIFY(!reopened.lostRecordSince(later.addDays(15)).isValid());
    }

    void whatStillReadsIsRecovered_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("an index overwritten") << QStringLiteral("index");
        QTest::newRow("made by a newer agent") << QStringLiteral("newer");
        QTest::newRow("first schema, an index overwritten") << QStringLiteral("first schema");
    }

    // A damaged file whose tables still read gives its unreported entries, with every copy, and its history to the
    // new store; a reported entry stays behind.
    void whatStillReadsIsRecovered()
    {
        QFETCH(QString, damage);
        JobStore::Entry unreported = sendingEntry();
        JobStore::Entry reported = sendingEntry(kShop, 7);
        reported.state = State::Reported;
        reported.reported = kNow;
        reported.copyStates = {{1, {1, CopyStage::Printed, 70, false}}};
        if (damage == QLatin1String("first schema")) {
            QVERIFY(writeFirstSchema(_path));
            unreported = firstSchemaEntries().value(1);
        } else {
            JobStore store(_path);
            QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
            for (qint64 job = 100; job < 160; ++job)
                QVERIFY(QCoro::waitFor(store.commit(arrivalStep(printedRecord(job, kNow)))).ok());
            JobStore::Step step = entryStep(unreported);
            step.arrival = printedRecord(42, kNow);
            QVERIFY(QCoro::waitFor(store.commit(step)).ok());
            QVERIFY(QCoro::waitFor(commitEntry(store, reported)).ok());
            QVERIFY(QCoro::waitFor(store.recordReprint(kShop, 42, {0, kNow, 1, JobRecord::Outcome::Printed, {}})).ok());
        }
        if (damage == QLatin1String("newer")) {
            QVERIFY(rawExec(_path, "PRAGMA user_version = 7"));
        } else {
            // The index's first page: a check of the file finds it, a plain read of the table does not need it.
            const qint64 page = rawInteger(_path, "SELECT rootpage FROM sqlite_master WHERE name = 'jobs_by_day'");
            const qint64 size = rawInteger(_path, "PRAGMA page_size");
            QVERIFY(page > 1);
            QVERIFY(rawExec(_path, "PRAGMA wal_checkpoint(TRUNCATE)"));
            QFile file(_path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek((page - 1) * size));
            QVERIFY(file.write(QByteArray(int(size), '\x55')) == size);
        }

        JobStore store(_path);
        const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
        QVERIFY2(opened.failure.ok(), qPrintable(opened.failure.detail));
        QVERIFY(opened.setAsideAs.startsWith(_path + ".damaged-"));
        QVERIFY(store.lostRecordSince(kNow).isValid());
        const qsizetype expected = damage == QLatin1String("first schema") ? 4 : 1;
        QCOMPARE(opened.recovered, expected);
        QVERIFY(store.find(kShop, unreported.jobId));
        QVERIFY(sameEntry(*store.find(kShop, unreported.jobId), unreported));
        if (damage != QLatin1String("first schema")) {
            QVERIFY(!store.find(kShop, 7));
            const std::optional<JobRecord> record = QCoro::waitFor(store.job(kShop, 42));
            QVERIFY(record);
            QCOMPARE(record->copyFates.size(), 2);
            QCOMPARE(record->reprints.size(), 1);
            QVERIFY(QCoro::waitFor(store.job(kShop, 159)));
        } else {
            QVERIFY(QCoro::waitFor(store.job(kShop, 2)));
        }
    }

    // A store of the first schema (its copies as text lists) is moved over in one transaction with an entry in
    // every state; its file is kept beside it until the move has committed.
    void firstSchemaIsMovedOver()
    {
        QVERIFY(writeFirstSchema(_path));
        const QString before = _path + ".v1";
        {
            // The move's commit fails: the file stays as it was, its copy beside it, and nothing is set aside.
            JobStore store(_path);
            store.setVfs(FaultyVfs::name());
            FaultyVfs::fail(FaultyVfs::Call::Sync, SQLITE_IOERR_FSYNC, -1, "-wal");
            QCOMPARE(QCoro::waitFor(store.open(kShop, kNow)).failure.fault, Fault::Disk);
            FaultyVfs::clear();
            QCOMPARE(rawInteger(_path, "PRAGMA user_version"), 1);
            QCOMPARE(rawInteger(before, "PRAGMA user_version"), 1);
            QCOMPARE(rawInteger(before, "SELECT count(*) FROM jobs"), 6);
            QCOMPARE(setAside(_path), QStringList());
        }
        JobStore store(_path);
        const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
        QVERIFY2(opened.failure.ok(), qPrintable(opened.failure.detail));
        QCOMPARE(opened.setAsideAs, QString());
        QVERIFY(!QFile::exists(before));
        QCOMPARE(rawInteger(_path, "PRAGMA user_version"), 3);
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name IN ('taken', 'named', "
                                   "'tried', 'retained', 'ended', 'to_cancel')"),
                 0);
        const QMap<qint64, JobStore::Entry> expected = firstSchemaEntries();
        QCOMPARE(store.entries().size(), expected.size());
        for (const JobStore::Entry &entry : expected) {
            const std::optional<JobStore::Entry> moved = store.find(kShop, entry.jobId);
            QVERIFY2(moved, qPrintable(QString::number(entry.jobId)));
            QVERIFY2(sameEntry(*moved, entry), qPrintable(QString::number(entry.jobId)));
        }
        // The history is as it was.
        const std::optional<JobRecord> two = QCoro::waitFor(store.job(kShop, 2));
        QVERIFY(two);
        QCOMPARE(two->copyFates.size(), 2);
        QCOMPARE(two->reprints.size(), 1);
        QVERIFY(QCoro::waitFor(store.job(kShop, 6)));
        QCOMPARE(rawInteger(_path, "SELECT held FROM jobs WHERE job_id = 1"), 1);
        QCOMPARE(rawInteger(_path, "SELECT held FROM jobs WHERE job_id = 2"), 0);
        // And it is a store of this schema from now on.
        QVERIFY(QCoro::waitFor(commitEntry(store, sendingEntry())).ok());
    }

    // A store of the second schema gains the jobs' own rates and the shops' pricing in one transaction: a commit that
    // fails leaves it a second-schema store, one that lands keeps every row, and rows of the jobs that came before
    // have no rates of their own (they are priced at the rates of the moment they print).
    void secondSchemaIsMovedOver()
    {
        QVERIFY(writeSecondSchema(_path));
        {
            JobStore store(_path);
            store.setVfs(FaultyVfs::name());
            FaultyVfs::fail(FaultyVfs::Call::Sync, SQLITE_IOERR_FSYNC, -1, "-wal");
            QCOMPARE(QCoro::waitFor(store.open(kShop, kNow)).failure.fault, Fault::Disk);
            FaultyVfs::clear();
            QCOMPARE(rawInteger(_path, "PRAGMA user_version"), 2);
            QCOMPARE(rawInteger(_path, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'bw_rate'"), 0);
            QCOMPARE(rawInteger(_path, "SELECT count(*) FROM sqlite_master WHERE name = 'shop_pricing'"), 0);
            QCOMPARE(setAside(_path), QStringList());
        }
        JobStore store(_path);
        const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
        QVERIFY2(opened.failure.ok(), qPrintable(opened.failure.detail));
        QCOMPARE(opened.setAsideAs, QString());
        QCOMPARE(rawInteger(_path, "PRAGMA user_version"), 3);
        const std::optional<JobStore::Entry> entry = store.find(kShop, 1);
        QVERIFY(entry);
        QCOMPARE(entry->state, State::Spooled);
        QCOMPARE(entry->copyStates.value(1).spoolerJobId, 31);
        const std::optional<JobRecord> old = QCoro::waitFor(store.job(kShop, 1));
        QVERIFY(old);
        QCOMPARE(old->pricePaise, 400);
        QVERIFY(!old->bwRate && !old->colorRate);
        QCOMPARE(QCoro::waitFor(store.job(kShop, 2))->reprints.size(), 1);
        // No shop has pushed pricing yet.
        const std::optional<JobStore::Pricing> pricing = QCoro::waitFor(store.pricing(kShop));
        QVERIFY(pricing);
        QCOMPARE(pricing->bwRate, 2.0);
        QCOMPARE(pricing->colorRate, 5.0);
        QVERIFY(!pricing->ratesSince.isValid());
        // A job that comes now keeps its rates.
        JobRecord fresh = printedRecord(3, kNow);
        fresh.bwRate = 3.0;
        fresh.colorRate = 10.0;
        QVERIFY(QCoro::waitFor(store.commit(arrivalStep(fresh), kNow)).ok());
        QCOMPARE(QCoro::waitFor(store.job(kShop, 3))->colorRate, std::optional<double>(10.0));
    }

    // Each shop's last pushed rates and UPI id, kept apart by shop and across a restart; an empty UPI id pushed is
    // kept as pushed, not as none.
    void pricingIsKeptByShop()
    {
        const QDateTime morning = kNow.addSecs(-3 * 3600);
        {
            JobStore store(_path);
            QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
            QVERIFY(QCoro::waitFor(store.recordRates(kShop, 2.5, 9.0, morning)).ok());
            QVERIFY(QCoro::waitFor(store.recordRates(kShop, 3.0, 10.0, kNow)).ok());
            QVERIFY(QCoro::waitFor(store.recordUpi(kShop, "corner@upi", kNow)).ok());
            QVERIFY(QCoro::waitFor(store.recordUpi("shop-2", QString(), morning)).ok());
        }
        JobStore store(_path);
        QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
        const std::optional<JobStore::Pricing> first = QCoro::waitFor(store.pricing(kShop));
        QVERIFY(first);
        QCOMPARE(first->bwRate, 3.0);
        QCOMPARE(first->colorRate, 10.0);
        QCOMPARE(first->ratesSince, kNow);
        QCOMPARE(first->upiId, QString("corner@upi"));
        QCOMPARE(first->upiSince, kNow);
        const std::optional<JobStore::Pricing> second = QCoro::waitFor(store.pricing("shop-2"));
        QVERIFY(second);
        QCOMPARE(second->bwRate, 2.0);
        QCOMPARE(second->colorRate, 5.0);
        QVERIFY(!second->ratesSince.isValid());
        QVERIFY(!second->upiId.isNull());
        QCOMPARE(second->upiId, QString(""));
        QCOMPARE(second->upiSince, morning);
    }

    // A local calendar month, oldest first, its first and last moments included and the next month's first left out.
    void jobsOfALocalMonth()
    {
        JobStore store(_path);
        QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
        const QDate first(2026, 11, 1);
        const QList<std::pair<qint64, QDateTime>> arrivals{
            {1, first.startOfDay()},
            {2, QDateTime(QDate(2026, 11, 15), QTime(12, 0))},
            {3, QDate(2026, 11, 30).endOfDay()},
            {4, QDate(2026, 12, 1).startOfDay()},
            {5, first.startOfDay().addMSecs(-1)},
        };
        for (const auto &[jobId, when] : arrivals)
            QVERIFY(QCoro::waitFor(store.commit(arrivalStep(printedRecord(jobId, when.toUTC())), kNow)).ok());
        QVERIFY(QCoro::waitFor(store.recordReprint(kShop, 2, {0, kNow, 1, JobRecord::Outcome::Printed, {}})).ok());
        QVERIFY(QCoro::waitFor(store.commit(arrivalStep(printedRecord(6, first.startOfDay().toUTC(), "shop-2")), kNow))
                    .ok());
        QList<qint64> ids;
        const QList<JobRecord> month = QCoro::waitFor(store.jobsInMonth(kShop, QDate(2026, 11, 17)));
        for (const JobRecord &record : month)
            ids << record.jobId;
        QCOMPARE(ids, (QList<qint64>{1, 2, 3}));
        QCOMPARE(month[1].reprints.size(), 1);
    }

    void historyIsKeptThirteenMonths_data()
    {
        QTest::addColumn<int>("state"); // -1: a job that never went out, on the counter only
        QTest::addColumn<QDateTime>("last");
        QTest::addColumn<bool>("kept");
        QTest::newRow("reported 12 months ago") << int(State::Reported) << kNow.addMonths(-12) << true;
        QTest::newRow("reported 14 months ago") << int(State::Reported) << kNow.addMonths(-14) << false;
        QTest::newRow("failed before sending, 14 months ago") << -1 << kNow.addMonths(-14) << false;
        QTest::newRow("failed before sending, 12 months ago") << -1 << kNow.addMonths(-12) << true;
        // However old, and whatever the clock did: it may still need work.
        QTest::newRow("spooled 2 years ago, never reported") << int(State::Spooled) << kNow.addYears(-2) << true;
        QTest::newRow("sending 2 years ago") << int(State::Sending) << kNow.addYears(-2) << true;
        QTest::newRow("sending, offered 8 days ago") << int(State::Sending) << kNow.addDays(-8) << true;
    }

    void historyIsKeptThirteenMonths()
    {
        QFETCH(int, state);
        QFETCH(QDateTime, last);
        QFETCH(bool, kept);
        {
            JobStore store(_path);
            QVERIFY(QCoro::waitFor(store.open(kShop, last)).failure.ok());
            JobRecord record = printedRecord(42, last);
            if (state < 0)
                record.outcome = JobRecord::Outcome::Failed;
            QVERIFY(QCoro::waitFor(store.commit(arrivalStep(record), last)).ok());
            QVERIFY(QCoro::waitFor(store.recordReprint(kShop, 42, {0, last, 1, JobRecord::Outcome::Printed, {}})).ok());
            if (state >= 0) {
                JobStore::Entry entry = sendingEntry();
                entry.state = State(state);
                entry.started = last;
                for (CopyState &copy : entry.copyStates)
                    copy.retained = false;
                if (entry.state == State::Reported)
                    entry.reported = last.addSecs(5);
                QVERIFY(QCoro::waitFor(commitEntry(store, entry, last)).ok());
            }
        }
        JobStore reopened(_path);
        QVERIFY(QCoro::waitFor(reopened.open(kShop, kNow)).failure.ok());
        const std::optional<JobRecord> record = QCoro::waitFor(reopened.job(kShop, 42));
        QCOMPARE(record.has_value(), kept);
        if (record)
            QCOMPARE(record->reprints.size(), 1);
        if (state >= 0 && state != int(State::Reported))
            QVERIFY(reopened.find(kShop, 42));
        const std::optional<JobStore::Entry> entry = QCoro::waitFor(reopened.entry(kShop, 42));
        QCOMPARE(entry.has_value(), kept && state >= 0);
        if (entry)
            QCOMPARE(entry->copyStates.size(), 6);
        // The copies of a job that went go with it.
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM copies"), kept && state >= 0 ? 6 : 0);
    }

    // The address of a job's file is the way to its contents: kept a day for a print again, then forgotten.
    void fileUrlIsClearedAfterADay()
    {
        JobStore store(_path);
        QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
        QVERIFY(QCoro::waitFor(store.commit(arrivalStep(printedRecord(1, kNow.addSecs(-25 * 3600))))).ok());
        QVERIFY(QCoro::waitFor(store.commit(arrivalStep(printedRecord(2, kNow.addSecs(-23 * 3600))))).ok());
        QVERIFY(QCoro::waitFor(store.tidy(kNow)).ok());
        QCOMPARE(QCoro::waitFor(store.job(kShop, 1))->fileUrl, QString());
        QCOMPARE(QCoro::waitFor(store.job(kShop, 2))->fileUrl, QStringLiteral("https://files.example/42.pdf"));
        QVERIFY(QCoro::waitFor(store.tidy(kNow.addSecs(2 * 3600))).ok());
        QCOMPARE(QCoro::waitFor(store.job(kShop, 2))->fileUrl, QString());
    }

    // The history screen's day: the local calendar date, newest first, this shop only, reprints under their job.
    void jobsOfALocalDay()
    {
        JobStore store(_path);
        QVERIFY(QCoro::waitFor(store.open(kShop, kNow)).failure.ok());
        const QDate day(2026, 12, 10);
        const auto local = [](QDate date, int h, int m) { return QDateTime(date, QTime(h, m), Qt::LocalTime).toUTC(); };
        QSignalSpy changed(&store, &JobStore::recordChanged);
        const auto arrive = [&store](const JobRecord &record) {
            return QCoro::waitFor(store.commit(arrivalStep(record))).ok();
        };
        QVERIFY(arrive(printedRecord(1, local(day.addDays(-1), 23, 59))));
        QVERIFY(arrive(printedRecord(2, local(day, 0, 0))));
        QVERIFY(arrive(printedRecord(3, local(day, 23, 59))));
        QVERIFY(arrive(printedRecord(4, local(day, 12, 0))));
        QVERIFY(arrive(printedRecord(5, local(day.addDays(1), 0, 0))));
        QVERIFY(arrive(printedRecord(6, local(day, 13, 0), "shop-2")));
        QVERIFY(QCoro::waitFor(store.recordReprint(kShop, 4, {0, kNow, 2, JobRecord::Outcome::Printed, {}})).ok());
        QVERIFY(QCoro::waitFor(store.recordReprint(kShop, 4, {0, kNow, 1, JobRecord::Outcome::Failed, "jam"})).ok());
        // A reprint of a job no longer on record is kept nowhere, and is no fault of the disk.
        QVERIFY(QCoro::waitFor(store.recordReprint(kShop, 77, {})).ok());
        QCOMPARE(rawInteger(_path, "SELECT count(*) FROM reprints WHERE job_id = 77"), 0);
        JobStore::Step change;
        change.shopId = kShop;
        change.jobId = 3;
        change.history = [](JobRecord &record) {
            record.outcome = JobRecord::Outcome::NotPrinted;
            record.reason = QStringLiteral("deleted from the queue");
            record.pricePaise = 0;
        };
        QVERIFY(QCoro::waitFor(store.commit(change)).ok());

        const QList<JobRecord> jobs = QCoro::waitFor(store.jobsOn(kShop, day));
        QList<qint64> ids;
        for (const JobRecord &job : jobs)
            ids << job.jobId;
        QCOMPARE(ids, (QList<qint64>{3, 4, 2}));
        QCOMPARE(jobs[0].outcome, JobRecord::Outcome::NotPrinted);
        QCOMPARE(jobs[0].reason, QStringLiteral("deleted from the queue"));
        QCOMPARE(jobs[1].reprints.size(), 2);
        QCOMPARE(jobs[1].reprints[0].number, 1);
        QCOMPARE(jobs[1].reprints[0].copies, 2);
        QCOMPARE(jobs[1].reprints[1].number, 2);
        QCOMPARE(jobs[1].reprints[1].reason, QStringLiteral("jam"));
        // Everything the record holds comes back.
        const JobRecord expected = printedRecord(2, local(day, 0, 0));
        const JobRecord &got = jobs[2];
        QCOMPARE(got.received, expected.received);
        QCOMPARE(got.fileKind, expected.fileKind);
        QCOMPARE(got.filePages, expected.filePages);
        QCOMPARE(got.sheetsPerCopy, expected.sheetsPerCopy);
        QCOMPARE(got.copies, expected.copies);
        QCOMPARE(got.color, expected.color);
        QCOMPARE(got.layout, expected.layout);
        QCOMPARE(got.printer, expected.printer);
        QCOMPARE(got.copyFates.size(), 2);
        QCOMPARE(got.copyFates[1].spoolerJobId, 502);
        QCOMPARE(got.copyFates[1].fate, QStringLiteral("printed"));
        QCOMPARE(got.pricePaise, expected.pricePaise);
        QCOMPARE(got.fileUrl, expected.fileUrl);
        QCOMPARE(QCoro::waitFor(store.jobsOn("shop-2", day)).size(), 1);

        // Each committed change told the screens: six arrivals, two reprints, one change.
        QTRY_COMPARE(changed.size(), 9);
        QCOMPARE(changed.last().at(0).toString(), kShop);
        QCOMPARE(changed.last().at(1).toLongLong(), 3);
    }

    // An older agent's journal is taken over once, under the shop signed in, and set aside.
    void oldJournalIsImported()
    {
        QVERIFY(QDir().mkpath(QFileInfo(_path).absolutePath()));
        const QString journal = QFileInfo(_path).dir().filePath("job-journal.json");
        const QByteArray old =
            R"({"version":1,"jobs":[)"
            R"({"job":42,"state":"sending","printer":"p","printerName":"P","copies":3,"started":"2026-12-17T11:59:00.000Z",)"
            R"("taken":[{"copy":1,"spoolerJob":17}],"named":[{"copy":2,"spoolerJob":18}],"retained":[17],"ended":[],"toCancel":[19]},)"
            R"({"job":7,"state":"spooled","printer":"p","printerName":"P","copies":1,"started":"2026-11-01T09:00:00.000Z",)"
            R"("taken":[{"copy":1,"spoolerJob":5}],"ended":[5],"toCancel":[]},)"
            R"({"job":8,"state":"reported","printer":"p","printerName":"P","copies":1,"started":"2026-12-16T09:00:00.000Z",)"
            R"("taken":[{"copy":1,"spoolerJob":6}],"toCancel":[],"reported":"2026-12-16T09:01:00.000Z"}]})";
        QVERIFY(writeAll(journal, old));
        {
            // Signed out: nothing to say whose jobs they were; they wait for a start with a shop.
            JobStore store(_path);
            const JobStore::Opened opened = QCoro::waitFor(store.open({}, kNow));
            QCOMPARE(opened.imported, 0);
            QVERIFY(QFile::exists(journal));
        }
        {
            JobStore store(_path);
            const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
            QCOMPARE(opened.error, QString());
            QCOMPARE(opened.imported, 3);
            QVERIFY(!QFile::exists(journal));
            QCOMPARE(readAll(journal + ".imported"), old);
            const std::optional<JobStore::Entry> sending = store.find(kShop, 42);
            QVERIFY(sending);
            QCOMPARE(sending->state, State::Sending);
            // An older agent did not record which copies it tried: any of them may be in the spooler unnamed, and
            // the job left to cancel holds the first of those.
            const CopyStates expected{{1, {1, CopyStage::Taken, 17, true}},
                                      {2, {2, CopyStage::Named, 18, false}},
                                      {3, {3, CopyStage::ToCancel, 19, false}}};
            QCOMPARE(sending->copyStates, expected);
            // Six weeks old and never reported: kept, never dropped for its age.
            QVERIFY(store.find(kShop, 7) && store.find(kShop, 7)->state == State::Spooled);
            QCOMPARE(store.find(kShop, 7)->copyStates.value(1).stage, CopyStage::Printed);
            QVERIFY(store.find(kShop, 8) && store.find(kShop, 8)->reported.isValid());
            QCOMPARE(store.find(kShop, 8)->copyStates.value(1).stage, CopyStage::Taken);
            QVERIFY(!store.find("shop-2", 42));
            // Newer than the journal from now on.
            JobStore::Entry later = *sending;
            later.state = State::Spooled;
            later.copyStates.remove(3);
            QVERIFY(QCoro::waitFor(commitEntry(store, later)).ok());
        }
        // A journal put back (a copy restored, an older agent run again) does not undo what the store has.
        QVERIFY(writeAll(journal, old));
        JobStore store(_path);
        QCOMPARE(QCoro::waitFor(store.open(kShop, kNow)).imported, 3);
        QCOMPARE(store.find(kShop, 42)->state, State::Spooled);
        QCOMPARE(store.find(kShop, 42)->copyStates.size(), 2);
    }

    void damagedJournalIsSetAsideOnImport_data()
    {
        QTest::addColumn<QByteArray>("content");
        const QByteArray good = R"({"version":1,"jobs":[{"job":42,"state":"sending","printer":"p","printerName":"P",)"
                                R"("copies":1,"started":"2026-12-17T11:59:00.000Z","taken":[],"toCancel":[]}]})";
        QTest::newRow("not JSON") << QByteArray("\x01\x02garbage");
        QTest::newRow("cut short by a crash of the disk") << good.left(good.size() / 2);
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("another version") << QByteArray(good).replace("\"version\":1", "\"version\":9");
        QTest::newRow("unknown state") << QByteArray(good).replace("sending", "lost");
        QTest::newRow("job id not a number") << QByteArray(good).replace("\"job\":42", "\"job\":\"42\"");
        QTest::newRow("no start time") << QByteArray(good).replace("2026-12-17T11:59:00.000Z", "");
        QTest::newRow("copies below one") << QByteArray(good).replace("\"copies\":1", "\"copies\":0");
    }

    // An old journal that cannot be read is moved aside with the notice a damaged store has; nothing of it is taken.
    void damagedJournalIsSetAsideOnImport()
    {
        QFETCH(QByteArray, content);
        QVERIFY(QDir().mkpath(QFileInfo(_path).absolutePath()));
        const QString journal = QFileInfo(_path).dir().filePath("job-journal.json");
        QVERIFY(writeAll(journal, content));
        JobStore store(_path);
        const JobStore::Opened opened = QCoro::waitFor(store.open(kShop, kNow));
        QVERIFY(opened.failure.ok());
        QVERIFY(!opened.error.isEmpty());
        QVERIFY(opened.setAsideAs.startsWith(journal + ".damaged-"));
        QCOMPARE(readAll(opened.setAsideAs), content);
        QVERIFY(!QFile::exists(journal));
        QCOMPARE(opened.imported, 0);
        QVERIFY(store.entries().isEmpty());
        // A journal is not the store: no record was lost.
        QVERIFY(!store.lostRecordSince(kNow).isValid());
        QVERIFY(QCoro::waitFor(commitEntry(store, sendingEntry())).ok());
    }

private:
    // A store as the agent of the first schema left it: copies as text lists on the jobs row, an entry in each
    // state, a job on the counter only, a reprint.
    static bool writeFirstSchema(const QString &path)
    {
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        const QByteArray ddl = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE jobs (shop_id TEXT NOT NULL, job_id INTEGER NOT NULL, received INTEGER, file_kind TEXT,
    file_pages INTEGER, sheets INTEGER, copies INTEGER, color TEXT, layout TEXT, printer TEXT, copy_fates TEXT,
    outcome INTEGER, reason TEXT, price INTEGER, file_url TEXT, state INTEGER, printer_id TEXT, printer_name TEXT,
    entry_copies INTEGER, started INTEGER, reported INTEGER, taken TEXT, named TEXT, retained TEXT, ended TEXT,
    to_cancel TEXT, tried TEXT, held INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (shop_id, job_id));
CREATE INDEX jobs_by_day ON jobs (shop_id, received);
CREATE TABLE reprints (shop_id TEXT NOT NULL, job_id INTEGER NOT NULL, number INTEGER NOT NULL, at INTEGER,
    copies INTEGER, outcome INTEGER, reason TEXT, PRIMARY KEY (shop_id, job_id, number));
PRAGMA user_version = 1;
)sql";
        const qint64 started = kNow.addSecs(-600).toMSecsSinceEpoch();
        const qint64 reported = kNow.addSecs(-300).toMSecsSinceEpoch();
        const QByteArray rows =
            QStringLiteral(
                "INSERT INTO jobs (shop_id, job_id, received, copies, copy_fates, outcome, state, printer_id, "
                "printer_name, entry_copies, started, reported, taken, named, retained, ended, to_cancel, tried, "
                "held) VALUES "
                "('shop-1', 1, %1, 3, NULL, 0, 0, 'p', 'P', 3, %1, NULL, '1:17', '2:18', '17', '', '', '1 2 3', 1),"
                "('shop-1', 2, %1, 2, '[{\"copy\":1,\"spoolerJob\":31,\"fate\":\"printed\"},"
                "{\"copy\":2,\"spoolerJob\":32,\"fate\":\"not printed\"}]', 1, 1, 'p', 'P', 2, %1, NULL, "
                "'1:31 2:32', '', '31 32', '31 32', '', '1 2', 0),"
                "('shop-1', 3, %1, 2, NULL, 0, 0, 'p', 'P', 2, %1, NULL, '', '2:46', '', '', '45 46', '1 2', 0),"
                "('shop-1', 4, %1, 1, NULL, 1, 2, 'p', 'P', 1, %1, %2, '1:0', '', '', '', '', '1', 0),"
                "('shop-1', 5, NULL, NULL, NULL, NULL, 1, 'p', 'P', 1, %1, NULL, '1:51', '', '', '51', '', '1', 0),"
                "('shop-1', 6, %1, 1, NULL, 3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                "NULL, 0);"
                "INSERT INTO reprints VALUES ('shop-1', 2, 1, %2, 1, 1, NULL);")
                .arg(started)
                .arg(reported)
                .toUtf8();
        return rawExec(path, ddl) && rawExec(path, rows);
    }

    // A store as the agent of the second schema left it: a spooled entry with its copy and its priced history row,
    // a job on the counter only, a reprint.
    static bool writeSecondSchema(const QString &path)
    {
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        const QByteArray ddl = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE jobs (shop_id TEXT NOT NULL, job_id INTEGER NOT NULL, received INTEGER, file_kind TEXT,
    file_pages INTEGER, sheets INTEGER, copies INTEGER, color TEXT, layout TEXT, printer TEXT, copy_fates TEXT,
    outcome INTEGER, reason TEXT, price INTEGER, file_url TEXT, state INTEGER, printer_id TEXT, printer_name TEXT,
    entry_copies INTEGER, started INTEGER, reported INTEGER, held INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (shop_id, job_id));
CREATE INDEX jobs_by_day ON jobs (shop_id, received);
CREATE TABLE copies (shop_id TEXT NOT NULL, job_id INTEGER NOT NULL, copy INTEGER NOT NULL, stage TEXT NOT NULL,
    spooler_job_id INTEGER NOT NULL DEFAULT 0, retained INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (shop_id, job_id, copy));
CREATE TABLE reprints (shop_id TEXT NOT NULL, job_id INTEGER NOT NULL, number INTEGER NOT NULL, at INTEGER,
    copies INTEGER, outcome INTEGER, reason TEXT, PRIMARY KEY (shop_id, job_id, number));
CREATE TABLE meta (key TEXT PRIMARY KEY, value);
PRAGMA user_version = 2;
)sql";
        const qint64 at = kNow.addSecs(-600).toMSecsSinceEpoch();
        const QByteArray rows =
            QStringLiteral("INSERT INTO jobs (shop_id, job_id, received, sheets, copies, color, outcome, "
                           "price, state, printer_id, printer_name, entry_copies, started) VALUES "
                           "('shop-1', 1, %1, 2, 1, 'bw', 1, 400, 1, 'p', 'P', 1, %1),"
                           "('shop-1', 2, %1, 1, 1, 'color', 1, 500, NULL, NULL, NULL, NULL, NULL);"
                           "INSERT INTO copies VALUES ('shop-1', 1, 1, 'taken', 31, 1);"
                           "INSERT INTO reprints VALUES ('shop-1', 2, 1, %1, 1, 1, NULL);")
                .arg(at)
                .toUtf8();
        return rawExec(path, ddl) && rawExec(path, rows);
    }

    // What the first schema's entries are as copies.
    static QMap<qint64, JobStore::Entry> firstSchemaEntries()
    {
        const auto entry = [](qint64 jobId, State state, qint64 copies, CopyStates states) {
            JobStore::Entry made;
            made.shopId = kShop;
            made.jobId = jobId;
            made.state = state;
            made.printerId = QStringLiteral("p");
            made.printerName = QStringLiteral("P");
            made.copies = copies;
            made.started = kNow.addSecs(-600);
            made.copyStates = std::move(states);
            return made;
        };
        QMap<qint64, JobStore::Entry> entries;
        entries.insert(1, entry(1, State::Sending, 3,
                                {{1, {1, CopyStage::Taken, 17, true}},
                                 {2, {2, CopyStage::Named, 18, false}},
                                 {3, {3, CopyStage::Tried, 0, false}}}));
        // Ended: the history row says which printed.
        entries.insert(2, entry(2, State::Spooled, 2,
                                {{1, {1, CopyStage::Printed, 31, true}}, {2, {2, CopyStage::NotPrinted, 32, true}}}));
        // One job to cancel named by a copy, one left by a request the spooler never named.
        entries.insert(3, entry(3, State::Sending, 2,
                                {{1, {1, CopyStage::ToCancel, 45, false}}, {2, {2, CopyStage::ToCancel, 46, false}}}));
        JobStore::Entry reported = entry(4, State::Reported, 1, {{1, {1, CopyStage::Taken, 0, false}}});
        reported.reported = kNow.addSecs(-300);
        entries.insert(4, reported);
        // Ended with no history row to say how: printed, as the spooler took it whole.
        entries.insert(5, entry(5, State::Spooled, 1, {{1, {1, CopyStage::Printed, 51, false}}}));
        return entries;
    }

    QTemporaryDir _dir;
    QString _path;
};

QTEST_GUILESS_MAIN(TestJobStore)
#include "test_job_store.moc"
