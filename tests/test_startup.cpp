#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/single_instance.h"
#include "platform/system_power.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/sign_in_store.h"
#include "startup.h"
#include "support/log_capture.h"
#include "support/recording_url_opener.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <iostream>
#include <sstream>
#include <stdexcept>

using namespace zelmora;

namespace {

// A fault start-up does not expect, from its first step.
class BrokenSecretStore : public SecretStore
{
public:
    QCoro::Task<SecretRead> read(QString) override
    {
        throw std::runtime_error("the secret store crashed");
        co_return SecretRead{};
    }
    QCoro::Task<QString> write(QString, QString) override { co_return QString(); }
    QCoro::Task<QString> remove(QString) override { co_return QString(); }
};

// Remembers whether the agent asks the system to stay awake.
class RecordingPower : public SystemPower
{
public:
    void setKeepAwake(bool keepAwake) override { awake = keepAwake; }
    bool awake = false;
};

// Standard error, captured for the life of the object.
class CerrCapture
{
public:
    CerrCapture() : _previous(std::cerr.rdbuf(_text.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(_previous); }
    QString text() const { return QString::fromStdString(_text.str()); }

private:
    std::ostringstream _text;
    std::streambuf *_previous;
};

} // namespace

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
    void failedStartUpIsShownAndEnds_data();
    void failedStartUpIsShownAndEnds();
    void failedStartUpEndsTheProgram();
    void failedStartUpStopsPolling();
    void lockUnavailableStartsHeld();
    void autostartSurvivesQtsOwnOptions_data();
    void autostartSurvivesQtsOwnOptions();

private:
    static QProcessEnvironment agentEnvironment(const QTemporaryDir &home);

    std::unique_ptr<QTemporaryDir> _home;
    KeychainSecretStore _keyring{QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid())};
};

void TestStartup::init()
{
    _home = std::make_unique<QTemporaryDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _home->filePath("config"));
    qputenv("XDG_CONFIG_HOME", _home->filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", _home->filePath("data").toUtf8());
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
    RecordingPower *power = nullptr;
    Agent agent(preferences, _keyring, loginItem, browser, service.baseUrl(), std::chrono::hours(1), {}, [&power] {
        auto made = std::make_unique<RecordingPower>();
        power = made.get();
        return made;
    });
    QCoro::waitFor(agent.start(arguments));

    QVERIFY(agent.started());
    // Awake exactly while polling, from start-up on.
    QVERIFY(power);
    QCOMPARE(power->awake, polling);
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
    QVERIFY(!power->awake);
    agent.jobManager()->start();
    QVERIFY(power->awake);
    agent.jobManager()->stop();
    // The start's poll refers to the agent's services: it ends before they go.
    QTRY_VERIFY(!agent.jobManager()->isPolling());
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

void TestStartup::failedStartUpIsShownAndEnds_data()
{
    QTest::addColumn<bool>("messageBox");
    QTest::newRow("no display: standard error") << false;
    QTest::newRow("a display: a message box as well") << true;
}

void TestStartup::failedStartUpIsShownAndEnds()
{
#ifdef Q_OS_WIN
    QSKIP("tells a display from none by the offscreen platform, which these runs do not use");
#endif
    QFETCH(bool, messageBox);
    QVERIFY(!hasDisplay()); // the offscreen platform shows nobody anything
    BrokenSecretStore secrets;
    Preferences preferences;
    XdgAutostartLoginItem loginItem;
    RecordingUrlOpener browser;
    LogCapture log;
    Agent agent(preferences, secrets, loginItem, browser, QStringLiteral("http://127.0.0.1:9"), std::chrono::hours(1));
    QCoro::waitFor(agent.start({}));
    QVERIFY(!agent.started());
    QVERIFY(!agent.window());
    QCOMPARE(agent.failure(), QStringLiteral("the secret store crashed"));
    QCOMPARE(log.messages("zelmora.startup", QtCriticalMsg),
             QStringList{QStringLiteral("Start-up failed: the secret store crashed")});

    // The box is modal: answered as an operator would, once it is up.
    QString boxText;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->accept();
        }
    });
    answer.start(10);
    QList<int> exits;
    CerrCapture standardError;
    endFailedStartup(agent.failure(), messageBox, [&](int status) { exits << status; });
    answer.stop();
    const QString expected = QStringLiteral("Zelmora Agent could not start: the secret store crashed");
    QCOMPARE(standardError.text(), expected + "\n");
    QCOMPARE(boxText, messageBox ? expected : QString());
    QCOMPARE(exits, QList<int>{kStartupFailedStatus});
    QVERIFY(kStartupFailedStatus != 0);
}

void TestStartup::autostartSurvivesQtsOwnOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("alone") << QStringList{"--autostart"} << true;
    QTest::newRow("after -style") << QStringList{"-style", "--autostart"} << true;
    QTest::newRow("after -session") << QStringList{"-session", "--autostart"} << true;
    QTest::newRow("after -qwindowtitle") << QStringList{"-qwindowtitle", "--autostart"} << true;
    QTest::newRow("after -reverse") << QStringList{"-reverse", "--autostart"} << true;
    QTest::newRow("Qt's options only") << QStringList{"-style", "fusion", "-reverse"} << false;
}

// The agent's own executable: QApplication takes its options, with their values, out of the arguments it is given.
void TestStartup::autostartSurvivesQtsOwnOptions()
{
#ifdef Q_OS_WIN
    QSKIP("runs the agent in a private home given by environment variables, which Windows' registry and Credential "
          "Manager do not follow");
#endif
    QFETCH(QStringList, arguments);
    QFETCH(bool, hidden);
    QTemporaryDir home;
    QProcessEnvironment environment = agentEnvironment(home);
    environment.insert("QT_LOGGING_RULES", "zelmora.*=true");
    QProcess agent;
    agent.setProcessEnvironment(environment);
    agent.start(QStringLiteral(ZELMORA_AGENT_EXECUTABLE), arguments);
    QVERIFY2(agent.waitForStarted(), qPrintable(agent.errorString()));

    // Start-up ends by setting up the tray, which the offscreen platform lacks.
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += agent.readAllStandardOutput()).contains("System tray init failed"), 120000);
    const QByteArray log = agent.readAllStandardError();
    agent.kill();
    agent.waitForFinished();
    QVERIFY2(log.contains("Started by the login item: the window stays hidden") == hidden, log.constData());
}

// A start-up that fails after polling began must not leave the agent printing behind the error: polling stops, and
// the job in hand is finished before start-up returns.
void TestStartup::failedStartUpStopsPolling()
{
    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"a@b.c", "pw", "shop-9", "Copy Corner", "key-9"});
    Preferences preferences;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, _keyring).save("shop-9", "Copy Corner", "key-9")), QString());
    XdgAutostartLoginItem loginItem;
    RecordingUrlOpener browser;
    Agent agent(preferences, _keyring, loginItem, browser, service.baseUrl(), std::chrono::milliseconds(50),
                []() -> std::unique_ptr<SystemTray> { throw std::runtime_error("the tray is broken"); });
    QCoro::waitFor(agent.start({"--autostart"}));

    QVERIFY(!agent.started());
    QCOMPARE(agent.failure(), QStringLiteral("the tray is broken"));
    QVERIFY(agent.jobManager());
    QVERIFY(!agent.jobManager()->isRunning());
    QVERIFY(!agent.jobManager()->isPolling());
    const qsizetype polls = service.requests().size();
    QTest::qWait(300);
    QCOMPARE(service.requests().size(), polls);
}

// A start that cannot have the single-instance lock, with no agent answering, runs: polling nothing and saying why,
// until the lock can be taken; then it polls, and later starts find it.
void TestStartup::lockUnavailableStartsHeld()
{
    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"a@b.c", "pw", "shop-7", "Copy Corner", "key-7"});
    Preferences preferences;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, _keyring).save("shop-7", "Copy Corner", "key-7")), QString());
    const auto polls = [&service] {
        qsizetype count = 0;
        for (const local::RecordedRequest &request : service.requests())
            count += request.path() == "/api/jobs.php";
        return count;
    };

    const QString name = QStringLiteral("zelmora-startup-test-%1").arg(QCoreApplication::applicationPid());
    SingleInstance instance(name);
    // A lock file no holder can be read from, as a power cut may leave one: here a folder in its place.
    QVERIFY(QDir().mkpath(instance.lockFilePath()));
    const auto removeFolder = qScopeGuard([&instance] { QDir().rmdir(instance.lockFilePath()); });
    QCOMPARE(instance.claimOrHandOff(false), SingleInstance::Claim::LockUnavailable);
    QVERIFY(!instance.lockProblem().isEmpty());

    LogCapture log;
    XdgAutostartLoginItem loginItem;
    RecordingUrlOpener browser;
    Agent agent(preferences, _keyring, loginItem, browser, service.baseUrl(), std::chrono::milliseconds(50));
    holdUntilLockTaken(instance, agent);
    QCoro::waitFor(agent.start({"--autostart"}));
    QVERIFY2(agent.started(), qPrintable(agent.failure()));
    QVERIFY(agent.jobManager()->isRunning());
    // Ten polls' time.
    QTest::qWait(500);
    QCOMPARE(polls(), 0);
    bool told = false;
    for (const QString &line : log.messages("zelmora.startup", QtCriticalMsg))
        told = told || line.contains(instance.lockProblem());
    QVERIFY2(told, qPrintable(log.messages("zelmora.startup", QtCriticalMsg).join('\n')));

    QVERIFY(QDir().rmdir(instance.lockFilePath()));
    QTRY_VERIFY_WITH_TIMEOUT(polls() > 0, 10000);
    QCOMPARE(SingleInstance(name).claimPrimary(), SingleInstance::Claim::AnotherAgent);
    QCoro::waitFor(agent.finishForQuit());
}

// The agent's own executable, its start-up failing: the secret store crashes at the first step. With the last window's
// closing not ending it, a process whose start-up failed and that were left running would have neither window nor
// tray, so nobody could see it or end it.
void TestStartup::failedStartUpEndsTheProgram()
{
#ifndef ZELMORA_CRASHING_KEYCHAIN
    QSKIP("makes start-up fail by preloading a library into the agent, which only the Linux build does");
#else
    QTemporaryDir home;
    QProcessEnvironment environment = agentEnvironment(home);
    environment.insert("LD_PRELOAD", QStringLiteral(ZELMORA_CRASHING_KEYCHAIN));
    // The sanitizer runtime asks to be the first library loaded; in a sanitized build the preloaded one comes first.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    QProcess agent;
    agent.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    agent.start(QStringLiteral(ZELMORA_AGENT_EXECUTABLE), QStringList{});
    QVERIFY2(agent.waitForStarted(), qPrintable(agent.errorString()));

    // It fails at once (a tenth of a second here under the sanitizers); the margin is for a busy machine.
    const bool ended = agent.waitForFinished(10000);
    const QByteArray errors = agent.readAllStandardError();
    if (!ended) {
        agent.kill();
        agent.waitForFinished();
    }
    QVERIFY2(ended, errors.constData());
    qInfo("The agent ended after %lld ms", static_cast<long long>(clock.elapsed()));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), kStartupFailedStatus);
    QVERIFY2(errors.contains("Zelmora Agent could not start: the secret store crashed\n"), errors.constData());
#endif
}

// A home of its own for a run of the agent's executable, with the offscreen platform.
QProcessEnvironment TestStartup::agentEnvironment(const QTemporaryDir &home)
{
    QDir(home.path()).mkpath("runtime");
    QFile::setPermissions(home.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
    environment.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
    environment.insert("TMPDIR", home.path());
    // A user of its own, so its single-instance guard meets no other agent.
    environment.insert("USER", QStringLiteral("startup-test-%1").arg(QCoreApplication::applicationPid()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    return environment;
}

#ifdef Q_OS_WIN
// Returning from main would run every DLL's detach code, which hangs about one run in five under Wine once the window
// has been shown (see endProcessNow). The report is complete by then, so the process ends as the agent does.
int main(int argc, char *argv[])
{
    int status = 0;
    {
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        TestStartup test;
        QTEST_SET_MAIN_SOURCE_PATH
        status = QTest::qExec(&test, argc, argv);
    }
    endProcessNow(status);
}
#else
QTEST_MAIN(TestStartup)
#endif
#include "test_startup.moc"
