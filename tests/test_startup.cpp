#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "startup.h"
#include "support/recording_url_opener.h"

#include <QFile>
#include <QMainWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace zelmora;

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void autostartArgument_data();
    void autostartArgument();
    void plan_data();
    void plan();
    void startRestoresMovesAndHides_data();
    void startRestoresMovesAndHides();
    void xdgLoginItem();

private:
    std::unique_ptr<QTemporaryDir> _home;
    KeychainSecretStore _keyring{QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid())};
};

void TestStartup::init()
{
    _home = std::make_unique<QTemporaryDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _home->filePath("config"));
    qputenv("XDG_CONFIG_HOME", _home->filePath("config").toUtf8());
    QCOMPARE(QCoro::waitFor(_keyring.remove("api_key")), QString());
}

void TestStartup::cleanup()
{
    QCoro::waitFor(_keyring.remove("api_key"));
}

void TestStartup::autostartArgument_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("none") << QStringList{} << false;
    QTest::newRow("alone") << QStringList{"--autostart"} << true;
    QTest::newRow("second of three") << QStringList{"-x", "--autostart", "y"} << true;
    QTest::newRow("letter case") << QStringList{"--Autostart"} << false;
    QTest::newRow("with a value") << QStringList{"--autostart=1"} << false;
    QTest::newRow("padded") << QStringList{" --autostart"} << false;
    QTest::newRow("single dash") << QStringList{"-autostart"} << false;
}

void TestStartup::autostartArgument()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, hidden);
    QCOMPARE(hasAutostartArgument(arguments), hidden);
}

void TestStartup::plan_data()
{
    QTest::addColumn<QString>("shopId"); // "-" for none
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<bool>("isLoggedIn");
    QTest::addColumn<bool>("startJobManager");
    QTest::newRow("no sign-in") << "-"
                                << "-" << false << false;
    QTest::newRow("id without key: dashboard, stopped") << "s1"
                                                        << "-" << true << false;
    QTest::newRow("key without id: login screen") << "-"
                                                  << "k" << false << false;
    QTest::newRow("complete") << "s1"
                              << "k" << true << true;
    QTest::newRow("empty texts count as present") << ""
                                                  << "" << true << true;
}

void TestStartup::plan()
{
    QFETCH(QString, shopId);
    QFETCH(QString, apiKey);
    QFETCH(bool, isLoggedIn);
    QFETCH(bool, startJobManager);
    auto value = [](const QString &text) { return text == "-" ? std::nullopt : std::optional<QString>(text); };
    const StartupPlan plan = planStartup({}, SavedSignIn{value(shopId), std::nullopt, value(apiKey)});
    QCOMPARE(plan.isLoggedIn, isLoggedIn);
    QCOMPARE(plan.startJobManager, startJobManager);
    QVERIFY(!plan.hideWindow);
}

void TestStartup::startRestoresMovesAndHides_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("savedKey"); // where the api key was left: "plain", "none"
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("polling");
    QTest::newRow("plain key moved, polling") << QStringList{} << "plain" << true << true;
    QTest::newRow("login item start") << QStringList{"a", "--autostart", "b"} << "plain" << false << true;
    QTest::newRow("id without key: stopped") << QStringList{} << "none" << true << false;
}

void TestStartup::startRestoresMovesAndHides()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, savedKey);
    QFETCH(bool, visible);
    QFETCH(bool, polling);
    {
        Preferences old; // as an older agent left it: the key in plain text
        old.setText("shop_id", "shop-9");
        old.setText("shop_name", "Copy Corner");
        if (savedKey == "plain")
            old.setText("api_key", "plain-key");
        QVERIFY(old.sync());
    }
    local::LocalService service;
    QVERIFY(service.listen());
    Preferences preferences;
    XdgAutostartLoginItem loginItem;
    RecordingUrlOpener browser;
    Agent agent(preferences, _keyring, loginItem, browser, service.baseUrl(), std::chrono::hours(1));
    QCoro::waitFor(agent.start(arguments));

    QVERIFY(agent.started());
    ApiService *api = agent.apiService();
    QVERIFY(api);
    QCOMPARE(api->shopId(), QStringLiteral("shop-9"));
    QCOMPARE(api->shopName(), QStringLiteral("Copy Corner"));
    QCOMPARE(api->baseUrl(), service.baseUrl());
    QVERIFY(agent.plan().isLoggedIn);
    QCOMPARE(agent.jobManager()->isRunning(), polling);
    QCOMPARE(agent.jobManager()->statusText(), polling ? "Connected" : "Disconnected");
    if (savedKey == "plain") {
        QCOMPARE(api->apiKey(), QStringLiteral("plain-key"));
        QCOMPARE(QCoro::waitFor(_keyring.read("api_key")).value, QStringLiteral("plain-key"));
        QVERIFY(!Preferences().text("api_key"));
    } else {
        QVERIFY(!api->apiKey());
    }

    QCOMPARE(agent.window()->windowTitle(), QStringLiteral("Zelmora Agent"));
    QCOMPARE(agent.window()->isVisible(), visible);

    // Described, not switched on.
    QCOMPARE(loginItem.program(), QCoreApplication::applicationFilePath());
    QCOMPARE(loginItem.arguments(), QStringList{"--autostart"});
    QVERIFY(!loginItem.isEnabled());

    // The update check ran on its own, and a complete sign-in polled at once.
    QTRY_VERIFY(agent.updateCheckDone() && !agent.jobManager()->isPolling());
    QStringList paths;
    for (const local::RecordedRequest &request : service.requests())
        paths << QString::fromLatin1(request.path());
    QVERIFY(paths.contains("/api/check-update.php"));
    QCOMPARE(paths.contains("/api/jobs.php"), polling);
    agent.jobManager()->stop();
}

void TestStartup::xdgLoginItem()
{
#ifdef Q_OS_WIN
    QSKIP("XDG autostart is the Linux login item; the Run key is tested in test_windows_platform");
#endif
    XdgAutostartLoginItem item;
    QVERIFY(!item.setEnabled(true)); // nothing described yet
    item.describe(R"(/opt/My Apps/50% "agent"/zelmora-agent)", {"--autostart"});
    QVERIFY(item.setEnabled(true));
    QVERIFY(item.isEnabled());
    QVERIFY(item.entryPath().startsWith(_home->filePath("config/autostart/")));

    QFile entry(item.entryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    QVERIFY2(text.contains(R"(Exec="/opt/My Apps/50%% \\"agent\\"/zelmora-agent" --autostart)"
                           "\n"),
             qPrintable(text));
    QVERIFY(text.startsWith("[Desktop Entry]\n"));

    QVERIFY(item.setEnabled(false));
    QVERIFY(!item.isEnabled());
    QVERIFY(item.setEnabled(false));
}

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
