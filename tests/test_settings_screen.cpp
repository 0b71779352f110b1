#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "support/recording_url_opener.h"
#include "ui/app_context.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/settings_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPrintDialog>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <cmath>
#include <limits>

using namespace zelmora;
using namespace zelmora::ui;
using local::LocalService;
using local::ScriptedResponse;

namespace {

const QString kShop = QStringLiteral("shop-7");
const QByteArray kPricingPath = "/api/update-pricing.php";

// What the job manager held at each of its announcements.
struct Announced
{
    double bwRate;
    double colorRate;
    QString upiId;
};

QStringList shownTexts(const QWidget *screen)
{
    QStringList texts;
    for (const QLabel *label : screen->findChildren<QLabel *>())
        if (label->isVisibleTo(screen) && !label->text().isEmpty())
            texts << label->text();
    for (const QAbstractButton *button : screen->findChildren<QAbstractButton *>())
        if (button->isVisibleTo(screen) && !button->text().isEmpty())
            texts << button->text();
    return texts;
}

} // namespace

class TestSettingsScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void readsRates_data();
    void readsRates();
    void opensWithTheJobManagersValues();
    void modeIsStoredAndSurvivesANewScreenButNotALogout();
    void eachButtonPushesAllFourValues_data();
    void eachButtonPushesAllFourValues();
    void failedPushLeavesTheJobManager_data();
    void failedPushLeavesTheJobManager();
    void answerAfterClosingStillUpdatesTheJobManager();
    void startAtLoginSwitchesTheAutostartEntry();
    void refusedLoginItemRevertsTheSwitch();
    void printerRowOpensThePrintDialog();

private:
    SettingsScreen *openScreen(AppContext &context);
    SettingsScreen *openScreen() { return openScreen(*_context); }
    QLineEdit *field(const char *name) const { return _stack->top()->findChild<QLineEdit *>(name); }
    QAbstractButton *button(const char *name) const { return _stack->top()->findChild<QAbstractButton *>(name); }
    bool isSelected(const char *mode) const { return button(mode)->findChild<QLabel *>("selectedMark"); }

    QTemporaryDir _configHome;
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

void TestSettingsScreen::initTestCase()
{
    // The autostart entry goes to a private configuration folder, never the user's.
    QVERIFY(_configHome.isValid());
    qputenv("XDG_CONFIG_HOME", _configHome.path().toLocal8Bit());
    _loginItem.describe(QStringLiteral("/opt/zelmora/zelmora-agent"), {QStringLiteral("--autostart")});
}

void TestSettingsScreen::init()
{
    _settingsDir = std::make_unique<QTemporaryDir>();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _settingsDir->path());
    _preferences = std::make_unique<Preferences>();
    _signIn = std::make_unique<SignInStore>(*_preferences, _keyring);
    QCOMPARE(QCoro::waitFor(_signIn->save(kShop, "Corner Prints", "key-7")), QString());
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
    // The bottom screen, as the dashboard is in the agent: the settings screen can always go back.
    _stack->push(new QWidget);
    _stack->show();
    QVERIFY(QTest::qWaitForWindowExposed(_stack.get()));
}

void TestSettingsScreen::cleanup()
{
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
    QFile::remove(_loginItem.entryPath());
}

SettingsScreen *TestSettingsScreen::openScreen(AppContext &context)
{
    auto *screen = new SettingsScreen(context);
    _stack->push(screen);
    // The loading view comes first; the loaded one replaces it without the caller waiting.
    if (!screen->isLoading())
        return nullptr;
    if (!QTest::qWaitFor([screen] { return !screen->isLoading(); }, 5000))
        return nullptr;
    return screen;
}

void TestSettingsScreen::readsRates_data()
{
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("fallback");
    QTest::addColumn<double>("expected");
    QTest::newRow("two decimals") << "2.50" << 2.0 << 2.5;
    QTest::newRow("blanks at both ends") << " \t3.5  " << 2.0 << 3.5;
    QTest::newRow("exponent") << "1e1" << 2.0 << 10.0;
    QTest::newRow("negative exponent") << "25E-1" << 2.0 << 2.5;
    QTest::newRow("negative") << "-1" << 2.0 << -1.0;
    QTest::newRow("plus sign") << "+4" << 2.0 << 4.0;
    QTest::newRow("zero") << "0" << 5.0 << 0.0;
    QTest::newRow("trailing point") << "5." << 2.0 << 5.0;
    QTest::newRow("leading point") << ".5" << 2.0 << 0.5;
    QTest::newRow("Infinity") << "Infinity" << 2.0 << inf;
    QTest::newRow("negative Infinity") << "-Infinity" << 2.0 << -inf;
    QTest::newRow("NaN") << " NaN " << 2.0 << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("signed NaN") << "-NaN" << 5.0 << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("overflowing exponent") << "1e400" << 2.0 << inf;
    QTest::newRow("underflowing exponent") << "1e-400" << 2.0 << 0.0;
    QTest::newRow("empty b/w") << "" << 2.0 << 2.0;
    QTest::newRow("empty colour") << "" << 5.0 << 5.0;
    QTest::newRow("only blanks") << "   " << 5.0 << 5.0;
    QTest::newRow("word") << "abc" << 2.0 << 2.0;
    QTest::newRow("decimal comma") << "2,5" << 2.0 << 2.0;
    QTest::newRow("blank inside") << "2 5" << 5.0 << 5.0;
    QTest::newRow("rupee sign") << "₹3" << 2.0 << 2.0;
    QTest::newRow("lone point") << "." << 2.0 << 2.0;
    QTest::newRow("lone sign") << "-" << 2.0 << 2.0;
    QTest::newRow("exponent without digits") << "1e" << 2.0 << 2.0;
    QTest::newRow("hexadecimal") << "0x10" << 2.0 << 2.0;
    QTest::newRow("lower-case infinity") << "inf" << 2.0 << 2.0;
    QTest::newRow("Arabic-Indic digits") << "٣" << 2.0 << 2.0;
    QTest::newRow("two signs") << "--1" << 2.0 << 2.0;
}

void TestSettingsScreen::readsRates()
{
    QFETCH(QString, text);
    QFETCH(double, fallback);
    QFETCH(double, expected);
    QCOMPARE(SettingsScreen::readRate(text, fallback), expected);
}

void TestSettingsScreen::opensWithTheJobManagersValues()
{
    SettingsScreen *screen = openScreen();
    QVERIFY(screen);
    const QStringList texts = shownTexts(screen);
    for (const char *text :
         {"Settings", "PRINT SETTINGS", "System Printer Settings", "Manage default printer and paper size",
          "PRICING SETTINGS", "B&W Rate", "Color Rate", "₹ ", "Save Rates to Server", "OPERATION MODE", "Photo",
          "Highest quality, optimized for color prints", "Zerox", "Optimized for speed and high-volume documents",
          "Update Mode on Website", "PAYMENT SETTINGS", "UPI ID (for Customer Payment)",
          "Update Payment Info on Website", "Zelmora Agent v1.2.1"})
        QVERIFY2(texts.contains(text), text);
    QCOMPARE(screen->printMode(), QString("Photo"));
    QVERIFY(isSelected("modePhoto"));
    QVERIFY(!isSelected("modeZerox"));
    QCOMPARE(field("bwRateField")->text(), QString("2.00"));
    QCOMPARE(field("colorRateField")->text(), QString("5.00"));
    QCOMPARE(field("upiField")->text(), QString());
    QCOMPARE(field("bwRateField")->placeholderText(), QString("2.00"));
    QCOMPARE(field("colorRateField")->placeholderText(), QString("5.00"));
    QCOMPARE(field("upiField")->placeholderText(), QString("e.g. yourname@upi"));

    // What the job manager holds, in two decimals, read afresh by the next screen.
    _jobs->updateLocalRates(2.5, 12);
    _jobs->updateLocalUpi("corner@upi");
    QVERIFY(_stack->back());
    QVERIFY(openScreen());
    QCOMPARE(field("bwRateField")->text(), QString("2.50"));
    QCOMPARE(field("colorRateField")->text(), QString("12.00"));
    QCOMPARE(field("upiField")->text(), QString("corner@upi"));
}

void TestSettingsScreen::modeIsStoredAndSurvivesANewScreenButNotALogout()
{
    SettingsScreen *screen = openScreen();
    QVERIFY(screen);
    field("bwRateField")->setText("7.25");
    QSignalSpy announcements(_jobs.get(), &JobManager::changed);

    QTest::mouseClick(button("modeZerox"), Qt::LeftButton);
    QTRY_COMPARE(screen->printMode(), QString("Zerox"));
    QCOMPARE(_preferences->text("print_mode"), QString("Zerox"));
    QVERIFY(announcements.count() >= 1);
    QVERIFY(isSelected("modeZerox"));
    QVERIFY(!isSelected("modePhoto"));
    // Rebuilt, yet what was typed stays; and the server has heard nothing.
    QCOMPARE(field("bwRateField")->text(), QString("7.25"));
    QTest::qWait(100);
    QCOMPARE(_service->pricing(kShop), std::nullopt);

    QVERIFY(_stack->back());
    QVERIFY(openScreen());
    QVERIFY(isSelected("modeZerox"));

    QCOMPARE(QCoro::waitFor(_signIn->clear()), QString());
    QVERIFY(_stack->back());
    QVERIFY(screen = openScreen());
    QCOMPARE(screen->printMode(), QString("Photo"));
    QVERIFY(isSelected("modePhoto"));
}

void TestSettingsScreen::eachButtonPushesAllFourValues_data()
{
    QTest::addColumn<QByteArray>("buttonName");
    QTest::newRow("rates") << QByteArray("saveRatesButton");
    QTest::newRow("mode") << QByteArray("updateModeButton");
    QTest::newRow("payment") << QByteArray("updatePaymentButton");
}

void TestSettingsScreen::eachButtonPushesAllFourValues()
{
    QFETCH(QByteArray, buttonName);
    SettingsScreen *screen = openScreen();
    QVERIFY(screen);
    QTest::mouseClick(button("modeZerox"), Qt::LeftButton);
    QTRY_COMPARE(screen->printMode(), QString("Zerox"));
    field("bwRateField")->setText("  3.5 ");
    field("colorRateField")->setText("");
    field("upiField")->setText("  corner@upi\t");

    QList<Announced> announced;
    connect(_jobs.get(), &JobManager::changed, this, [&] {
        announced.append({_jobs->bwRate(), _jobs->colorRate(), _jobs->upiId()});
    });
    QTest::mouseClick(button(buttonName.constData()), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(_service->pricing(kShop), 5000);

    const local::Pricing pricing = *_service->pricing(kShop);
    QCOMPARE(pricing.priceBw, QString("3.5"));
    QCOMPARE(pricing.priceColor, QString("5.0"));
    QCOMPARE(pricing.printMode, QString("Zerox"));
    QCOMPARE(pricing.upiId, QString("corner@upi"));
    QList<local::RecordedRequest> pushes;
    for (const local::RecordedRequest &request : _service->requests())
        if (request.path() == kPricingPath)
            pushes << request;
    QCOMPARE(pushes.size(), 1);
    const QUrlQuery form(QString::fromUtf8(pushes.first().body));
    QCOMPARE(form.queryItemValue("shop_id"), kShop);
    QCOMPARE(form.queryItemValue("print_mode"), QString("Zerox"));

    // Rates first, then the UPI id: two announcements.
    QTRY_COMPARE(_stack->noticeText(), QString("Pricing updated successfully"));
    QCOMPARE(_stack->noticeColor(), theme::kGreen);
    QCOMPARE(announced.size(), 2);
    QCOMPARE(announced[0].bwRate, 3.5);
    QCOMPARE(announced[0].colorRate, 5.0);
    QCOMPARE(announced[0].upiId, QString());
    QCOMPARE(announced[1].upiId, QString("corner@upi"));
    // The fields keep what was typed.
    QCOMPARE(field("bwRateField")->text(), QString("  3.5 "));
    QCOMPARE(field("colorRateField")->text(), QString());
}

void TestSettingsScreen::failedPushLeavesTheJobManager_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("notice");
    QTest::newRow("server error") << 500 << QByteArray(R"({"status":"success"})") << "Update failed";
    QTest::newRow("refused") << 200 << QByteArray(R"({"status":"error","message":"Rates too high"})")
                             << "Rates too high";
    QTest::newRow("no message") << 200 << QByteArray(R"({"status":"error"})") << "Could not update pricing";
    QTest::newRow("message not text") << 200 << QByteArray(R"({"status":"error","message":7})")
                                      << "Could not update pricing";
}

void TestSettingsScreen::failedPushLeavesTheJobManager()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, notice);
    QVERIFY(openScreen());
    _service->script(kPricingPath, ScriptedResponse{status, body});
    field("bwRateField")->setText("9");
    field("upiField")->setText("corner@upi");
    QSignalSpy announcements(_jobs.get(), &JobManager::changed);

    QTest::mouseClick(button("saveRatesButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(_stack->noticeText(), notice, 5000);
    QCOMPARE(_stack->noticeColor(), theme::kRed);
    QCOMPARE(announcements.count(), 0);
    QCOMPARE(_jobs->bwRate(), 2.0);
    QCOMPARE(_jobs->colorRate(), 5.0);
    QCOMPARE(_jobs->upiId(), QString());
}

void TestSettingsScreen::answerAfterClosingStillUpdatesTheJobManager()
{
    QVERIFY(openScreen());
    field("bwRateField")->setText("4");
    field("upiField")->setText("corner@upi");
    QTest::mouseClick(button("updatePaymentButton"), Qt::LeftButton);
    QVERIFY(_stack->back());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QTRY_COMPARE_WITH_TIMEOUT(_jobs->upiId(), QString("corner@upi"), 5000);
    QCOMPARE(_jobs->bwRate(), 4.0);
    QCOMPARE(_stack->noticeText(), QString());
}

void TestSettingsScreen::startAtLoginSwitchesTheAutostartEntry()
{
    const QString entry = _configHome.filePath("autostart/zelmora-agent.desktop");
    QCOMPARE(_loginItem.entryPath(), entry);
    QVERIFY(openScreen());
    QAbstractButton *toggle = button("startAtLoginSwitch");
    QVERIFY(!toggle->isChecked());

    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(toggle->isChecked());
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("Exec=/opt/zelmora/zelmora-agent --autostart"));

    // A new screen shows what the system holds.
    QVERIFY(_stack->back());
    QVERIFY(openScreen());
    toggle = button("startAtLoginSwitch");
    QVERIFY(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(!toggle->isChecked());
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(_stack->noticeText(), QString());
}

void TestSettingsScreen::refusedLoginItemRevertsTheSwitch()
{
    // Nothing described: the login item refuses to be switched on.
    XdgAutostartLoginItem undescribed;
    AppContext context{*_jobs, *_signIn, _opener, undescribed};
    QVERIFY(openScreen(context));
    QAbstractButton *toggle = button("startAtLoginSwitch");
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(!toggle->isChecked());
    QVERIFY(!QFile::exists(undescribed.entryPath()));
    QCOMPARE(_stack->noticeText(), QString("Could not turn on start at log-in"));
    QCOMPARE(_stack->noticeColor(), theme::kRed);
}

void TestSettingsScreen::printerRowOpensThePrintDialog()
{
    QVERIFY(openScreen());
    QTest::mouseClick(button("printerSettingsRow"), Qt::LeftButton);
    QPrintDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = _stack->top()->findChild<QPrintDialog *>()) && dialog->isVisible());
    dialog->reject();
    QTRY_VERIFY(!_stack->top()->findChild<QPrintDialog *>());
}

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    theme::applyDarkLook(application);
    TestSettingsScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_screen.moc"
