#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/system_tray.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "platform/url_opener.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "startup.h"
#include "support/memory_secret_store.h"
#include "ui/kit/screen_stack.h"
#include "zelmora_app.h"

#include <QCloseEvent>
#include <QImageReader>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>
#include <sstream>

using namespace zelmora;

namespace {

class NoBrowser : public UrlOpener
{
public:
    bool open(const QUrl &) override { return false; }
};

// Records what the shell asks of the tray; `failAt` names the set-up step that answers with an error.
class RecordingTray : public SystemTray
{
public:
    // Error and flag are independent here, as failAt governs the returned error and
    // initialiseSucceeds the flag. A test can thus report a flag of false without an error.
    std::optional<QString> initialise(const TrayIconSettings &given, bool &success) override
    {
        steps << "initialise";
        settings = given;
        success = initialiseSucceeds;
        return failure("initialise");
    }
    std::optional<QString> buildMenu(const QList<TrayMenuEntry> &given) override
    {
        steps << "buildMenu";
        entries = given;
        return failure("buildMenu");
    }
    std::optional<QString> attachMenu() override
    {
        steps << "attachMenu";
        return failure("attachMenu");
    }
    // The handler is stored only if this step succeeds, so after a failure fire() has nothing to
    // call.
    std::optional<QString> setEventHandler(EventHandler given) override
    {
        steps << "setEventHandler";
        if (auto error = failure("setEventHandler"))
            return error;
        handler = std::move(given);
        return std::nullopt;
    }
    void popUpMenu() override { ++popUps; }
    void showMessage(const QString &, const QString &text) override { messages << text; }

    void fire(const QString &eventName)
    {
        if (handler)
            handler(eventName);
    }
    // Runs the action directly, without a real menu. Before buildMenu there are no entries and
    // nothing happens.
    void choose(const QString &label)
    {
        for (const TrayMenuEntry &entry : entries) {
            if (!entry.separator && entry.label == label)
                entry.action();
        }
    }

    QString failAt;
    bool initialiseSucceeds = true;
    QStringList steps;
    TrayIconSettings settings;
    QList<TrayMenuEntry> entries;
    EventHandler handler;
    int popUps = 0;
    QStringList messages;

private:
    // An empty failAt, the default, matches no step. With failAt "buildMenu" that step answers
    // "buildMenu broke", the text the failure test looks for in the output.
    std::optional<QString> failure(const QString &step) const
    {
        return step == failAt ? std::optional(step + " broke") : std::nullopt;
    }
};

// Standard output, captured for the life of the object.
class CoutCapture
{
public:
    // _text must be declared before _previous: members are initialised in that order, and the
    // second one already uses the buffer of the first. The destructor gives std::cout its old
    // buffer back before _text goes, so the stream does not keep a pointer to a dead one.
    CoutCapture() : _previous(std::cout.rdbuf(_text.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(_previous); }
    std::string text() const { return _text.str(); }

private:
    std::ostringstream _text;
    std::streambuf *_previous;
};

} // namespace

class TestZelmoraApp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void firstScreen_data();
    void firstScreen();
    void traySetUp_data();
    void traySetUp();
    void trayEventsAndMenu_data();
    void trayEventsAndMenu();
    void showBringsBackMinimisedWindow_data();
    void showBringsBackMinimisedWindow();
    void trayFailure_data();
    void trayFailure();
    void closeButton_data();
    void closeButton();
    void autostartWithoutTray();
    void shippedIcon();

private:
    std::unique_ptr<ZelmoraApp> makeApp(bool isLoggedIn = false);

    QNetworkAccessManager _network;
    ApiService _api{_network, std::nullopt, std::nullopt, std::nullopt, QStringLiteral("https://127.0.0.1:9")};
    PrintService _printer;
    // Built from _api and _printer, so it has to be declared after them. It is one object for all
    // rows of the test functions, which is why a test that starts it must stop it again.
    JobManager _jobs{_api, _printer};
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<Preferences> _preferences;
    MemorySecretStore _secrets;
    std::unique_ptr<SignInStore> _signIn;
    NoBrowser _browser;
    XdgAutostartLoginItem _loginItem;
    // Not owned: the window made by makeApp owns the tray. The pointer is valid only as long as
    // that window lives, and the next makeApp replaces it.
    RecordingTray *_tray = nullptr;
    QList<int> _exits;
    QStringList _made;
};

void TestZelmoraApp::init()
{
    // Each row gets an empty home of its own. The paths are set before Preferences is created
    // because QSettings::setPath has no effect on QSettings objects that already exist; replacing
    // the directory object removes the one before.
    _home = std::make_unique<QTemporaryDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _home->filePath("config"));
    qputenv("XDG_CONFIG_HOME", _home->filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", _home->filePath("data").toUtf8());
    _preferences = std::make_unique<Preferences>();
    _signIn = std::make_unique<SignInStore>(*_preferences, _secrets);
    _exits.clear();
    _made.clear();
}

void TestZelmoraApp::cleanup()
{
    // The sign-in store was built on the preferences, so it has to go first.
    _signIn.reset();
    _preferences.reset();
}

std::unique_ptr<ZelmoraApp> TestZelmoraApp::makeApp(bool isLoggedIn)
{
    auto tray = std::make_unique<RecordingTray>();
    _tray = tray.get();
    // Makes a factory that notes its name in _made each time a screen is built. If the context
    // carries another job manager, it notes a different text, and the comparison in firstScreen
    // fails.
    const auto placeholder = [this](const QString &name) {
        return [this, name](ui::AppContext &context) {
            _made << (&context.jobManager == &_jobs ? name : "a screen without the job manager");
            auto *widget = new QWidget;
            widget->setObjectName(name);
            return widget;
        };
    };
    ScreenFactories screens;
    screens.loginScreen = [make = placeholder("login")](ui::AppContext &c) -> QWidget * { return make(c); };
    screens.dashboard = [make = placeholder("dashboard")](ui::AppContext &c) -> QWidget * { return make(c); };
    // The exit call only records its status, so the test process survives "Exit" and can check
    // what follows.
    return std::make_unique<ZelmoraApp>(isLoggedIn, ui::AppContext{_jobs, *_signIn, _browser, _loginItem}, screens,
                                        std::move(tray), [this](int status) { _exits << status; });
}

void TestZelmoraApp::firstScreen_data()
{
    QTest::addColumn<bool>("isLoggedIn");
    QTest::addColumn<QString>("first");
    QTest::newRow("saved shop id") << true << "dashboard";
    QTest::newRow("nothing saved") << false << "login";
}

void TestZelmoraApp::firstScreen()
{
    QFETCH(bool, isLoggedIn);
    QFETCH(QString, first);
    const auto app = makeApp(isLoggedIn);
    // The list holds one name, so the other screen was not even built.
    QCOMPARE(_made, QStringList{first});
    QCOMPARE(app->screens()->screens().size(), 1);
    QCOMPARE(app->screens()->top()->objectName(), first);
    QCOMPARE(app->windowTitle(), QStringLiteral("Zelmora Agent"));
    QVERIFY(!app->isVisible()); // start-up decides when it shows
    QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
    QCOMPARE(app->palette().color(QPalette::Window), QColor("#121212"));
}

void TestZelmoraApp::traySetUp_data()
{
    QTest::addColumn<bool>("facilitySucceeds"); // the tray facility's own flag from the first step
    QTest::newRow("icon shown") << true;
    // The flag is not examined: a tray whose picture could not be read still gets its menu and handler.
    QTest::newRow("facility says false") << false;
}

void TestZelmoraApp::traySetUp()
{
    QFETCH(bool, facilitySucceeds);
    const auto app = makeApp();
    // Changing the tray after the window exists is early enough, because the constructor calls
    // none of its steps: the list checked below holds just the four from initSystemTray.
    _tray->initialiseSucceeds = facilitySucceeds;
    CoutCapture out;
    app->initSystemTray();
    QCOMPARE(out.text(), std::string());
    QVERIFY(app->trayReady());
    QCOMPARE(_tray->steps, (QStringList{"initialise", "buildMenu", "attachMenu", "setEventHandler"}));
    QCOMPARE(_tray->settings.title, QStringLiteral("Zelmora"));
    QCOMPARE(_tray->settings.iconPath, QCoreApplication::applicationDirPath() + "/assets/app_icon.ico");
    QVERIFY(!_tray->settings.tooltip);

    QStringList menu;
    for (const TrayMenuEntry &entry : _tray->entries) {
        menu << (entry.separator ? "---" : entry.label);
        QVERIFY(entry.enabled);
        // A separator must have no action and each other entry must have one, since choose() calls
        // it without a check.
        QCOMPARE(bool(entry.action), !entry.separator);
    }
    QCOMPARE(menu, (QStringList{"Show Dashboard", "Hide Dashboard", "---", "Exit"}));
    _tray->fire("click");
    QVERIFY(app->isVisible());
}

void TestZelmoraApp::trayEventsAndMenu_data()
{
    QTest::addColumn<bool>("setUp");       // initSystemTray has run
    QTest::addColumn<bool>("shownBefore"); // the window, before the event
    QTest::addColumn<QString>("event");    // a tray event name, or "menu:" and a label
    QTest::addColumn<bool>("shownAfter");
    QTest::addColumn<int>("popUps");
    QTest::addColumn<QList<int>>("exits");

    const QList<int> none;
    QTest::newRow("click shows") << true << false << "click" << true << 0 << none;
    QTest::newRow("click never hides") << true << true << "click" << true << 0 << none;
    QTest::newRow("right-click only pops the menu") << true << false << "right-click" << false << 1 << none;
    QTest::newRow("double-click: nothing") << true << false << "double-click" << false << 0 << none;
    QTest::newRow("middle-click: nothing") << true << true << "middle-click" << true << 0 << none;
    QTest::newRow("click before set-up: nothing") << false << false << "click" << false << 0 << none;
    QTest::newRow("Show Dashboard") << true << false << "menu:Show Dashboard" << true << 0 << none;
    QTest::newRow("Hide Dashboard") << true << true << "menu:Hide Dashboard" << false << 0 << none;
    // The window stays visible because the exit call is only recorded; hiding it first is not part
    // of "Exit".
    QTest::newRow("Exit, at once with 0") << true << true << "menu:Exit" << true << 0 << QList<int>{0};
}

void TestZelmoraApp::trayEventsAndMenu()
{
    QFETCH(bool, setUp);
    QFETCH(bool, shownBefore);
    QFETCH(QString, event);
    QFETCH(bool, shownAfter);
    QFETCH(int, popUps);
    QFETCH(QList<int>, exits);
    const auto app = makeApp();
    _jobs.start(); // "Exit" stops nothing
    if (setUp)
        app->initSystemTray();
    app->setVisible(shownBefore);

    // "menu:" is five characters long, so mid(5) turns "menu:Exit" into "Exit".
    if (event.startsWith("menu:"))
        _tray->choose(event.mid(5));
    else
        _tray->fire(event);
    QCOMPARE(app->isVisible(), shownAfter);
    QCOMPARE(_tray->popUps, popUps);
    QCOMPARE(_exits, exits);
    QVERIFY(_jobs.isRunning());
    // The manager outlives this row and would otherwise still be running in the next one.
    _jobs.stop();
}

void TestZelmoraApp::showBringsBackMinimisedWindow_data()
{
    QTest::addColumn<QString>("event");  // a tray event name, or "menu:" and a label
    QTest::addColumn<bool>("maximised"); // the window was maximised before it was minimised
    QTest::newRow("click") << "click" << false;
    QTest::newRow("click, maximised before") << "click" << true;
    QTest::newRow("Show Dashboard") << "menu:Show Dashboard" << false;
}

void TestZelmoraApp::showBringsBackMinimisedWindow()
{
    QFETCH(QString, event);
    QFETCH(bool, maximised);
    const auto app = makeApp();
    app->initSystemTray();
    app->showWindow();
    if (maximised)
        app->showMaximized();
    app->showMinimized();
    QVERIFY(app->isMinimized());

    if (event.startsWith("menu:"))
        _tray->choose(event.mid(5));
    else
        _tray->fire(event);
    QVERIFY(app->isVisible());
    // Qt counts a minimised window as visible, so the check above would pass without any click;
    // this one shows that the window really came back.
    QVERIFY(!app->isMinimized());
    // Only the minimised state may be cleared. A plain showNormal() would also drop the maximised
    // state and fail the second row.
    QCOMPARE(app->isMaximized(), maximised);
}

void TestZelmoraApp::trayFailure_data()
{
    QTest::addColumn<QString>("failAt");
    QTest::addColumn<QStringList>("steps");
    // Each row lists the steps up to and including the one that fails: set-up ends at the first
    // error and does not try the rest.
    QTest::newRow("icon") << "initialise" << QStringList{"initialise"};
    QTest::newRow("menu") << "buildMenu" << QStringList{"initialise", "buildMenu"};
    QTest::newRow("attach") << "attachMenu" << QStringList{"initialise", "buildMenu", "attachMenu"};
    QTest::newRow("handler") << "setEventHandler"
                             << QStringList{"initialise", "buildMenu", "attachMenu", "setEventHandler"};
}

void TestZelmoraApp::trayFailure()
{
    QFETCH(QString, failAt);
    QFETCH(QStringList, steps);
    const auto app = makeApp();
    _tray->failAt = failAt;
    CoutCapture out;
    app->initSystemTray();
    // The step's own error text is passed on after a fixed opening, for example "System tray init
    // failed: attachMenu broke" and a line end.
    QCOMPARE(out.text(), "System tray init failed: " + failAt.toStdString() + " broke\n");
    QCOMPARE(_tray->steps, steps);
    QVERIFY(!app->trayReady());
    QVERIFY(!app->isVisible()); // the window keeps its state
    // Handing over the handler is the last step and is stored only on success, so in all four rows
    // a click reaches nobody.
    _tray->fire("click");
    QVERIFY(!app->isVisible());
}

void TestZelmoraApp::closeButton_data()
{
    QTest::addColumn<bool>("trayUp");
    QTest::newRow("tray up: hides to the tray") << true;
    QTest::newRow("no tray: ends the agent") << false;
}

void TestZelmoraApp::closeButton()
{
    QFETCH(bool, trayUp);
    const auto app = makeApp();
    if (!trayUp)
        _tray->failAt = "initialise";
    CoutCapture out;
    app->initSystemTray();
    app->showWindow();

    // close() returns whether the window accepted the close event. With the tray up the event is
    // refused and the window hidden instead, so false is expected; without a tray it returns true.
    QVERIFY(app->close() != trayUp); // refused when hiding to the tray
    QVERIFY(!app->isVisible());
    if (trayUp) {
        QCOMPARE(_exits, QList<int>{});
        QCOMPARE(_tray->messages.size(), 1);
        QVERIFY(_tray->messages.first().contains("still running"));
        _tray->fire("click"); // and the tray brings it back
        QVERIFY(app->isVisible());
        app->close();
        // The second close hides the window again without a second message; the notice is given
        // once for this window.
        QCOMPARE(_tray->messages.size(), 1); // said once
    } else {
        // Without a tray a hidden window could not be brought back, so closing it asks for the
        // exit with status 0.
        QCOMPARE(_exits, QList<int>{0});
    }
}

void TestZelmoraApp::autostartWithoutTray()
{
    // The real tray facility on a desktop without a tray (the offscreen platform has none).
    local::LocalService service;
    QVERIFY(service.listen());
    // Set before the agent starts, so that it finds a saved shop id, as in the first row of
    // firstScreen.
    _preferences->setText("shop_id", "shop-1");
    XdgAutostartLoginItem loginItem;
    CoutCapture out;
    {
        // The inner block ends the agent while the service, the login item and the output capture
        // it works with are still there. The interval of an hour keeps further timed polls out of
        // the test.
        Agent agent(*_preferences, _secrets, loginItem, _browser, service.baseUrl(), std::chrono::hours(1));
        QCoro::waitFor(agent.start({"--autostart"}));
        QVERIFY(agent.started());
        QVERIFY(agent.app());
        QVERIFY(!agent.app()->trayReady());
        // With --autostart the window stays hidden even when there is no tray to open it from.
        QVERIFY(!agent.window()->isVisible());
        QCOMPARE(out.text(), std::string("System tray init failed: no system tray available\n"));
        // Waits for the update check to finish, so the agent is not torn down with that request
        // under way.
        QTRY_VERIFY(agent.updateCheckDone());
    }
}

void TestZelmoraApp::shippedIcon()
{
    // The copy beside the executable that the tray loads: several sizes, so every tray and taskbar finds a sharp one.
    QImageReader reader(QStringLiteral(ZELMORA_BUILT_APP_ICON));
    QCOMPARE(reader.format(), QByteArray("ico"));
    QList<int> sizes;
    // An ico file holds several pictures; each is selected and decoded on its own, so one broken
    // size fails the test even if the others are good.
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        sizes << image.width();
        QVERIFY(image.hasAlphaChannel());
        // The top left pixel lies outside the round shape, so its alpha must be 0. A picture with
        // an alpha channel but a filled background would pass the check above and fail here.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0); // round, on a transparent ground
    }
    // These four widths are required; further sizes in the file do no harm.
    QVERIFY(sizes.contains(16) && sizes.contains(32) && sizes.contains(48) && sizes.contains(256));
}

// Windows and widgets need a full QApplication, which this macro creates before the tests run.
QTEST_MAIN(TestZelmoraApp)
#include "test_zelmora_app.moc"
