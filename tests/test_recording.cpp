// Printing waits for the record: while the job store cannot commit (a full disk, an I/O error, another program holding
// its lock), nothing goes to the printer, the shop hears of it once, and once writes work again every job prints once.
// A store that was damaged and set aside is made good from the print server's own history.
#include "local_service.h"
#include "platform/unix/cups_printer_backend.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "services/spool_watch.h"
#include "support/cups_fixture.h"
#include "support/faulty_vfs.h"
#include "support/forwarding_backend.h"
#include "support/sample_documents.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace zelmora;
using local::LocalService;
using local::QueuedJob;
using test::FaultyVfs;

namespace {

// Jobs are queued and stores opened under this one id, so a row looked up by shop and job number
// is the one the manager wrote.
const QString kShop = QStringLiteral("shop-rec");
const QByteArray kReportPath = "/api/job-complete.php";
const QByteArray kJobsPath = "/api/jobs.php";

// When the disk starts to fail, counted in the job's own progress.
enum class FailFrom
{
    Arrival,        // before the job is first recorded
    AfterFirstCopy, // once the print server has the first copy
};

// The CUPS backend, with a hook after each print request the server took.
class WatchedBackend : public ForwardingBackend
{
public:
    // The base holds the real CUPS backend. The two overrides below reach it through inner(), so
    // jobs do arrive at the test's print server.
    WatchedBackend() : ForwardingBackend(std::make_unique<CupsPrinterBackend>()) {}

    // Called with the document name the manager gave, such as "Job_91" or "Job_91 - Copy 2". It
    // runs before the outcome goes back to the caller, so a fault set here is in force before the
    // manager can record that the copy went out. Left empty, nothing is called.
    std::function<void(const QString &title)> afterPrint;
    // The next this many listings of the printers fail.
    int failListings = 0;

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override
    {
        // Counted down per call: with 1, the first listing fails without asking CUPS and the
        // second goes through.
        if (failListings > 0) {
            --failListings;
            co_return PrinterList{{}, QStringLiteral("The print server did not answer")};
        }
        co_return co_await inner().listPrinters(std::move(call));
    }

    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override
    {
        // Copied first, because documentName is moved into the inner call and can't be relied on
        // afterwards.
        const QString title = documentName;
        PrintOutcome outcome = co_await inner().print(std::move(printer), std::move(documentName), std::move(document),
                                                      format, std::move(settings), std::move(call));
        if (afterPrint)
            afterPrint(title);
        co_return outcome;
    }
};

} // namespace

// QFETCH and addColumn carry these types in a QVariant, which needs them declared as metatypes.
// The macro has to stand at global scope, so it comes after the unnamed namespace.
Q_DECLARE_METATYPE(FailFrom)
Q_DECLARE_METATYPE(FaultyVfs::Call)

class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void nothingPrintsWhileNothingIsRecorded_data();
    void nothingPrintsWhileNothingIsRecorded();
    void aStoreAnotherProgramHoldsIsWaitedFor();
    void aDamagedStoreIsMadeGoodFromThePrintServer();

private:
    bool waitUntil(const std::function<bool()> &done, int timeoutMs = 30000);
    void makeManager(JobStore &store);
    int requestsTo(const QByteArray &path) const;
    QStringList titlesSinceStart();
    bool setAsideFiles() const;

    // Declared so that users come after what they use: members are destroyed in reverse, the
    // manager before the store, and the store before the directory holding its file.
    std::unique_ptr<CupsFixture> _cups;
    std::unique_ptr<LocalService> _service;
    QNetworkAccessManager _network;
    std::unique_ptr<ApiService> _api;
    // Owned by _print, which takes it in init(). The pointer is good until _print is reset or
    // replaced.
    WatchedBackend *_backend = nullptr;
    std::unique_ptr<PrintService> _print;
    std::unique_ptr<QTemporaryDir> _data;
    std::unique_ptr<JobStore> _store;
    std::unique_ptr<JobManager> _manager;
    // How many jobs the queue had listed when the test began. The print server lives through the
    // whole run, so its history grows from test to test.
    qsizetype _titlesBefore = 0;
};

void TestRecording::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY(_cups->addQueue("rec", "Shop printer"));
    QVERIFY(_cups->setDefault("rec"));
}

// Service, backend and data directory are new for each test, so request counts and store files
// start from nothing. What carries over is the CUPS server, hence the count taken at the end.
void TestRecording::init()
{
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"a@b.c", "pw", kShop, "Shop", "key"});
    _api = std::make_unique<ApiService>(_network, "key", kShop, "Shop", _service->baseUrl());
    _backend = new WatchedBackend;
    _print = std::make_unique<PrintService>(std::unique_ptr<PrinterBackend>(_backend));
    _data = std::make_unique<QTemporaryDir>();
    QVERIFY(_data->isValid());
    _titlesBefore = _cups->jobTitles("rec").size();
}

void TestRecording::cleanup()
{
    // Faults are set through static calls and would outlive a failed test. Clearing them first
    // also lets store work still under way come to an end while the manager stops.
    FaultyVfs::clear();
    if (_manager) {
        _manager->stop();
        // After stop() a poll may still be running, and it uses the store and the print service.
        // They may go only once it has ended, the manager before both. There is no manager if the
        // test failed before makeManager().
        QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    }
    _manager.reset();
    _store.reset();
    _print.reset();
}

// Waits in steps of 20 ms with the event loop running, so timers, network replies and coroutines
// go on meanwhile. The condition is asked once more at the end, so it must give the same answer
// when asked twice.
bool TestRecording::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    return done();
}

// Short times let a test see several rounds within a second. The manager works on the caller's
// store by reference, so the store must outlive it. It need not be open yet.
void TestRecording::makeManager(JobStore &store)
{
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(100));
    _manager->spoolWatch().setTiming(std::chrono::milliseconds(100), SpoolWatch::kLongWait);
    _manager->setBusyNoticeAfter(std::chrono::milliseconds(500));
    _manager->setJobStore(store);
}

int TestRecording::requestsTo(const QByteArray &path) const
{
    int count = 0;
    for (const local::RecordedRequest &request : _service->requests())
        count += request.path() == path ? 1 : 0;
    return count;
}

QStringList TestRecording::titlesSinceStart()
{
    // With 3 titles before the test and 5 now, the last 2 are returned. This needs the fixture to
    // list older jobs first. Sorting makes comparisons independent of the order in which CUPS
    // lists the copies.
    QStringList titles = _cups->jobTitles("rec").mid(_titlesBefore);
    titles.sort();
    return titles;
}

bool TestRecording::setAsideFiles() const
{
    return !QDir(_data->path()).entryList({"*damaged*"}, QDir::Files).isEmpty();
}

void TestRecording::nothingPrintsWhileNothingIsRecorded_data()
{
    // An empty reason means that the wording is left open. The test then asks only for some text,
    // the same in the signal and in recordingProblem().
    QTest::addColumn<FaultyVfs::Call>("call");
    QTest::addColumn<int>("code");
    QTest::addColumn<FailFrom>("from");
    QTest::addColumn<QString>("reason");

    const QString full = QStringLiteral("the disk is full");
    using C = FaultyVfs::Call;
    QTest::newRow("disk full before the job is recorded") << C::Write << SQLITE_FULL << FailFrom::Arrival << full;
    QTest::newRow("disk full once the first copy went out")
        << C::Write << SQLITE_FULL << FailFrom::AfterFirstCopy << full;
    QTest::newRow("syncs fail before the job is recorded")
        << C::Sync << SQLITE_IOERR_FSYNC << FailFrom::Arrival << QString();
    QTest::newRow("syncs fail once the first copy went out")
        << C::Sync << SQLITE_IOERR_FSYNC << FailFrom::AfterFirstCopy << QString();
    QTest::newRow("another program holds the lock once the first copy went out")
        << C::Lock << SQLITE_BUSY << FailFrom::AfterFirstCopy << QString();
}

void TestRecording::nothingPrintsWhileNothingIsRecorded()
{
    QFETCH(FaultyVfs::Call, call);
    QFETCH(int, code);
    QFETCH(FailFrom, from);
    QFETCH(QString, reason);

    _store = std::make_unique<JobStore>(_data->filePath("job-store.sqlite3"));
    // Set before open(), so that the store's file goes through the layer that can fail. The faults
    // start later: the store opens without trouble and breaks off in use.
    _store->setVfs(FaultyVfs::name());
    QVERIFY(QCoro::waitFor(_store->open(kShop)).failure.ok());
    makeManager(*_store);
    QSignalSpy stopped(_manager.get(), &JobManager::recordingStopped);
    QSignalSpy resumed(_manager.get(), &JobManager::recordingResumed);
    if (from == FailFrom::Arrival)
        FaultyVfs::fail(call, code);
    else
        _backend->afterPrint = [call, code](const QString &title) {
            // Compared with the whole title. A match on the beginning would fire again for "Job_91
            // - Copy 2" after the fault is cleared, and the store would fail a second time.
            if (title == QLatin1String("Job_91"))
                FaultyVfs::fail(call, code);
        };
    _service->queueJob(kShop, QueuedJob{91, "a.pdf", makePdf(1), 3, "bw", "1", {}});
    _manager->start();

    QVERIFY(waitUntil([&] { return stopped.count() == 1; }));
    QVERIFY(!_manager->recordingProblem().isEmpty());
    if (!reason.isEmpty())
        QCOMPARE(stopped.first().first().toString(), reason);
    QCOMPARE(stopped.first().first().toString(), _manager->recordingProblem());
    // Polls go on failing to write; none fetches a job, no further copy goes out, no report.
    const int fetches = requestsTo(kJobsPath);
    // Eight times the manager's 100 ms interval, so several rounds meet the fault. The fetch count
    // is compared with the one just taken, since in the later cases the job was fetched before the
    // store failed.
    QTest::qWait(800);
    QCOMPARE(requestsTo(kJobsPath), fetches);
    QCOMPARE(requestsTo(kReportPath), 0);
    QVERIFY(_cups->waitForJobs("rec"));
    // A fault on arrival leaves the queue empty. A fault after the first copy leaves that copy
    // alone, with copies 2 and 3 held back.
    QCOMPARE(titlesSinceStart(), from == FailFrom::Arrival ? QStringList() : QStringList{"Job_91"});
    QCOMPARE(_manager->totalJobsToday(), 0);
    QCOMPARE(stopped.count(), 1);

    // Nothing else is done to the manager: it has to notice by itself that writes work again.
    FaultyVfs::clear();
    QVERIFY(waitUntil([this] { return _service->completedJobs().contains(91); }));
    QVERIFY(_cups->waitForJobs("rec"));
    QTest::qWait(500); // time for a wrong second print to show
    // Three titles in every case. Where the first copy was out before the fault, it must be taken
    // as printed although the store failed right after it.
    QCOMPARE(titlesSinceStart(), (QStringList{"Job_91", "Job_91 - Copy 2", "Job_91 - Copy 3"}));
    QCOMPARE(requestsTo(kReportPath), 1);
    QCOMPARE(resumed.count(), 1);
    QCOMPARE(stopped.count(), 1);
    QVERIFY(_manager->recordingProblem().isEmpty());
    // A failed write is not damage: the same file must still be in use.
    QVERIFY(!setAsideFiles());
    // The row agrees with what printed.
    QVERIFY(waitUntil([this] {
        // Asked repeatedly, as the report may reach the service before the row is final. The price
        // covers all three copies, 3 * 200 = 600 paise, even if the first went out before the
        // fault.
        const std::optional<JobRecord> row = QCoro::waitFor(_store->job(kShop, 91));
        return row && row->outcome == JobRecord::Outcome::Printed && row->pricePaise == 3 * 200;
    }));
}

void TestRecording::aStoreAnotherProgramHoldsIsWaitedFor()
{
    const QString path = _data->filePath("job-store.sqlite3");
    {
        // Made and closed first, so that the later open meets a complete store whose one trouble
        // is the lock.
        JobStore made(path);
        QVERIFY(QCoro::waitFor(made.open(kShop)).failure.ok());
    }
    // Another program (a backup, a scan) holds the file's write lock while the agent starts.
    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once. A plain BEGIN would take none until its first read or
    // write.
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    _store = std::make_unique<JobStore>(path);
    const JobStore::Opened opened = QCoro::waitFor(_store->open(kShop));
    // Busy must be told apart from damaged: the file is whole and may not be set aside. The
    // manager is then given a store that is still closed.
    QCOMPARE(opened.failure.fault, JobStore::Fault::Busy);
    QVERIFY(!_store->isOpen());
    makeManager(*_store);
    QSignalSpy stopped(_manager.get(), &JobManager::recordingStopped);
    QSignalSpy resumed(_manager.get(), &JobManager::recordingResumed);
    _service->queueJob(kShop, QueuedJob{92, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _manager->start();
    // Told once it lasts, and nothing is fetched meanwhile.
    QVERIFY(waitUntil([&] { return stopped.count() == 1; }));
    QCOMPARE(requestsTo(kJobsPath), 0);

    // The test does not call open() again. Job 92 can complete only if the manager opens the store
    // itself once the lock is gone.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    QVERIFY(waitUntil([this] { return _service->completedJobs().contains(92); }));
    QVERIFY(_cups->waitForJobs("rec"));
    QTest::qWait(300);
    QCOMPARE(titlesSinceStart(), QStringList{"Job_92"});
    QCOMPARE(resumed.count(), 1);
    QVERIFY(!setAsideFiles());
}

void TestRecording::aDamagedStoreIsMadeGoodFromThePrintServer()
{
    const QString path = _data->filePath("job-store.sqlite3");
    // Job 93 prints, but the service refuses its report; then the agent ends.
    _service->setOverride(kReportPath, local::ScriptedResponse{500, "{\"status\":\"error\"}"});
    _store = std::make_unique<JobStore>(path);
    QVERIFY(QCoro::waitFor(_store->open(kShop)).failure.ok());
    makeManager(*_store);
    _service->queueJob(kShop, QueuedJob{93, "a.pdf", makePdf(1), 2, "bw", "1", {}});
    _manager->start();
    // The job counts as done once printed, although its report was refused. The service therefore
    // still has it as open and will offer it again.
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }));
    QVERIFY(_cups->waitForJobs("rec"));
    _manager->stop();
    QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    // The store must be closed before its file is overwritten, and the manager refers to the
    // store, so the manager goes first.
    _manager.reset();
    _store.reset();

    // A power cut leaves the file's header unreadable.
    {
        // ReadWrite keeps the rest of the file. WriteOnly would truncate it, leaving 100 bytes
        // instead of a database with a spoilt header.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.write(QByteArray(100, '\x5a')) == 100);
    }
    _service->setOverride(kReportPath, std::nullopt);
    _service->queueJob(kShop, QueuedJob{94, "b.pdf", makePdf(1), 1, "bw", "1", {}});
    _store = std::make_unique<JobStore>(path);
    const JobStore::Opened opened = QCoro::waitFor(_store->open(kShop));
    QVERIFY(opened.failure.ok());
    // Opening succeeds with a new store, and the old file is kept under another name. The valid
    // time in lostRecordSince() marks that earlier jobs may be missing from the record.
    QVERIFY(!opened.setAsideAs.isEmpty());
    QVERIFY(_store->lostRecordSince().isValid());
    makeManager(*_store);
    // The first look for job 93's queues finds no printer list: the job waits rather than go out unlooked-for.
    _backend->failListings = 1;
    _manager->start();
    // Both jobs must complete although the first listing fails, so the look for job 93 has to be
    // repeated.
    QVERIFY(
        waitUntil([this] { return _service->completedJobs().contains(93) && _service->completedJobs().contains(94); }));
    QVERIFY(_cups->waitForJobs("rec"));
    QTest::qWait(500); // time for a wrong second print to show
    // The print server had job 93's copies in its history: reported, not printed again. Job 94 it never saw.
    QCOMPARE(titlesSinceStart(), (QStringList{"Job_93", "Job_93 - Copy 2", "Job_94"}));
    // The new store began without job 93, so this row can come only from what was found out after
    // the damage.
    QVERIFY(waitUntil([this] {
        const std::optional<JobRecord> row = QCoro::waitFor(_store->job(kShop, 93));
        return row && row->outcome == JobRecord::Outcome::Printed;
    }));
}

QTEST_MAIN(TestRecording)
#include "test_recording.moc"
