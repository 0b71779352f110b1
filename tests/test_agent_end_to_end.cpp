#include "build_config.h"
#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/job_manager.h"
#include "startup.h"
#include "support/cups_fixture.h"
#include "support/recording_url_opener.h"
#include "support/sample_documents.h"

#include <QMainWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace zelmora;

// The whole agent as a login item starts it: saved sign-in, hidden window, real services, the stand-in service and a
// private print server.
class TestAgentEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void autostartPrintsEveryQueuedJobOnce();
};

void TestAgentEndToEnd::autostartPrintsEveryQueuedJobOnce()
{
    // As main() sets it: the start-up update check compares against it.
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion));
    CupsFixture cups;
    QVERIFY2(cups.isValid(), qPrintable(cups.error()));
    QVERIFY(cups.addQueue("shop", "Shop printer"));

    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"owner@shop.test", "pw", "shop-3", "Corner Prints", "key-3"});
    service.queueJob("shop-3", {1, "flyer.pdf", makePdf(2), 2, "bw", "2", {}});
    service.queueJob("shop-3", {2, "photo.jpg", makeJpeg(800, 600), 1, "color", "1", {}});

    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    KeychainSecretStore keyring(QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid()));
    Preferences preferences;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, keyring).save("shop-3", "Corner Prints", "key-3")), QString());

    XdgAutostartLoginItem loginItem;
    RecordingUrlOpener browser;
    Agent agent(preferences, keyring, loginItem, browser, service.baseUrl(), std::chrono::milliseconds(200));
    QCoro::waitFor(agent.start({"--autostart"}));
    QVERIFY(agent.started());
    QVERIFY(!agent.window()->isVisible());

    JobManager *jobs = agent.jobManager();
    QTRY_VERIFY_WITH_TIMEOUT(jobs->totalJobsToday() == 2, 60000);
    QTest::qWait(600); // a few more polls: nothing may print again
    jobs->stop();
    QTRY_VERIFY(!jobs->isPolling() && agent.updateCheckDone());

    QVERIFY(cups.waitForJobs("shop"));
    QCOMPARE(cups.jobTitles("shop"), (QStringList{"Job_1", "Job_1 - Copy 2", "Job_2"}));
    QCOMPARE(service.completedJobs(), (QList<qint64>{1, 2}));
    QCOMPARE(jobs->lastJob()->jobId(), 2);
    QCOMPARE(QCoro::waitFor(keyring.remove("api_key")), QString());
}

QTEST_MAIN(TestAgentEndToEnd)
#include "test_agent_end_to_end.moc"
