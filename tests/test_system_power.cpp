#include "local_service.h"
#include "platform/unix/cups_printer_backend.h"
#include "platform/unix/logind_system_power.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "startup.h"
#include "support/cups_fixture.h"
#include "support/log_capture.h"
#include "support/logind_stand_in.h"
#include "support/sample_documents.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QTest>

using namespace zelmora;
using local::LocalService;
using local::QueuedJob;

namespace {
const QString kShop = QStringLiteral("shop-1");
} // namespace

// The agent and the system's power management on Linux: logind's sleep inhibitor and its resume signal, through a
// stand-in of logind on a private system bus (logind itself cannot run here).
class TestSystemPower : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void withoutLogindNothingIsHeld();
    void inhibitorHeldExactlyWhileRunning();
    void stopBeforeLogindAnswers();
    void wakeOrNetworkReturnPollsAtOnce_data();
    void wakeOrNetworkReturnPollsAtOnce();
    void pollCutBySleepIsFollowedAtOnce();

private:
    qsizetype polls() const;
    void makeAgent(std::chrono::milliseconds interval);

    std::unique_ptr<LogindStandIn> _logind;
    std::unique_ptr<CupsFixture> _cups;
    std::unique_ptr<LocalService> _service;
    QNetworkAccessManager _network;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<PrintService> _print;
    std::unique_ptr<JobManager> _manager;
    std::unique_ptr<LogindSystemPower> _power;
};

void TestSystemPower::initTestCase()
{
    // Before anything in this process reaches for the system bus.
    _logind = std::make_unique<LogindStandIn>();
    QVERIFY2(_logind->isValid(), qPrintable(_logind->error()));
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY(_cups->addQueue("shop", "Shop printer"));
}

void TestSystemPower::init()
{
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"a@b.c", "pw", kShop, "Shop", "key"});
    _api = std::make_unique<ApiService>(_network, "key", kShop, "Shop", _service->baseUrl());
    _print = std::make_unique<PrintService>(std::make_unique<CupsPrinterBackend>());
}

void TestSystemPower::cleanup()
{
    if (_manager) {
        _manager->stop();
        QTRY_VERIFY(!_manager->isPolling());
    }
    _power.reset();
    _manager.reset();
    _logind->disappear();
}

qsizetype TestSystemPower::polls() const
{
    qsizetype count = 0;
    for (const local::RecordedRequest &request : _service->requests())
        count += request.path() == "/api/jobs.php";
    return count;
}

void TestSystemPower::makeAgent(std::chrono::milliseconds interval)
{
    _manager = std::make_unique<JobManager>(*_api, *_print, interval);
    _power = std::make_unique<LogindSystemPower>();
    followSystemPower(*_manager, *_power);
}

// A container has a system bus but no logind: the agent runs as before and says so once, at debug level.
void TestSystemPower::withoutLogindNothingIsHeld()
{
    LogCapture capture;
    makeAgent(std::chrono::hours(1));
    _manager->start();
    const auto logindLines = [&] { return capture.messages("zelmora.power", QtDebugMsg).filter("logind"); };
    QTRY_COMPARE(logindLines().size(), 1);
    _manager->stop();
    _manager->start();
    QTRY_VERIFY(polls() == 2 && !_manager->isPolling());
    QTest::qWait(200);
    const QStringList lines = logindLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith("The system may sleep while the agent runs: no sleep inhibitor from logind"),
             qPrintable(lines.first()));
    QVERIFY(_logind->inhibitors().isEmpty());
    QVERIFY(!_power->holdsInhibitor());
    QVERIFY(_manager->isRunning());
}

void TestSystemPower::inhibitorHeldExactlyWhileRunning()
{
    QVERIFY(_logind->appear());
    makeAgent(std::chrono::milliseconds(100));
    _service->queueJob(kShop, QueuedJob{7, "a.jpg", makeJpeg(100, 100), 1, "bw", "1", {}});
    QTest::qWait(100);
    QCOMPARE(_logind->held(), 0); // not before the agent runs

    _manager->start();
    QTRY_COMPARE(_logind->held(), 1);
    QCOMPARE(_logind->inhibitors().size(), 1);
    const LogindStandIn::Inhibitor &lock = _logind->inhibitors().first();
    QCOMPARE(lock.what, "sleep");
    QCOMPARE(lock.mode, "block");
    QCOMPARE(lock.who, "Zelmora Agent");
    QVERIFY(!lock.why.isEmpty());

    // Held while running, across polls and a printed job's announcement, and asked for only once.
    QTRY_COMPARE(_manager->totalJobsToday(), 1);
    QTRY_VERIFY(polls() >= 4);
    QCOMPARE(_logind->held(), 1);
    QCOMPARE(_logind->inhibitors().size(), 1);

    // A program the agent starts meanwhile (a browser for the update page) must not keep the lock alive.
    QProcess child;
    child.start("sleep", {"30"});
    QVERIFY(child.waitForStarted());

    _manager->stop();
    QTRY_COMPARE(_logind->held(), 0);

    _manager->start();
    QTRY_COMPARE(_logind->held(), 1);
    QCOMPARE(_logind->inhibitors().size(), 2);
    // The agent's end: the lock goes with it.
    _power.reset();
    QTRY_COMPARE(_logind->held(), 0);
    QCOMPARE(child.state(), QProcess::Running);
    child.kill();
    child.waitForFinished();
}

// Logind's answer arrives after the agent was stopped again: the lock it brings is let go, not kept for ever.
void TestSystemPower::stopBeforeLogindAnswers()
{
    QVERIFY(_logind->appear());
    makeAgent(std::chrono::hours(1));
    const qsizetype asked = _logind->inhibitors().size();
    _manager->start();
    _manager->stop();
    QTRY_COMPARE(_logind->inhibitors().size(), asked + 1);
    QTRY_COMPARE(_logind->held(), 0);
    QVERIFY(!_power->holdsInhibitor());
}

void TestSystemPower::wakeOrNetworkReturnPollsAtOnce_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("pollsAtOnce");
    QTest::newRow("resume from sleep") << "resume" << true << true;
    QTest::newRow("network back") << "network" << true << true;
    QTest::newRow("going to sleep") << "suspend" << true << false;
    QTest::newRow("resume while stopped") << "resume" << false << false;
    QTest::newRow("network back while stopped") << "network" << false << false;
}

void TestSystemPower::wakeOrNetworkReturnPollsAtOnce()
{
    QFETCH(QString, event);
    QFETCH(bool, running);
    QFETCH(bool, pollsAtOnce);
    QVERIFY(_logind->appear());
    // No tick comes within the test: every poll after the first is one the event made.
    makeAgent(std::chrono::hours(1));
    _manager->start();
    QTRY_VERIFY(polls() == 1 && !_manager->isPolling());
    QTRY_COMPARE(_logind->held(), 1);
    if (!running)
        _manager->stop();

    if (event == "network")
        emit _power->networkReturned();
    else
        _logind->prepareForSleep(event == "suspend");

    if (pollsAtOnce) {
        QTRY_COMPARE_WITH_TIMEOUT(polls(), 2, 3000);
    } else {
        QTest::qWait(300);
        QCOMPARE(polls(), 1);
    }
    QCOMPARE(_manager->isRunning(), running);
}

// The poll under way when the system slept had its request cut: it ends as any transport failure does, and the next
// poll follows at once and finds the job the service still holds.
void TestSystemPower::pollCutBySleepIsFollowedAtOnce()
{
    QVERIFY(_logind->appear());
    _api->setInactivityTimeout(std::chrono::milliseconds(500));
    _service->script("/api/jobs.php", local::ScriptedResponse{200, {}, "application/json", true});
    _service->queueJob(kShop, QueuedJob{21, "a.jpg", makeJpeg(100, 100), 1, "bw", "1", {}});
    makeAgent(std::chrono::hours(1));
    LogCapture capture;
    _manager->start();
    QTRY_COMPARE(polls(), 1);
    QVERIFY(_manager->isPolling());
    _logind->prepareForSleep(false);

    QTRY_COMPARE(_manager->totalJobsToday(), 1);
    QCOMPARE(polls(), 2);
    QCOMPARE(_service->completedJobs(), QList<qint64>{21});
    const QStringList errors = capture.messages("zelmora.api", QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Error fetching jobs: "), qPrintable(errors.first()));
}

QTEST_MAIN(TestSystemPower)
#include "test_system_power.moc"
