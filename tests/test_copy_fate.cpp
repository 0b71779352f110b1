// Each copy the agent spools is printed once, and the shop hears of one that did not print, whatever point the agent
// ended at and whatever the spooler did meanwhile. The spooler is a stand-in that follows Windows' documented rules,
// which Wine's spooler does not show (its SetJob ignores commands, its EnumJobs is a stub): a printed job leaves the
// queue unless it is retained, a deleted job leaves it, a retained printed job stays with its status bits, and GetJob
// or SetJob on a job the queue no longer lists fails with ERROR_INVALID_PARAMETER (here: Gone, and done).
#include "local_service.h"
#include "platform/print_plan.h"
#include "platform/printer_status.h"
#include "services/api_service.h"
#include "services/copy_fate.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "services/spool_watch.h"
#include "support/sample_documents.h"
#include "support/scripted_printer.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace zelmora;
using local::LocalService;

Q_DECLARE_METATYPE(zelmora::PrinterStatus)
Q_DECLARE_METATYPE(zelmora::SpoolerJob)
using local::QueuedJob;

namespace {

const QString kShop = QStringLiteral("shop-fate");

class StandInSpooler : public PrinterBackend
{
public:
    struct Job
    {
        QString title;
        quint32 status = spoolerjob::kSpooling;
        bool retained = false;
    };

    bool honoursRetain = true;
    std::map<qint64, Job> queue;
    QMap<QString, int> printed; // by title
    qint64 nextId = 100;
    std::function<void(const QString &title)> onPrint; // as each print request arrives
    // The queue cannot be listed (Wine's EnumJobs is a stub; a print server may refuse): a look-up by title fails.
    bool listingRefused = false;
    int listings = 0;

    // StartDoc, and the retain the backend asks for at once.
    qint64 startDoc(const QString &title)
    {
        const qint64 id = nextId++;
        queue[id] = Job{title, spoolerjob::kSpooling, honoursRetain};
        return id;
    }
    void endDoc(qint64 id) { queue[id].status &= ~spoolerjob::kSpooling; }
    // The printer takes every whole job; a printed job leaves the queue unless retained.
    void printWhole()
    {
        for (auto job = queue.begin(); job != queue.end();) {
            if (!(job->second.status & (spoolerjob::kSpooling | spoolerjob::kPrinted))) {
                ++printed[job->second.title];
                job->second.status |= spoolerjob::kPrinted | spoolerjob::kComplete;
                if (job->second.retained)
                    job->second.status |= spoolerjob::kRetained;
            }
            if ((job->second.status & spoolerjob::kPrinted) && !job->second.retained)
                job = queue.erase(job);
            else
                ++job;
        }
    }
    int retainedLeft() const
    {
        int left = 0;
        for (const auto &[id, job] : queue)
            left += job.retained ? 1 : 0;
        return left;
    }

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall>) override
    {
        PrinterRecord laser;
        laser.id = laser.displayName = QStringLiteral("Laser");
        laser.isDefault = true;
        co_return PrinterList{{laser}, {}};
    }
    QCoro::Task<PrintOutcome> print(PrinterRecord, QString documentName, DocumentSource document, PageFormat format,
                                    PrintSettings, std::shared_ptr<PrinterCall> call) override
    {
        if (document(format).isEmpty())
            co_return PrintOutcome{false, QStringLiteral("empty")};
        if (onPrint)
            onPrint(documentName);
        const qint64 id = startDoc(documentName);
        call->setSpoolerJobId(id, queue[id].retained);
        endDoc(id);
        printWhole(); // the printer is ready now
        co_return PrintOutcome{true, {}, id, honoursRetain};
    }
    QCoro::Task<SpoolerAnswer> cancelJob(PrinterRecord, qint64 id, std::shared_ptr<PrinterCall>) override
    {
        queue.erase(id); // a deleted job leaves the queue; one it no longer lists has nothing to cancel
        co_return SpoolerAnswer{true, {}};
    }
    QCoro::Task<SpoolerAnswer> releaseJob(PrinterRecord, qint64 id, std::shared_ptr<PrinterCall>) override
    {
        if (const auto job = queue.find(id); job != queue.end()) {
            job->second.retained = false;
            job->second.status &= ~spoolerjob::kRetained;
            printWhole();
        }
        co_return SpoolerAnswer{true, {}};
    }
    QCoro::Task<SpoolerJobs> findJobs(PrinterRecord, QStringList titles, QDateTime,
                                      std::shared_ptr<PrinterCall>) override
    {
        ++listings;
        if (listingRefused)
            co_return SpoolerJobs{false, {}, QStringLiteral("the queue could not be listed")};
        SpoolerJobs found{true, {}, {}};
        for (const auto &[id, job] : queue)
            if (titles.contains(job.title))
                found.jobs.push_back(listed(id, job));
        co_return found;
    }
    QCoro::Task<SpoolerJobs> jobStates(PrinterRecord, QList<qint64> ids, std::shared_ptr<PrinterCall>) override
    {
        SpoolerJobs states{true, {}, {}};
        for (const qint64 id : ids) {
            const auto job = queue.find(id);
            if (job == queue.end()) {
                SpoolerJob gone;
                gone.id = id;
                states.jobs.push_back(gone);
            } else {
                states.jobs.push_back(listed(id, job->second));
            }
        }
        co_return states;
    }

private:
    static SpoolerJob listed(qint64 id, const Job &job)
    {
        const SpoolerJobState state = spoolerJobState(job.status, {});
        SpoolerJob spooled;
        spooled.id = id;
        spooled.title = job.title;
        spooled.state = state.state;
        spooled.whole = state.whole;
        spooled.reason = state.reason;
        return spooled;
    }
};

enum class KillPoint
{
    AfterStartDoc,     // the spooler named the job; the document is not whole
    BetweenPages,      // part of it is there
    AfterEndDoc,       // whole in the queue, before the journal heard of it
    AfterJournalWrite, // whole, and the journal has it as taken
};

enum class Meanwhile
{
    PrintedRetained,      // the printer printed what it could; the spooler kept the job
    PrintedRetainRefused, // the spooler refused to retain: a printed job left the queue
    DeletedByOperator,    // someone deleted the job from the queue
    DeletedRetainRefused, // deleted, on a spooler that refused to retain
    CallFailedButPrinted, // the print call failed (its job to cancel), yet the spooler printed it
};

} // namespace

Q_DECLARE_METATYPE(KillPoint)
Q_DECLARE_METATYPE(Meanwhile)
Q_DECLARE_METATYPE(JobRecord::Outcome)

class TestCopyFate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void restartAfterAnEnd_data();
    void restartAfterAnEnd();
    void quitStopsBetweenCopies();
    void triedCopyIsFoundByItsTitle();
    void followedCopy_data();
    void followedCopy();
    void longWait_data();
    void longWait();

private:
    bool waitUntil(const std::function<bool()> &done, int timeoutMs = 20000);

    std::unique_ptr<LocalService> _service;
    QNetworkAccessManager _network;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<PrintService> _print;
    std::unique_ptr<JobStore> _store; // outlives the manager that writes to it
    std::unique_ptr<JobManager> _manager;
    std::unique_ptr<QTemporaryDir> _data;
};

void TestCopyFate::init()
{
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"a@b.c", "pw", kShop, "Shop", "key"});
    _api = std::make_unique<ApiService>(_network, "key", kShop, "Shop", _service->baseUrl());
    _data = std::make_unique<QTemporaryDir>();
    QVERIFY(_data->isValid());
}

void TestCopyFate::cleanup()
{
    if (_manager) {
        _manager->stop();
        QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    }
    _manager.reset();
    _store.reset();
    _print.reset();
}

bool TestCopyFate::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    return done();
}

void TestCopyFate::restartAfterAnEnd_data()
{
    QTest::addColumn<KillPoint>("killPoint");
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::addColumn<int>("printed");
    QTest::addColumn<bool>("notice");
    QTest::addColumn<JobRecord::Outcome>("outcome");

    using K = KillPoint;
    using O = JobRecord::Outcome;
    using M = Meanwhile;
    // A document never whole never prints: whatever happened to it, it is cancelled (if still there) and sent again.
    for (const K point : {K::AfterStartDoc, K::BetweenPages}) {
        const char *at = point == K::AfterStartDoc ? "after StartDoc" : "between pages";
        QTest::addRow("%s, printer ran, retained", at) << point << M::PrintedRetained << 1 << false << O::Printed;
        QTest::addRow("%s, printer ran, retain refused", at)
            << point << M::PrintedRetainRefused << 1 << false << O::Printed;
        QTest::addRow("%s, deleted by the operator", at) << point << M::DeletedByOperator << 1 << false << O::Printed;
        // Not listed, on a spooler that drops printed jobs: it may have printed; not sent twice, and the shop is told.
        QTest::addRow("%s, deleted, retain refused", at)
            << point << M::DeletedRetainRefused << 0 << true << O::NotPrinted;
    }
    QTest::newRow("after EndDoc, printed and retained")
        << K::AfterEndDoc << M::PrintedRetained << 1 << false << O::Printed;
    // The spooler no longer says whether it printed: not sent again, and the shop is asked to look.
    QTest::newRow("after EndDoc, printed, retain refused")
        << K::AfterEndDoc << M::PrintedRetainRefused << 1 << true << O::NotPrinted;
    QTest::newRow("after EndDoc, deleted by the operator")
        << K::AfterEndDoc << M::DeletedByOperator << 1 << false << O::Printed;
    QTest::newRow("after EndDoc, deleted, retain refused")
        << K::AfterEndDoc << M::DeletedRetainRefused << 0 << true << O::NotPrinted;
    QTest::newRow("after EndDoc, call failed but printed")
        << K::AfterEndDoc << M::CallFailedButPrinted << 1 << false << O::Printed;
    QTest::newRow("after the journal write, printed and retained")
        << K::AfterJournalWrite << M::PrintedRetained << 1 << false << O::Printed;
    QTest::newRow("after the journal write, printed, retain refused")
        << K::AfterJournalWrite << M::PrintedRetainRefused << 1 << false << O::Printed;
    // Taken and reported already: a retained copy the queue no longer lists did not print, and the shop is told.
    QTest::newRow("after the journal write, deleted by the operator")
        << K::AfterJournalWrite << M::DeletedByOperator << 0 << true << O::NotPrinted;
    // Taken whole, then gone from a queue that lets printed jobs go at once, with no error seen: it printed, as a
    // queue that keeps no printed jobs shows a print.
    QTest::newRow("after the journal write, gone, retain refused")
        << K::AfterJournalWrite << M::DeletedRetainRefused << 0 << false << O::Printed;
}

void TestCopyFate::restartAfterAnEnd()
{
    QFETCH(KillPoint, killPoint);
    QFETCH(Meanwhile, meanwhile);
    QFETCH(int, printed);
    QFETCH(bool, notice);
    QFETCH(JobRecord::Outcome, outcome);

    constexpr qint64 kJob = 31;
    const QString title = QStringLiteral("Job_31");
    auto *spooler = new StandInSpooler;
    _print = std::make_unique<PrintService>(std::unique_ptr<PrinterBackend>(spooler));
    spooler->honoursRetain =
        meanwhile != Meanwhile::PrintedRetainRefused && meanwhile != Meanwhile::DeletedRetainRefused;

    // What the ended run left: its job store and the spooler's queue.
    _store = std::make_unique<JobStore>(_data->filePath(QStringLiteral("job-store.sqlite3")));
    JobStore &journal = *_store;
    QVERIFY(QCoro::waitFor(journal.open(kShop)).failure.ok());
    JobStore::Entry entry;
    entry.shopId = kShop;
    entry.jobId = kJob;
    entry.printerId = entry.printerName = QStringLiteral("Laser");
    entry.copies = 1;
    entry.started = QDateTime::currentDateTimeUtc().addSecs(-30);
    const qint64 made = spooler->startDoc(title);
    entry.copyStates.insert(1, CopyState{1, CopyStage::Named, made, spooler->honoursRetain});
    if (killPoint == KillPoint::BetweenPages)
        spooler->queue[made].status |= spoolerjob::kPrinting; // the printer started on what has come
    if (killPoint == KillPoint::AfterEndDoc || killPoint == KillPoint::AfterJournalWrite)
        spooler->endDoc(made);
    if (killPoint == KillPoint::AfterJournalWrite) {
        entry.copyStates[1].stage = CopyStage::Taken;
        entry.state = JobStore::State::Spooled;
    }
    if (meanwhile == Meanwhile::CallFailedButPrinted)
        entry.copyStates[1].stage = CopyStage::ToCancel;
    const bool deleted = meanwhile == Meanwhile::DeletedByOperator || meanwhile == Meanwhile::DeletedRetainRefused;
    if (deleted)
        spooler->queue.erase(made);
    else
        spooler->printWhole(); // prints only a whole document
    QVERIFY(QCoro::waitFor(journal.commit(JobStore::Step::of(entry))).ok());
    QCOMPARE(spooler->printed.value(title), killPoint >= KillPoint::AfterEndDoc && !deleted ? 1 : 0);

    // The agent starts again, and the service offers the job again (it was never reported, or is reported again).
    QVERIFY(QCoro::waitFor(journal.open(kShop)).failure.ok());
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(100));
    _manager->spoolWatch().setTiming(std::chrono::milliseconds(50), std::chrono::minutes(10));
    QSignalSpy notices(&_manager->spoolWatch(), &SpoolWatch::notPrinted);
    _manager->setJobStore(journal);
    _service->queueJob(kShop, QueuedJob{kJob, "a.jpg", makeJpeg(60, 40), 1, "color", "1", {}});
    _manager->start();

    QVERIFY(waitUntil([this] { return _service->completedJobs().contains(31); }));
    // Followed to its end and let go: nothing stays in the queue for the agent.
    QVERIFY(waitUntil([&] { return _manager->spoolWatch().watching() == 0 && spooler->retainedLeft() == 0; }));
    QTest::qWait(300); // time for a wrong second print or a late notice to show
    QCOMPARE(spooler->printed.value(title), printed);
    QCOMPARE(notices.count(), notice ? 1 : 0);
    const std::optional<JobStore::Entry> after = journal.find(kShop, kJob);
    QVERIFY(after && after->state != JobStore::State::Sending);
    for (const CopyState &copy : after->copyStates)
        QVERIFY(copy.stage == CopyStage::Printed || copy.stage == CopyStage::NotPrinted);
    // The counter says what the spooler said: printed and priced, or not printed.
    const std::optional<JobRecord> record = QCoro::waitFor(journal.job(kShop, kJob));
    QVERIFY(record);
    QCOMPARE(record->outcome, outcome);
}

// Asked to quit while a job's copies go out, the agent finishes the copy in hand and sends no other; the next start
// sends the rest, and none twice.
void TestCopyFate::quitStopsBetweenCopies()
{
    auto *spooler = new StandInSpooler;
    _print = std::make_unique<PrintService>(std::unique_ptr<PrinterBackend>(spooler));
    _store = std::make_unique<JobStore>(_data->filePath(QStringLiteral("job-store.sqlite3")));
    JobStore &journal = *_store;
    QVERIFY(QCoro::waitFor(journal.open(kShop)).failure.ok());
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(100));
    _manager->setJobStore(journal);
    spooler->onPrint = [this](const QString &title) {
        if (title == QLatin1String("Job_32"))
            _manager->stopBetweenCopies();
    };
    _service->queueJob(kShop, QueuedJob{32, "a.jpg", makeJpeg(60, 40), 3, "color", "1", {}});
    _manager->start();
    QVERIFY(waitUntil([&] {
        const std::optional<JobStore::Entry> entry = journal.find(kShop, 32);
        return entry && entry->copyStates.value(1).stage == CopyStage::Taken && !_manager->isPolling();
    }));
    QTest::qWait(300); // time for a wrong further copy to show
    QCOMPARE(spooler->printed.keys(), QStringList{"Job_32"});
    QVERIFY(_service->completedJobs().isEmpty());
    QCOMPARE(journal.find(kShop, 32)->copyStates.keys(), QList<qint64>{1});

    // The next start, on a spooler that cannot list its queue: the copies never tried are not in it, and go out
    // without a look-up.
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(100));
    spooler->onPrint = nullptr;
    spooler->listingRefused = true;
    QVERIFY(QCoro::waitFor(journal.open(kShop)).failure.ok());
    _manager->setJobStore(journal);
    _manager->start();
    QVERIFY(waitUntil([this] { return _service->completedJobs().contains(32); }));
    QTest::qWait(300);
    QCOMPARE(spooler->printed, (QMap<QString, int>{{"Job_32", 1}, {"Job_32 - Copy 2", 1}, {"Job_32 - Copy 3", 1}}));
    QCOMPARE(spooler->listings, 0);
}

// Ended after the spooler took a copy's job but before its id reached the journal: the copy was tried, so the queue is
// searched for its title; found, it is not sent again. While the queue cannot be listed, the job waits rather than
// risk a second copy.
void TestCopyFate::triedCopyIsFoundByItsTitle()
{
    auto *spooler = new StandInSpooler;
    _print = std::make_unique<PrintService>(std::unique_ptr<PrinterBackend>(spooler));
    _store = std::make_unique<JobStore>(_data->filePath(QStringLiteral("job-store.sqlite3")));
    JobStore &journal = *_store;
    QVERIFY(QCoro::waitFor(journal.open(kShop)).failure.ok());
    JobStore::Entry entry;
    entry.shopId = kShop;
    entry.jobId = 33;
    entry.printerId = entry.printerName = QStringLiteral("Laser");
    entry.copies = 2;
    entry.started = QDateTime::currentDateTimeUtc().addSecs(-30);
    entry.copyStates.insert(1, CopyState{1, CopyStage::Tried, 0, false});
    spooler->endDoc(spooler->startDoc(QStringLiteral("Job_33")));
    spooler->printWhole();
    QVERIFY(QCoro::waitFor(journal.commit(JobStore::Step::of(entry))).ok());

    spooler->listingRefused = true;
    QVERIFY(QCoro::waitFor(journal.open(kShop)).failure.ok());
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(100));
    _manager->setJobStore(journal);
    _service->queueJob(kShop, QueuedJob{33, "a.jpg", makeJpeg(60, 40), 2, "color", "1", {}});
    _manager->start();
    QVERIFY(waitUntil([&] { return spooler->listings >= 2; }));
    QVERIFY(_service->completedJobs().isEmpty());
    QCOMPARE(spooler->printed, (QMap<QString, int>{{"Job_33", 1}}));

    spooler->listingRefused = false;
    QVERIFY(waitUntil([this] { return _service->completedJobs().contains(33); }));
    QTest::qWait(300);
    QCOMPARE(spooler->printed, (QMap<QString, int>{{"Job_33", 1}, {"Job_33 - Copy 2", 1}}));
}

namespace {

SpoolerJob copyIn(SpoolerJob::State state, PrinterStatus says = {})
{
    SpoolerJob job;
    job.state = state;
    job.printerSays = says;
    return job;
}

} // namespace

void TestCopyFate::followedCopy_data()
{
    QTest::addColumn<SpoolerJob>("copy");
    QTest::addColumn<bool>("printerUnreachable");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("printed");
    QTest::addColumn<bool>("waiting");

    using State = SpoolerJob::State;
    const PrinterStatus offline = spoolerJobPrinterStatus(spoolerjob::kOffline, {});
    QTest::newRow("waiting") << copyIn(State::Waiting) << false << false << false << true;
    QTest::newRow("printing") << copyIn(State::Printing) << false << false << false << false;
    // The server retries a printer it cannot reach with the copy printing: nothing comes out.
    QTest::newRow("printing, printer unreachable") << copyIn(State::Printing) << true << false << false << true;
    QTest::newRow("printing, the copy says offline")
        << copyIn(State::Printing, offline) << false << false << false << true;
    QTest::newRow("printed, printer unreachable") << copyIn(State::Printed) << true << true << true << false;
    QTest::newRow("gone from a queue that drops printed jobs") << copyIn(State::Gone) << true << true << true << false;
}

void TestCopyFate::followedCopy()
{
    QFETCH(SpoolerJob, copy);
    QFETCH(bool, printerUnreachable);
    QFETCH(bool, ended);
    QFETCH(bool, printed);
    QFETCH(bool, waiting);

    const copyfate::Watch fate = copyfate::watch(copy, false, false, printerUnreachable);
    QCOMPARE(fate.ended, ended);
    QCOMPARE(fate.printed, printed);
    QCOMPARE(fate.waiting, waiting);
}

void TestCopyFate::longWait_data()
{
    QTest::addColumn<PrinterStatus>("printer");
    QTest::addColumn<SpoolerJob>("copy");
    QTest::addColumn<bool>("told");

    using State = SpoolerJob::State;
    const PrinterStatus ready = cupsPrinterStatus(3, {}, {});
    const QString noPrinter = QStringLiteral("The printer may not exist or is unavailable at this time.");
    QTest::newRow("held in the queue of a ready printer") << ready << copyIn(State::Waiting) << true;
    QTest::newRow("printing on a ready printer") << ready << copyIn(State::Printing) << false;
    // The printer's own notice says why: the shop is not told twice.
    QTest::newRow("paper out, said as a warning")
        << cupsPrinterStatus(4, {"media-empty-warning", "media-needed-warning"}, {}) << copyIn(State::Waiting) << false;
    // One the print server cannot reach counts as waiting, printing or not.
    QTest::newRow("printing on a printer that cannot be reached")
        << cupsPrinterStatus(4, {"connecting-to-device"}, noPrinter) << copyIn(State::Printing) << true;
    QTest::newRow("waiting on a printer that is offline")
        << cupsPrinterStatus(3, {"offline-report"}, {}) << copyIn(State::Waiting) << true;
    QTest::newRow("the copy says paper out")
        << spoolerPrinterStatus(0, 0) << copyIn(State::Waiting, spoolerJobPrinterStatus(spoolerjob::kPaperOut, {}))
        << false;
    QTest::newRow("the copy says offline")
        << spoolerPrinterStatus(0, 0)
        << copyIn(State::Printing, spoolerJobPrinterStatus(spoolerjob::kOffline | spoolerjob::kPrinting, {})) << true;
    QTest::newRow("a stopped queue") << cupsPrinterStatus(5, {}, {}) << copyIn(State::Waiting) << false;
    QTest::newRow("a printer that cannot be asked") << PrinterStatus{} << copyIn(State::Waiting) << false;
}

// A copy that waits long in a queue is told once, unless its printer says why it does not move.
void TestCopyFate::longWait()
{
    QFETCH(PrinterStatus, printer);
    QFETCH(SpoolerJob, copy);
    QFETCH(bool, told);

    ScriptedPrinter queue;
    queue.says = printer;
    queue.otherwise = copy;
    SpoolWatch watch(queue, std::chrono::milliseconds(20), std::chrono::milliseconds(100));
    QSignalSpy waited(&watch, &SpoolWatch::waitedLong);
    watch.watch(kShop, 5, PrinterRecord{}, {300});
    QTest::qWait(600);
    QCOMPARE(waited.size(), told ? 1 : 0);
    if (told)
        QCOMPARE(waited.first().first().toLongLong(), 5);
    QCOMPARE(watch.watching(), 1);
}

QTEST_MAIN(TestCopyFate)
#include "test_copy_fate.moc"
