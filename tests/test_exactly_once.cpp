// The whole agent in a process of its own, killed (SIGKILL, as a crash or a power cut ends it) at the moments that
// matter and started again: each job is printed exactly once, each copy once, and reported.
#include "local_service.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/job_store.h"
#include "services/sign_in_store.h"
#include "support/cups_fixture.h"
#include "support/sample_documents.h"

#include <QCoro/QCoroTask>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace zelmora;
using local::LocalService;
using local::QueuedJob;

namespace {

const QString kShop = QStringLiteral("shop-once");
const QString kQueue = QStringLiteral("once");
const QString kColourQueue = QStringLiteral("once_colour");
const QByteArray kReportPath = "/api/job-complete.php";

} // namespace

class TestExactlyOnce : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void killedAgentPrintsEachCopyOnce_data();
    void killedAgentPrintsEachCopyOnce();
    void killedJobIsLookedUpOnThePrinterItWentTo();
    void killedBetweenAnyTwoSteps_data();
    void killedBetweenAnyTwoSteps();

private:
    void startAgent(const QStringList &extra = {});
    int reportsFor(qint64 jobId) const;
    // The job's row in the counter, as the agent's store on the disk has it.
    std::optional<JobRecord> historyOf(qint64 jobId) const;
    // Each copy of the job printed once on the default queue, the job reported once, and its row printed and priced.
    void checkPrintedOnce(qint64 jobId, qint64 copies);

    std::unique_ptr<CupsFixture> _cups;
    QTemporaryDir _config;
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<LocalService> _service;
    std::unique_ptr<KeychainSecretStore> _keyring;
    std::unique_ptr<QProcess> _agent;
    int _titlesBefore = 0;
    int _colourTitlesBefore = 0;
};

void TestExactlyOnce::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY2(_cups->addQueue(kQueue, "Shop printer"), qPrintable(_cups->error()));
    QVERIFY2(_cups->setDefault(kQueue), qPrintable(_cups->error()));
    QVERIFY2(_cups->addQueue(kColourQueue, "Colour printer"), qPrintable(_cups->error()));
    // The agent process finds its sign-in where this process saves it: the same keyring, the same settings (whose
    // folder Qt reads once per process, so it stays the same for every row).
    QVERIFY(_config.isValid());
    qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelmora Agent"));
    _keyring = std::make_unique<KeychainSecretStore>();
}

void TestExactlyOnce::cleanupTestCase()
{
    if (_keyring)
        QCoro::waitFor(_keyring->remove("api_key"));
}

void TestExactlyOnce::init()
{
    // Each row its own data folder, so its journal starts empty.
    _home = std::make_unique<QTemporaryDir>();
    QVERIFY(_home->isValid());
    qputenv("XDG_DATA_HOME", _home->filePath("data").toUtf8());
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"owner@once.test", "pw", kShop, "Once Prints", "key-once"});
    Preferences preferences;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, *_keyring).save(kShop, "Once Prints", "key-once")), QString());
    _titlesBefore = int(_cups->jobTitles(kQueue).size());
    _colourTitlesBefore = int(_cups->jobTitles(kColourQueue).size());
}

void TestExactlyOnce::cleanup()
{
    if (_agent) {
        _agent->kill();
        _agent->waitForFinished(10000);
    }
    _agent.reset();
    _service.reset();
    _home.reset();
    Preferences().remove(QStringLiteral("printer_color"));
}

void TestExactlyOnce::startAgent(const QStringList &extra)
{
    if (_agent) {
        _agent->kill();
        _agent->waitForFinished(10000);
    }
    _agent = std::make_unique<QProcess>();
    _agent->setProcessChannelMode(QProcess::ForwardedChannels);
    _agent->start(QStringLiteral(ZELMORA_AGENT_PROBE),
                  QStringList{"--service", _service->baseUrl(), "--poll-ms", "200"} + extra);
    QVERIFY2(_agent->waitForStarted(10000), qPrintable(_agent->errorString()));
}

int TestExactlyOnce::reportsFor(qint64 jobId) const
{
    int count = 0;
    for (const local::RecordedRequest &request : _service->requests())
        if (request.path() == kReportPath && request.body.contains(QByteArray::number(jobId)))
            ++count;
    return count;
}

std::optional<JobRecord> TestExactlyOnce::historyOf(qint64 jobId) const
{
    JobStore store(JobStore::defaultPath());
    if (!QCoro::waitFor(store.open(kShop)).failure.ok())
        return std::nullopt;
    return QCoro::waitFor(store.job(kShop, jobId));
}

void TestExactlyOnce::checkPrintedOnce(qint64 jobId, qint64 copies)
{
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs().contains(jobId), 60000);
    QVERIFY2(_cups->waitForJobs(kQueue), qPrintable(_cups->error()));
    // The spool watch records each copy's end; then the row says printed, at ₹2.00 a gray page.
    QTRY_VERIFY_WITH_TIMEOUT(historyOf(jobId) && historyOf(jobId)->outcome == JobRecord::Outcome::Printed, 30000);
    // Time for a wrong second print or report to show.
    QTest::qWait(1000);
    const QString name = QStringLiteral("Job_%1").arg(jobId);
    QStringList expected{name};
    for (qint64 copy = 2; copy <= copies; ++copy)
        expected << QStringLiteral("%1 - Copy %2").arg(name).arg(copy);
    QStringList printed = _cups->jobTitles(kQueue).mid(_titlesBefore);
    printed.sort();
    QCOMPARE(printed, expected);
    QCOMPARE(reportsFor(jobId), 1);
    const std::optional<JobRecord> row = historyOf(jobId);
    QVERIFY(row);
    QCOMPARE(row->outcome, JobRecord::Outcome::Printed);
    QCOMPARE(row->pricePaise, copies * 200);
    QCOMPARE(row->copyFates.size(), copies);
}

// A two-copy job goes through ten committed steps, two print requests and a report. Killed right after any one of
// them, the agent started again prints each copy once, reports the job once, and its row says printed, priced.
void TestExactlyOnce::killedBetweenAnyTwoSteps_data()
{
    QTest::addColumn<qint64>("jobId");
    QTest::addColumn<QStringList>("dieAt");

    // The steps: 1 the job came, 2 the document is ready for the printer, 3 copy 1 about to go, 4 the spooler named
    // its job, 5 it took copy 1 whole, 6-8 the same for copy 2, 9 every copy is in the spooler, 10 reported.
    for (int step = 1; step <= 10; ++step)
        QTest::addRow("after commit %d", step)
            << qint64(60 + step) << QStringList{"--die-after-commit", QString::number(step)};
    QTest::newRow("before the first print request") << qint64(71) << QStringList{"--die-before", "Job_71"};
    QTest::newRow("after the first print request") << qint64(72) << QStringList{"--die-after", "Job_72"};
    QTest::newRow("before the second print request") << qint64(73) << QStringList{"--die-before", "Job_73 - Copy 2"};
    QTest::newRow("after the second print request") << qint64(74) << QStringList{"--die-after", "Job_74 - Copy 2"};
    QTest::newRow("after the report, before its record") << qint64(75) << QStringList{"--die-after-report", "75"};
}

void TestExactlyOnce::killedBetweenAnyTwoSteps()
{
    QFETCH(qint64, jobId);
    QFETCH(QStringList, dieAt);

    _service->queueJob(kShop, QueuedJob{jobId, "flyer.pdf", makePdf(1), 2, "bw", "1", {}});
    startAgent(dieAt + QStringList{"--spool-ms", "200"});
    QTRY_VERIFY_WITH_TIMEOUT(_agent->state() == QProcess::NotRunning, 60000);
    QCOMPARE(_agent->exitStatus(), QProcess::CrashExit);

    startAgent({"--spool-ms", "200"});
    checkPrintedOnce(jobId, 2);
}

void TestExactlyOnce::killedAgentPrintsEachCopyOnce_data()
{
    // Each row its own job: a job id is the service's, never used twice.
    QTest::addColumn<qint64>("jobId");
    QTest::addColumn<qint64>("copies");
    QTest::addColumn<QStringList>("dieAt");
    QTest::addColumn<bool>("refuseReport");

    QTest::newRow("printed, report refused, killed") << qint64(41) << qint64(2) << QStringList() << true;
    QTest::newRow("killed before the first request")
        << qint64(42) << qint64(1) << QStringList{"--die-before", "Job_42"} << false;
    QTest::newRow("killed between two copies")
        << qint64(43) << qint64(3) << QStringList{"--die-before", "Job_43 - Copy 2"} << false;
    QTest::newRow("killed once the spooler took a copy, before the agent heard")
        << qint64(44) << qint64(3) << QStringList{"--die-after", "Job_44 - Copy 2"} << false;
    QTest::newRow("killed once the spooler took the last copy")
        << qint64(45) << qint64(2) << QStringList{"--die-after", "Job_45 - Copy 2"} << false;
}

void TestExactlyOnce::killedAgentPrintsEachCopyOnce()
{
    QFETCH(qint64, jobId);
    QFETCH(qint64, copies);
    QFETCH(QStringList, dieAt);
    QFETCH(bool, refuseReport);

    _service->queueJob(kShop, QueuedJob{jobId, "flyer.pdf", makePdf(1), copies, "bw", "1", {}});
    if (refuseReport)
        _service->setOverride(kReportPath, local::ScriptedResponse{500, "{\"status\":\"error\"}"});
    startAgent(dieAt);
    if (refuseReport) {
        // Printed and counted, and the report refused at least once: then the power goes.
        QTRY_VERIFY_WITH_TIMEOUT(reportsFor(jobId) >= 1, 60000);
        _agent->kill();
    }
    // The service lives in this process: it answers only while the event loop runs.
    QTRY_VERIFY_WITH_TIMEOUT(_agent->state() == QProcess::NotRunning, 60000);
    QCOMPARE(_agent->exitStatus(), QProcess::CrashExit);
    _service->setOverride(kReportPath, std::nullopt);

    startAgent();
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs().contains(jobId), 60000);
    QVERIFY2(_cups->waitForJobs(kQueue), qPrintable(_cups->error()));
    // Time for a wrong second print to show.
    QTest::qWait(1000);
    const QString name = QStringLiteral("Job_%1").arg(jobId);
    QStringList expected{name};
    for (qint64 copy = 2; copy <= copies; ++copy)
        expected << QStringLiteral("%1 - Copy %2").arg(name).arg(copy);
    QStringList printed = _cups->jobTitles(kQueue).mid(_titlesBefore);
    printed.sort();
    QCOMPARE(printed, expected);
}

void TestExactlyOnce::killedJobIsLookedUpOnThePrinterItWentTo()
{
    // Colour work goes to its own printer; the agent dies once that printer's spooler took the second copy.
    {
        Preferences preferences;
        preferences.setText(QStringLiteral("printer_color"), kColourQueue);
        QVERIFY(preferences.sync());
    }
    const qint64 jobId = 46;
    _service->queueJob(kShop, QueuedJob{jobId, "photo.jpg", makeJpeg(300, 200), 3, "color", "1", {}});
    startAgent({"--die-after", "Job_46 - Copy 2"});
    QTRY_VERIFY_WITH_TIMEOUT(_agent->state() == QProcess::NotRunning, 60000);
    QCOMPARE(_agent->exitStatus(), QProcess::CrashExit);

    // Meanwhile the shop sends colour work to the default again: the job's copies still belong where it began.
    {
        Preferences preferences;
        preferences.setText(QStringLiteral("printer_color"), QString());
        QVERIFY(preferences.sync());
    }
    startAgent();
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs().contains(jobId), 60000);
    QVERIFY2(_cups->waitForJobs(kColourQueue), qPrintable(_cups->error()));
    QTest::qWait(1000);
    QStringList printed = _cups->jobTitles(kColourQueue).mid(_colourTitlesBefore);
    printed.sort();
    QCOMPARE(printed, (QStringList{"Job_46", "Job_46 - Copy 2", "Job_46 - Copy 3"}));
    QCOMPARE(_cups->jobTitles(kQueue).mid(_titlesBefore), QStringList{});
}

QTEST_MAIN(TestExactlyOnce)
#include "test_exactly_once.moc"
