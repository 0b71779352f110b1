#include "build_config.h"
#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/system_tray.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "services/job_manager.h"
#include "startup.h"
#include "support/cups_fixture.h"
#include "support/log_capture.h"
#include "support/recording_url_opener.h"
#include "support/sample_documents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace zelmora;

namespace {

// A tray that is always there, keeping the messages shown on it.
class MessageTray : public SystemTray
{
public:
    explicit MessageTray(std::shared_ptr<QStringList> messages) : _messages(std::move(messages)) {}
    std::optional<QString> initialise(const TrayIconSettings &, bool &success) override
    {
        success = true;
        return std::nullopt;
    }
    std::optional<QString> buildMenu(const QList<TrayMenuEntry> &) override { return std::nullopt; }
    std::optional<QString> attachMenu() override { return std::nullopt; }
    std::optional<QString> setEventHandler(EventHandler) override { return std::nullopt; }
    void popUpMenu() override {}
    void showMessage(const QString &title, const QString &text) override { *_messages << title + " | " + text; }

private:
    std::shared_ptr<QStringList> _messages;
};

} // namespace

// The whole agent as a login item starts it: saved sign-in, hidden window, real services, the stand-in service and a
// private print server.
class TestAgentEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void autostartPrintsEveryQueuedJobOnce();
    void hiddenAgentTellsTheShopOnce();
    void damagedJournalIsSetAside();

private:
    // One print server for the whole program: libcups keeps the server it first used in each thread.
    std::unique_ptr<CupsFixture> _cups;
};

void TestAgentEndToEnd::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
}

void TestAgentEndToEnd::autostartPrintsEveryQueuedJobOnce()
{
    // As main() sets it: the start-up update check compares against it.
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion));
    CupsFixture &cups = *_cups;
    QVERIFY(cups.addQueue("shop", "Shop printer"));
    QVERIFY(cups.setDefault("shop"));

    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"owner@shop.test", "pw", "shop-3", "Corner Prints", "key-3"});
    service.queueJob("shop-3", {1, "flyer.pdf", makePdf(2), 2, "bw", "2", {}});
    service.queueJob("shop-3", {2, "photo.jpg", makeJpeg(800, 600), 1, "color", "1", {}});

    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    // Each test its own data folder: the job journal there remembers job ids the next test uses again.
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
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

void TestAgentEndToEnd::hiddenAgentTellsTheShopOnce()
{
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion));
    CupsFixture &cups = *_cups;
    QVERIFY(cups.addPaperQueue("paper", "Shop printer"));
    QVERIFY(cups.setDefault("paper"));
    // The printer ran out of paper at someone else's document before the agent started.
    QVERIFY(cups.setPaperOut("paper", true));
    QVERIFY2(cups.printDocument("paper", makePdf(1)), qPrintable(cups.error()));
    QTRY_VERIFY_WITH_TIMEOUT(cups.isStopped("paper"), 30000);

    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"owner@shop.test", "pw", "shop-5", "Corner Prints", "key-5"});
    service.queueJob("shop-5", {1, "scan.pdf", "this is no document", 1, "bw", "1", {}});

    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    // Each test its own data folder: the job journal there remembers job ids the next test uses again.
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    KeychainSecretStore keyring(QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid()));
    Preferences preferences;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, keyring).save("shop-5", "Corner Prints", "key-5")), QString());

    XdgAutostartLoginItem loginItem;
    RecordingUrlOpener browser;
    const auto messages = std::make_shared<QStringList>();
    LogCapture capture;
    Agent agent(preferences, keyring, loginItem, browser, service.baseUrl(), std::chrono::milliseconds(200),
                [messages] { return std::make_unique<MessageTray>(messages); });
    QCoro::waitFor(agent.start({"--autostart"}));
    QVERIFY(agent.started());
    QVERIFY(!agent.window()->isVisible());

    QTRY_VERIFY_WITH_TIMEOUT(messages->size() >= 2, 30000);
    // The broken job comes back at every poll; the printer is read at start-up.
    QTRY_VERIFY_WITH_TIMEOUT(capture.messages("zelmora.jobs", QtCriticalMsg).count("Failed to print job 1") >= 4,
                             30000);
    JobManager *jobs = agent.jobManager();
    jobs->stop();
    QTRY_VERIFY(!jobs->isPolling() && agent.updateCheckDone());

    QStringList shown = *messages;
    shown.sort();
    QCOMPARE(shown, (QStringList{"Job 1 could not be printed | The file is not a PDF or a supported picture",
                                 "Zelmora Agent | Printer Shop printer is not ready: out of paper. Jobs wait in its "
                                 "queue."}));
    QCOMPARE(QCoro::waitFor(keyring.remove("api_key")), QString());
}

// A job store that a failing disk left unreadable is moved aside with a word to the shop; the agent starts and prints.
void TestAgentEndToEnd::damagedJournalIsSetAside()
{
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion));
    CupsFixture &cups = *_cups;
    QVERIFY(cups.addQueue("journal", "Shop printer"));
    QVERIFY(cups.setDefault("journal"));
    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"owner@shop.test", "pw", "shop-6", "Corner Prints", "key-6"});
    service.queueJob("shop-6", {5, "flyer.pdf", makePdf(1), 1, "bw", "1", {}});

    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    const QString journal = JobStore::defaultPath();
    QVERIFY(QDir().mkpath(QFileInfo(journal).absolutePath()));
    QFile damaged(journal);
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray("SQLite format 3\0", 16) + QByteArray(200, '\x7f'));
    damaged.close();
    KeychainSecretStore keyring(QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid()));
    Preferences preferences;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, keyring).save("shop-6", "Corner Prints", "key-6")), QString());

    XdgAutostartLoginItem loginItem;
    RecordingUrlOpener browser;
    const auto messages = std::make_shared<QStringList>();
    Agent agent(preferences, keyring, loginItem, browser, service.baseUrl(), std::chrono::milliseconds(200),
                [messages] { return std::make_unique<MessageTray>(messages); });
    QCoro::waitFor(agent.start({"--autostart"}));
    QVERIFY(agent.started());
    JobManager *jobs = agent.jobManager();
    QTRY_VERIFY_WITH_TIMEOUT(jobs->totalJobsToday() == 1, 60000);
    jobs->stop();
    QTRY_VERIFY(!jobs->isPolling() && agent.updateCheckDone());

    QCOMPARE(messages->filter("set aside").size(), 1);
    const QStringList aside = QFileInfo(journal).dir().entryList({"job-store.sqlite3.damaged-*"}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    // The new store holds the job just printed.
    JobStore reopened(journal);
    QVERIFY(QCoro::waitFor(reopened.open("shop-6")).failure.ok());
    QVERIFY(reopened.find("shop-6", 5));
    QVERIFY(cups.waitForJobs("journal"));
    QCOMPARE(cups.jobTitles("journal"), QStringList{"Job_5"});
    QCOMPARE(QCoro::waitFor(keyring.remove("api_key")), QString());
}

QTEST_MAIN(TestAgentEndToEnd)
#include "test_agent_end_to_end.moc"
