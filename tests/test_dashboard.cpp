#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/url_opener.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "support/cups_fixture.h"
#include "support/recording_url_opener.h"
#include "support/sample_documents.h"
#include "ui/app_context.h"
#include "ui/dashboard.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/login_screen.h"
#include "ui/qr_preview_screen.h"
#include "ui/screens.h"
#include "ui/settings_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>

using namespace zelmora;
using namespace zelmora::ui;
using local::LocalService;
using local::QueuedJob;

namespace {

const QString kShop = QStringLiteral("shop-7");

// What the operator reads on a screen: every shown label and button text, rich text as plain text.
QStringList shownTexts(const QWidget *screen)
{
    QStringList texts;
    for (const QLabel *label : screen->findChildren<QLabel *>())
        if (label->isVisibleTo(screen) && !label->text().isEmpty())
            texts << QTextDocumentFragment::fromHtml(label->text()).toPlainText();
    for (const QAbstractButton *button : screen->findChildren<QAbstractButton *>())
        if (button->isVisibleTo(screen) && !button->text().isEmpty())
            texts << button->text();
    return texts;
}

QColor textColour(const QWidget *screen, const QString &objectName)
{
    // A redraw's old content lingers, hidden, until the event loop deletes it.
    for (QLabel *label : screen->findChildren<QLabel *>(objectName)) {
        if (label->isVisibleTo(screen)) {
            label->ensurePolished();
            return label->palette().color(QPalette::WindowText);
        }
    }
    return {};
}

} // namespace

class TestDashboard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void titleNamesTheShopId_data();
    void titleNamesTheShopId();
    void followsStartStopAndPrintedJobs_data();
    void followsStartStopAndPrintedJobs();
    void logoutClearsTheSignInButKeepsTheCount();
    void settingsOpenOnTop();
    void posterOpensForTheSignedInShop_data();
    void posterOpensForTheSignedInShop();

private:
    void showDashboard();
    Dashboard *dashboard() const { return qobject_cast<Dashboard *>(_stack->top()); }
    QAbstractButton *button(const char *name) const { return _stack->top()->findChild<QAbstractButton *>(name); }

    std::unique_ptr<CupsFixture> _cups;
    std::unique_ptr<QTemporaryDir> _settingsDir;
    KeychainSecretStore _keyring{QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid())};
    std::unique_ptr<Preferences> _preferences;
    std::unique_ptr<SignInStore> _signIn;
    std::unique_ptr<LocalService> _service;
    QNetworkAccessManager _network;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<PrintService> _print;
    std::unique_ptr<JobManager> _jobs;
    RecordingUrlOpener _opener;
    XdgAutostartLoginItem _loginItem;
    std::unique_ptr<AppContext> _context;
    std::unique_ptr<ScreenStack> _stack;
};

void TestDashboard::initTestCase()
{
    // Jobs really print, to a file-backed queue of a private scheduler.
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY(_cups->addQueue("shop", "Shop printer"));
    QVERIFY(_cups->setDefault("shop"));
}

void TestDashboard::init()
{
    _settingsDir = std::make_unique<QTemporaryDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _settingsDir->path());
    _preferences = std::make_unique<Preferences>();
    _signIn = std::make_unique<SignInStore>(*_preferences, _keyring);
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"owner@corner-prints.test", "pw", kShop, "Corner Prints", "key-7"});
    _api = std::make_unique<ApiService>(_network, "key-7", kShop, "Corner Prints", _service->baseUrl());
    _api->setInactivityTimeout(std::chrono::seconds(2));
    _print = std::make_unique<PrintService>();
    _jobs = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(50));
    _context = std::make_unique<AppContext>(AppContext{*_jobs, *_signIn, _opener, _loginItem});
    _stack = std::make_unique<ScreenStack>();
    _stack->resize(1000, 700);
}

void TestDashboard::cleanup()
{
    if (_jobs) {
        _jobs->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!_jobs->isPolling(), 30000);
    }
    _stack.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    _context.reset();
    _jobs.reset();
    _print.reset();
    _api.reset();
    _service.reset();
    _signIn.reset();
    _preferences.reset();
    QCoro::waitFor(_keyring.remove("api_key"));
}

void TestDashboard::showDashboard()
{
    _stack->push(makeDashboard(*_context));
    _stack->show();
    QVERIFY(QTest::qWaitForWindowExposed(_stack.get()));
}

void TestDashboard::titleNamesTheShopId_data()
{
    QTest::addColumn<std::optional<QString>>("shopId");
    QTest::addColumn<QString>("title");
    QTest::newRow("signed in") << std::optional<QString>(kShop) << "Shop: shop-7";
    QTest::newRow("empty shop id") << std::optional<QString>("") << "Shop: ";
    QTest::newRow("no shop id") << std::optional<QString>() << "Zelmora Agent";
}

void TestDashboard::titleNamesTheShopId()
{
    QFETCH(std::optional<QString>, shopId);
    QFETCH(QString, title);
    _api->setShopId(shopId);
    showDashboard();
    QCOMPARE(dashboard()->findChild<QLabel *>("title")->text(), title);
    // The shop name is for the poster only.
    QVERIFY(!shownTexts(dashboard()).join('\n').contains("Corner Prints"));
}

void TestDashboard::followsStartStopAndPrintedJobs_data()
{
    QTest::addColumn<qint64>("copies");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("details");
    QTest::newRow("gray") << qint64(2) << "bw"
                          << "Copies: 2 | Mode: BW";
    QTest::newRow("colour") << qint64(1) << "color"
                            << "Copies: 1 | Mode: COLOR";
}

void TestDashboard::followsStartStopAndPrintedJobs()
{
    QFETCH(qint64, copies);
    QFETCH(QString, color);
    QFETCH(QString, details);
    showDashboard();

    QStringList texts = shownTexts(dashboard());
    for (const char *text : {"Status: Disconnected", "v1.2.1", "0", "Total Jobs Today", "OFF", "Active Agent",
                             "LAST JOB PRINTED", "No jobs printed yet", "Start Agent"})
        QVERIFY2(texts.contains(text), text);
    QCOMPARE(textColour(dashboard(), "status"), theme::kRed);

    // The button flips as soon as it is pressed.
    QTest::mouseClick(button("startStopButton"), Qt::LeftButton);
    QVERIFY(_jobs->isRunning());
    texts = shownTexts(dashboard());
    for (const char *text : {"Status: Connected", "ON", "Stop Agent"})
        QVERIFY2(texts.contains(text), text);
    QCOMPARE(textColour(dashboard(), "status"), theme::kGreen);

    _service->queueJob(kShop, QueuedJob{42, "a.pdf", makePdf(1), copies, color, "1", {}});
    QTRY_VERIFY_WITH_TIMEOUT(_jobs->totalJobsToday() == 1, 30000);
    texts = shownTexts(dashboard());
    for (const QString &text : {QStringLiteral("1"), QStringLiteral("Job ID: 42"), details})
        QVERIFY2(texts.contains(text), qPrintable(text));
    QVERIFY(!texts.contains("No jobs printed yet"));

    QTest::mouseClick(button("startStopButton"), Qt::LeftButton);
    QVERIFY(!_jobs->isRunning());
    texts = shownTexts(dashboard());
    for (const QString &text : {QStringLiteral("Status: Stopped"), QStringLiteral("OFF"), QStringLiteral("Start Agent"),
                                QStringLiteral("Job ID: 42"), details})
        QVERIFY2(texts.contains(text), qPrintable(text));
    QCOMPARE(textColour(dashboard(), "status"), theme::kRed);
}

void TestDashboard::logoutClearsTheSignInButKeepsTheCount()
{
    QCOMPARE(QCoro::waitFor(_signIn->save(kShop, "Corner Prints", "key-7")), QString());
    _signIn->setPrintMode("color");
    showDashboard();
    _service->queueJob(kShop, QueuedJob{42, "a.jpg", makeJpeg(200, 100), 1, "bw", "1", {}});
    QTest::mouseClick(button("startStopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(_jobs->totalJobsToday() == 1, 30000);
    const std::optional<PrintJob> lastJob = _jobs->lastJob();

    QTest::mouseClick(button("logoutButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<LoginScreen *>(_stack->top()), 10000);

    QCOMPARE(_stack->screens().size(), 1);
    QVERIFY(!_stack->back());
    for (const char *key : {"shop_id", "shop_name", "print_mode"})
        QVERIFY2(!_preferences->text(key), key);
    QCOMPARE(QCoro::waitFor(_keyring.read("api_key")).value, std::nullopt);
    QVERIFY(!_jobs->isRunning());
    QCOMPARE(_jobs->statusText(), QString("Stopped"));
    QCOMPARE(_jobs->totalJobsToday(), 1);
    QCOMPARE(_jobs->lastJob(), lastJob);
    QCOMPARE(_api->shopId(), std::nullopt);
    QCOMPARE(_api->apiKey(), std::nullopt);
    QCOMPARE(_api->shopName(), QString("Corner Prints"));

    // A fresh login screen: empty fields, no banner.
    auto *login = qobject_cast<LoginScreen *>(_stack->top());
    QCOMPARE(login->findChild<QLineEdit *>("emailField")->text(), QString());
    QCOMPARE(login->findChild<QLineEdit *>("passwordField")->text(), QString());
    QCOMPARE(login->loginError(), std::nullopt);
}

void TestDashboard::settingsOpenOnTop()
{
    showDashboard();
    QAbstractButton *settings = button("settingsButton");
    QVERIFY(settings->isVisibleTo(dashboard()));
    QCOMPARE(settings->toolTip(), QString("Settings"));
    QTest::mouseClick(settings, Qt::LeftButton);
    QCOMPARE(_stack->screens().size(), 2);
    QVERIFY(qobject_cast<SettingsScreen *>(_stack->top()));
    QVERIFY(_stack->back());
    QVERIFY(dashboard());
}

void TestDashboard::posterOpensForTheSignedInShop_data()
{
    QTest::addColumn<std::optional<QString>>("shopId");
    QTest::addColumn<std::optional<QString>>("shopName");
    QTest::addColumn<QString>("posterName");
    QTest::newRow("named shop") << std::optional<QString>(kShop) << std::optional<QString>("Corner Prints")
                                << "Corner Prints";
    QTest::newRow("no shop name") << std::optional<QString>(kShop) << std::optional<QString>() << kShop;
    QTest::newRow("no shop id") << std::optional<QString>() << std::optional<QString>("Corner Prints") << QString();
}

void TestDashboard::posterOpensForTheSignedInShop()
{
    QFETCH(std::optional<QString>, shopId);
    QFETCH(std::optional<QString>, shopName);
    QFETCH(QString, posterName);
    _api->setShopId(shopId);
    _api->setShopName(shopName);
    showDashboard();
    QAbstractButton *poster = button("qrPosterButton");
    QVERIFY(poster->isVisibleTo(dashboard()));
    QCOMPARE(poster->toolTip(), QString("Print Shop QR Code"));
    QTest::mouseClick(poster, Qt::LeftButton);
    if (!shopId) {
        // Nothing opens and nothing is said.
        QCOMPARE(_stack->screens().size(), 1);
        QCOMPARE(_stack->noticeText(), QString());
        return;
    }
    auto *preview = qobject_cast<QrPreviewScreen *>(_stack->top());
    QVERIFY(preview);
    QCOMPARE(preview->shopId(), *shopId);
    QCOMPARE(preview->shopName(), posterName);
}

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    theme::applyDarkLook(application);
    TestDashboard test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_dashboard.moc"
