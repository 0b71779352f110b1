/*
 * Drives the settings screen through its real widgets and checks the effect in the job manager,
 * the preferences, the job store, the local service and the autostart folder. Before each test a
 * fresh harness is built with a shop already signed in and a plain widget at the bottom of the
 * screen stack; the test then opens a screen, finds its controls by object name, clicks or types,
 * and polls for results that arrive through the event loop. The helpers search whatever screen is
 * on top when they are called, so the same name finds the new screen's control after a back and a
 * reopen. Teardown has an order: the harness, which owns the stack and its screens, goes before
 * the context and login item a screen may refer to.
 */
#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/printer_watch.h"
#include "services/sign_in_store.h"
#include "support/forwarding_backend.h"
#include "support/screen_harness.h"
#ifndef Q_OS_WIN
#include "platform/unix/cups_printer_backend.h"
#include "support/cups_fixture.h"
#endif
#include "ui/app_context.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/settings_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPrintDialog>
#include <QScrollArea>
#include <QScrollBar>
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

// Signs the harness in and also keys the pricing kept by the service and by the job store, so a
// lookup with it finds what the screen pushed.
const QString kShop = QStringLiteral("shop-7");
// Used both to script an answer for a push and to pick the pushes out of the requests the service
// recorded.
const QByteArray kPricingPath = "/api/update-pricing.php";

// What the job manager held at each of its announcements.
struct Announced
{
    // Copied while the signal is being handled; read after the push, the job manager would show
    // just its final values and not the order in which they arrived.
    double bwRate;
    double colorRate;
    QString upiId;
};

// Gathers labels first and buttons second, so the order is not that of the page and callers should
// test for membership. isVisibleTo() leaves out a text hidden itself or inside a hidden parent,
// without asking whether the window is on show.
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

// Qt Test runs initTestCase() once, but init() and cleanup() around every test function and every
// data row, so even a row of readsRates() gets its own harness.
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
    void opensWithTheShopsOwnPricingAfterARestart();
    void modeIsStoredAndSurvivesANewScreenButNotALogout();
    void eachButtonPushesAllFourValues_data();
    void eachButtonPushesAllFourValues();
    void failedPushLeavesTheJobManager_data();
    void failedPushLeavesTheJobManager();
    void answerAfterClosingStillUpdatesTheJobManager();
    void startAtLoginSwitchesTheAutostartEntry();
    void refusedLoginItemRevertsTheSwitch();
    void printerRowOpensThePrintDialog();
    void announcementsKeepThePageTheTypingAndTheFocus();
#ifndef Q_OS_WIN
    void printersCardListsTheQueuesAndSavesTheChoice();
#endif

private:
    // init() calls this for every test; a test that needs its own printer backend calls it again,
    // which replaces the harness and the screen stack inside it.
    void makeHarness(std::unique_ptr<PrinterBackend> backend = {});
    // Returns null when the screen did not begin in its loading state or was still loading after
    // the time limit, so callers check the result before using any control.
    SettingsScreen *openScreen(AppContext &context);
    SettingsScreen *openScreen()
    {
        return openScreen(*_h->context);
    }
    // Null when the top screen has no such field. A pointer from here belongs to that one screen
    // and must not be used once the screen is popped.
    QLineEdit *field(const char *name) const
    {
        return _h->stack->top()->findChild<QLineEdit *>(name);
    }
    QAbstractButton *button(const char *name) const
    {
        return _h->stack->top()->findChild<QAbstractButton *>(name);
    }
    // Judges by the mark the operator sees, not by printMode(), so the two can be checked against
    // each other. The named button has to exist on the top screen; one without a mark counts as
    // not selected.
    bool isSelected(const char *mode) const
    {
        const QLabel *mark = button(mode)->findChild<QLabel *>("selectedMark");
        return mark && mark->isVisibleTo(_h->stack->top());
    }

    // Lives as long as the test object, because XDG_CONFIG_HOME points here for the whole run;
    // cleanup() removes the entry file between tests.
    QTemporaryDir _configHome;
#ifndef Q_OS_WIN
    // The screen lists this PC's printers: here, a private print server's queues.
    std::unique_ptr<CupsFixture> _cups;
#endif
    // Members are destroyed in reverse order, which would take the two below before the harness.
    // cleanup() therefore resets all three itself, harness first.
    std::unique_ptr<ScreenHarness> _h;
    // Filled in by one test alone and empty otherwise, so that resetting them in cleanup() does
    // nothing for the rest.
    std::optional<XdgAutostartLoginItem> _undescribed;
    std::optional<AppContext> _otherContext;
};

void TestSettingsScreen::initTestCase()
{
    // The autostart entry goes to a private configuration folder, never the user's.
    QVERIFY(_configHome.isValid());
    // Set before init() first runs, so that every login item made later puts its entry under this
    // folder.
    qputenv("XDG_CONFIG_HOME", _configHome.path().toLocal8Bit());
#ifndef Q_OS_WIN
    // One print server serves the whole run, as its queues are the same for all tests; just the
    // harness is rebuilt.
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    // The name and the description differ on purpose: the lists show "Laser A" while the
    // preferences and the job manager hold "laser_a", so a mix-up of the two makes a comparison
    // fail.
    QVERIFY(_cups->addQueue("front_desk", "Front desk"));
    QVERIFY(_cups->addQueue("laser_a", "Laser A"));
    QVERIFY(_cups->addQueue("pdf_out", "Saves PDF files"));
    QVERIFY(_cups->addQueue("photo_b", "Photo B"));
    QVERIFY(_cups->setDefault("front_desk"));
#endif
}

void TestSettingsScreen::init()
{
    makeHarness();
}

void TestSettingsScreen::makeHarness(std::unique_ptr<PrinterBackend> backend)
{
    // Dropped first, since the assignment below would build the new harness while the old one was
    // still alive.
    _h.reset();
    _h = std::make_unique<ScreenHarness>(local::Shop{"owner@corner-prints.test", "pw", kShop, "Corner Prints", "key-7"},
                                         ScreenHarness::Client{"key-7", kShop, "Corner Prints"},
                                         std::chrono::milliseconds(50), std::move(backend));
    QVERIFY(_h->isValid());
    // A login item without a described command refuses to be switched on; these two parts come
    // back as the Exec line of the autostart entry.
    _h->loginItem.describe(QStringLiteral("/opt/zelmora/zelmora-agent"), {QStringLiteral("--autostart")});
    // save() answers with an error text, so the empty string means it succeeded.
    QCOMPARE(QCoro::waitFor(_h->signIn->save(kShop, "Corner Prints", "key-7")), QString());
    // The bottom screen, as the dashboard is in the agent: the settings screen can always go back.
    _h->stack->push(new QWidget);
    // Clicks, focus and scroll ranges need a window that is really on screen, so it is shown and
    // exposed before a test begins.
    _h->stack->show();
    QVERIFY(QTest::qWaitForWindowExposed(_h->stack.get()));
}

void TestSettingsScreen::cleanup()
{
    // Must come before the harness goes, as the path is asked of its login item. An entry left
    // behind would make the switch start out checked in the next test. Removing a file that isn't
    // there does no harm.
    QFile::remove(_h->loginItem.entryPath());
    _h.reset();
    // The context was built with a reference to the undescribed login item, so it goes before that
    // item does.
    _otherContext.reset();
    _undescribed.reset();
}

SettingsScreen *TestSettingsScreen::openScreen(AppContext &context)
{
    auto *screen = new SettingsScreen(context);
    _h->stack->push(screen);
    // The loading view comes first; the loaded one replaces it without the caller waiting.
    if (!screen->isLoading())
        return nullptr;
    // The wait runs the event loop, which lets the loading proceed; after 5 seconds the null
    // result fails the caller's check instead of hanging the run.
    if (!QTest::qWaitFor([screen] { return !screen->isLoading(); }, 5000))
        return nullptr;
    return screen;
}

// The rule behind the rows: the text, less blanks at its ends, must be a number as a whole, or the
// fallback is returned unchanged. A negative or infinite value or NaN is still a number here, so
// no range is enforced at this point.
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
    // With a fallback of 5, this tells a typed zero from a missing value.
    QTest::newRow("zero") << "0" << 5.0 << 0.0;
    QTest::newRow("trailing point") << "5." << 2.0 << 5.0;
    QTest::newRow("leading point") << ".5" << 2.0 << 0.5;
    QTest::newRow("Infinity") << "Infinity" << 2.0 << inf;
    QTest::newRow("negative Infinity") << "-Infinity" << 2.0 << -inf;
    QTest::newRow("NaN") << " NaN " << 2.0 << std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("signed NaN") << "-NaN" << 5.0 << std::numeric_limits<double>::quiet_NaN();
    // 1e400 is beyond the largest double, about 1.8e308; it counts as a number too large to hold,
    // not as bad text, so the fallback is not used.
    QTest::newRow("overflowing exponent") << "1e400" << 2.0 << inf;
    QTest::newRow("underflowing exponent") << "1e-400" << 2.0 << 0.0;
    QTest::newRow("empty b/w") << "" << 2.0 << 2.0;
    QTest::newRow("empty colour") << "" << 5.0 << 5.0;
    QTest::newRow("only blanks") << "   " << 5.0 << 5.0;
    QTest::newRow("word") << "abc" << 2.0 << 2.0;
    QTest::newRow("decimal comma") << "2,5" << 2.0 << 2.0;
    // Stopping at the blank would give 2 and dropping it would give 25; the fallback 5 differs
    // from both, so the row shows that the whole text was refused.
    QTest::newRow("blank inside") << "2 5" << 5.0 << 5.0;
    QTest::newRow("rupee sign") << "₹3" << 2.0 << 2.0;
    QTest::newRow("lone point") << "." << 2.0 << 2.0;
    QTest::newRow("lone sign") << "-" << 2.0 << 2.0;
    // Taking just the leading digits would give 1, so the result 2 shows that a half-written
    // exponent spoils the whole text.
    QTest::newRow("exponent without digits") << "1e" << 2.0 << 2.0;
    // Read as hexadecimal this would be 16, and up to the x it would be 0; neither is accepted.
    QTest::newRow("hexadecimal") << "0x10" << 2.0 << 2.0;
    QTest::newRow("lower-case infinity") << "inf" << 2.0 << 2.0;
    // The character is a decimal digit three in Unicode, yet just the ASCII digits count.
    QTest::newRow("Arabic-Indic digits") << "٣" << 2.0 << 2.0;
    QTest::newRow("two signs") << "--1" << 2.0 << 2.0;
}

void TestSettingsScreen::readsRates()
{
    QFETCH(QString, text);
    QFETCH(double, fallback);
    QFETCH(double, expected);
    // QCOMPARE allows ordinary doubles a small relative difference, and matches NaN with NaN and
    // an infinity with one of the same sign, so the special rows need no check of their own.
    QCOMPARE(SettingsScreen::readRate(text, fallback), expected);
}

void TestSettingsScreen::opensWithTheJobManagersValues()
{
    SettingsScreen *screen = openScreen();
    QVERIFY(screen);
    const QStringList texts = shownTexts(screen);
    // contains() on a list compares whole texts, so every entry must match a label or button
    // exactly, down to the blank after the rupee sign.
    for (const char *text :
         {"Settings", "PRINT SETTINGS", "System Printer Settings", "Manage default printer and paper size",
          "PRICING SETTINGS", "B&W Rate", "Color Rate", "₹ ", "Save Rates to Server", "OPERATION MODE", "Photo",
          "Highest quality, optimized for color prints", "Zerox", "Optimized for speed and high-volume documents",
          "Update Mode on Website", "PAYMENT SETTINGS", "UPI ID (for Customer Payment)",
          "Update Payment Info on Website", "Zelmora Agent v1.2.1"})
        QVERIFY2(texts.contains(text), text);
    // No mode has been stored for this fresh sign-in, so Photo is the starting value.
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
    _h->jobs->updateLocalRates(2.5, 12);
    // The screen still open at this point is not examined; it is popped and a second one opened,
    // to show that the values are read on opening.
    _h->jobs->updateLocalUpi("corner@upi");
    QVERIFY(_h->stack->back());
    QVERIFY(openScreen());
    QCOMPARE(field("bwRateField")->text(), QString("2.50"));
    QCOMPARE(field("colorRateField")->text(), QString("12.00"));
    QCOMPARE(field("upiField")->text(), QString("corner@upi"));
}

// A restart: the job store has what the shop pushed before, the job manager starts at the first rates. The screen
// shows the shop's own, and a push of the UPI id alone sends the shop's own rates with it, never 2.00 and 5.00.
void TestSettingsScreen::opensWithTheShopsOwnPricingAfterARestart()
{
    JobStore &store = _h->jobs->jobStore();
    // An hour back, so that the time recorded by the later push can be told from this one at the
    // end of the test.
    const QDateTime morning = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QVERIFY(QCoro::waitFor(store.recordRates(kShop, 3.0, 10.0, morning)).ok());
    QVERIFY(QCoro::waitFor(store.recordUpi(kShop, "corner@upi", morning)).ok());
    // A second shop with quite different rates: if the store were read without regard to the shop
    // id, 7.00 or 70.00 could turn up in the fields.
    QVERIFY(QCoro::waitFor(store.recordRates("shop-elsewhere", 7.0, 70.0, morning)).ok());
    // The store has been written but the job manager still holds its first rate, so the 3.00 seen
    // below can't have been there before the screen opened.
    QCOMPARE(_h->jobs->bwRate(), 2.0);

    QVERIFY(openScreen());
    QCOMPARE(field("bwRateField")->text(), QString("3.00"));
    QCOMPARE(field("colorRateField")->text(), QString("10.00"));
    QCOMPARE(field("upiField")->text(), QString("corner@upi"));
    field("upiField")->setText("new@upi");
    QTest::mouseClick(button("updatePaymentButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(_h->service->pricing(kShop), 5000);
    const local::Pricing pricing = *_h->service->pricing(kShop);
    // The untouched field reads "3.00", which becomes the number 3 and travels as "3.0"; two
    // decimals are for display alone.
    QCOMPARE(pricing.priceBw, QString("3.0"));
    QCOMPARE(pricing.priceColor, QString("10.0"));
    QCOMPARE(pricing.upiId, QString("new@upi"));
    // The service holds the values before the agent has dealt with the answer, so the notice is
    // awaited before the store is read.
    QTRY_COMPARE(_h->stack->noticeText(), QString("Pricing updated successfully"));
    // And kept for the next start.
    QCoro::waitFor(store.committed());
    const std::optional<JobStore::Pricing> kept = QCoro::waitFor(store.pricing(kShop));
    QVERIFY(kept);
    QCOMPARE(kept->upiId, QString("new@upi"));
    QCOMPARE(kept->colorRate, 10.0);
    QVERIFY(kept->upiSince > morning);
}

void TestSettingsScreen::modeIsStoredAndSurvivesANewScreenButNotALogout()
{
    SettingsScreen *screen = openScreen();
    QVERIFY(screen);
    // Typed and not saved, so it exists nowhere but in the field when the mode changes.
    field("bwRateField")->setText("7.25");
    QSignalSpy announcements(_h->jobs.get(), &JobManager::changed);

    QTest::mouseClick(button("modeZerox"), Qt::LeftButton);
    QTRY_COMPARE(screen->printMode(), QString("Zerox"));
    QCOMPARE(_h->preferences->text("print_mode"), QString("Zerox"));
    QVERIFY(announcements.count() >= 1);
    QVERIFY(isSelected("modeZerox"));
    QVERIFY(!isSelected("modePhoto"));
    // Rebuilt, yet what was typed stays; and the server has heard nothing.
    QCOMPARE(field("bwRateField")->text(), QString("7.25"));
    // That nothing was sent can't be polled for, so a push started by mistake gets 100 ms to reach
    // the service before the check.
    QTest::qWait(100);
    QCOMPARE(_h->service->pricing(kShop), std::nullopt);

    QVERIFY(_h->stack->back());
    QVERIFY(openScreen());
    QVERIFY(isSelected("modeZerox"));

    // Signing out forgets the stored mode too, which is why the screen opened next is back at
    // Photo.
    QCOMPARE(QCoro::waitFor(_h->signIn->clear()), QString());
    QVERIFY(_h->stack->back());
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

// Whichever button is pressed, the whole set goes out, cleaned up on the way: "  3.5 " is sent as
// 3.5, the empty colour field as its fallback 5.0, and the UPI id without its blanks and tab.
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

    // Recording starts after the mode was switched, because that announces a change as well and
    // would upset the count of two.
    QList<Announced> announced;
    connect(_h->jobs.get(), &JobManager::changed, this, [&] {
        announced.append({_h->jobs->bwRate(), _h->jobs->colorRate(), _h->jobs->upiId()});
    });
    QTest::mouseClick(button(buttonName.constData()), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(_h->service->pricing(kShop), 5000);

    const local::Pricing pricing = *_h->service->pricing(kShop);
    QCOMPARE(pricing.priceBw, QString("3.5"));
    QCOMPARE(pricing.priceColor, QString("5.0"));
    QCOMPARE(pricing.printMode, QString("Zerox"));
    QCOMPARE(pricing.upiId, QString("corner@upi"));
    // The stored pricing would look the same after two identical pushes; counting the requests
    // shows that one click sends one.
    QList<local::RecordedRequest> pushes;
    for (const local::RecordedRequest &request : _h->service->requests())
        if (request.path() == kPricingPath)
            pushes << request;
    QCOMPARE(pushes.size(), 1);
    const QUrlQuery form(QString::fromUtf8(pushes.first().body));
    QCOMPARE(form.queryItemValue("shop_id"), kShop);
    QCOMPARE(form.queryItemValue("print_mode"), QString("Zerox"));

    // Rates first, then the UPI id: two announcements.
    QTRY_COMPARE(_h->stack->noticeText(), QString("Pricing updated successfully"));
    QCOMPARE(_h->stack->noticeColor(), theme::kGreen);
    QCOMPARE(announced.size(), 2);
    QCOMPARE(announced[0].bwRate, 3.5);
    QCOMPARE(announced[0].colorRate, 5.0);
    // Still empty at the first announcement: a listener hears of the new rates before the new UPI
    // id is in place.
    QCOMPARE(announced[0].upiId, QString());
    QCOMPARE(announced[1].upiId, QString("corner@upi"));
    // The fields keep what was typed.
    QCOMPARE(field("bwRateField")->text(), QString("  3.5 "));
    // 5.0 was sent and applied, yet the field stays empty; the fallback is not written back into
    // it.
    QCOMPARE(field("colorRateField")->text(), QString());
}

void TestSettingsScreen::failedPushLeavesTheJobManager_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("notice");
    // The body claims success, so this row shows that the HTTP status is decisive.
    QTest::newRow("server error") << 500 << QByteArray(R"({"status":"success"})") << "Update failed";
    QTest::newRow("refused") << 200 << QByteArray(R"({"status":"error","message":"Rates too high"})")
                             << "Rates too high";
    QTest::newRow("no message") << 200 << QByteArray(R"({"status":"error"})") << "Could not update pricing";
    // A message that is a number is treated like a missing one, and 7 never reaches the notice.
    QTest::newRow("message not text") << 200 << QByteArray(R"({"status":"error","message":7})")
                                      << "Could not update pricing";
}

void TestSettingsScreen::failedPushLeavesTheJobManager()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, notice);
    QVERIFY(openScreen());
    _h->service->script(kPricingPath, ScriptedResponse{status, body});
    field("bwRateField")->setText("9");
    field("upiField")->setText("corner@upi");
    // Set up after the screen has opened, so the zero below speaks for the failed push alone.
    QSignalSpy announcements(_h->jobs.get(), &JobManager::changed);

    QTest::mouseClick(button("saveRatesButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(_h->stack->noticeText(), notice, 5000);
    QCOMPARE(_h->stack->noticeColor(), theme::kRed);
    // Neither the rates nor the UPI id may be applied on a failure; a single announcement would
    // mean that part of the push had got through.
    QCOMPARE(announcements.count(), 0);
    QCOMPARE(_h->jobs->bwRate(), 2.0);
    QCOMPARE(_h->jobs->colorRate(), 5.0);
    QCOMPARE(_h->jobs->upiId(), QString());
}

void TestSettingsScreen::answerAfterClosingStillUpdatesTheJobManager()
{
    QVERIFY(openScreen());
    field("bwRateField")->setText("4");
    field("upiField")->setText("corner@upi");
    QTest::mouseClick(button("updatePaymentButton"), Qt::LeftButton);
    QVERIFY(_h->stack->back());
    // Carries out any deletion already posted, so that it doesn't wait for the event loop to come
    // round while the answer is on its way.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QTRY_COMPARE_WITH_TIMEOUT(_h->jobs->upiId(), QString("corner@upi"), 5000);
    QCOMPARE(_h->jobs->bwRate(), 4.0);
    // The values are applied without the screen, but the operator, who has left it, gets no
    // notice.
    QCOMPARE(_h->stack->noticeText(), QString());
}

void TestSettingsScreen::startAtLoginSwitchesTheAutostartEntry()
{
    const QString entry = _configHome.filePath("autostart/zelmora-agent.desktop");
    // Checked before anything is clicked: if the entry lay elsewhere, the test would alter a real
    // autostart folder.
    QCOMPARE(_h->loginItem.entryPath(), entry);
    QVERIFY(openScreen());
    QAbstractButton *toggle = button("startAtLoginSwitch");
    QVERIFY(!toggle->isChecked());

    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(toggle->isChecked());
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("Exec=/opt/zelmora/zelmora-agent --autostart"));

    // A new screen shows what the system holds.
    QVERIFY(_h->stack->back());
    QVERIFY(openScreen());
    // Fetched again, since the earlier pointer belongs to the screen just popped.
    toggle = button("startAtLoginSwitch");
    QVERIFY(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(!toggle->isChecked());
    // Switching off removes the file, so its presence alone stands for the setting, and that is
    // what a newly opened screen reflects.
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(_h->stack->noticeText(), QString());
}

void TestSettingsScreen::refusedLoginItemRevertsTheSwitch()
{
    // Nothing described: the login item refuses to be switched on.
    // Both outlive the screen, which still lists the printers after the test ends: the harness goes first.
    _undescribed.emplace();
    // Shares the harness's job manager, sign-in store and opener; the login item alone is
    // exchanged, so the refusal can come from nothing else.
    _otherContext.emplace(AppContext{*_h->jobs, *_h->signIn, _h->opener, *_undescribed});
    XdgAutostartLoginItem &undescribed = *_undescribed;
    QVERIFY(openScreen(*_otherContext));
    QAbstractButton *toggle = button("startAtLoginSwitch");
    QTest::mouseClick(toggle, Qt::LeftButton);
    // The click itself checks the switch; the refusal must put it back, so that it shows what the
    // system holds and not what was asked for.
    QVERIFY(!toggle->isChecked());
    QVERIFY(!QFile::exists(undescribed.entryPath()));
    QCOMPARE(_h->stack->noticeText(), QString("Could not turn on start at log-in"));
    QCOMPARE(_h->stack->noticeColor(), theme::kRed);
}

void TestSettingsScreen::printerRowOpensThePrintDialog()
{
    QVERIFY(openScreen());
    QTest::mouseClick(button("printerSettingsRow"), Qt::LeftButton);
    QPrintDialog *dialog = nullptr;
    // The assignment sits inside the polled condition, so the search is repeated until the dialog
    // exists and is visible, and the pointer is then ready for use.
    QTRY_VERIFY((dialog = _h->stack->top()->findChild<QPrintDialog *>()) && dialog->isVisible());
    dialog->reject();
    QTRY_VERIFY(!_h->stack->top()->findChild<QPrintDialog *>());
}

void TestSettingsScreen::announcementsKeepThePageTheTypingAndTheFocus()
{
    SettingsScreen *screen = openScreen();
    QVERIFY(screen);
    // A line edit gets keyboard focus just in an active window, and the focus is part of what is
    // compared below.
    QTRY_VERIFY(QTest::qWaitForWindowActive(_h->stack.get()));
    QTest::mouseClick(button("modeZerox"), Qt::LeftButton);
    QTRY_VERIFY(isSelected("modeZerox"));
    // Taken after the mode switch, which may rebuild the page. The same pointers in the same order
    // later on show that the announcements replaced no widget.
    const QList<QWidget *> before = screen->findChildren<QWidget *>();
    auto *scroll = screen->findChild<QScrollArea *>();
    QScrollBar *bar = scroll->verticalScrollBar();
    // Until the layout gives the page something to scroll, the maximum is 0 and half of it would
    // be no test of the position.
    QTRY_VERIFY(bar->maximum() > 0);
    // Half-way through typing a rate, scrolled down to it.
    QLineEdit *rate = field("colorRateField");
    rate->setFocus();
    QTRY_VERIFY(rate->hasFocus());
    QTest::keyClicks(rate, "7.");
    QCOMPARE(rate->text(), QString("5.007."));
    // Moved away from the end, where setting the text again would leave the cursor, so such a
    // reset would be noticed.
    rate->setCursorPosition(2);
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value();

    // What the job manager announces while the operator types: rates pushed from elsewhere, a printer choice.
    QSignalSpy announcements(_h->jobs.get(), &JobManager::changed);
    // The colour rate becomes 9, so a screen that refreshed its fields here would overwrite the
    // half-typed text with "9.00".
    _h->jobs->updateLocalRates(3, 9);
    _h->jobs->setShopPrinters(ShopPrinters{"laser_a", QString()});
    QVERIFY(announcements.count() >= 2);
    // Widgets due for deletion go now, and the short wait lets queued work run, so a late rebuild
    // would show up in the comparisons below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(50);

    QVERIFY(isSelected("modeZerox"));
    QCOMPARE(screen->findChildren<QWidget *>(), before);
    QCOMPARE(field("colorRateField"), rate);
    QCOMPARE(rate->text(), QString("5.007."));
    QCOMPARE(rate->cursorPosition(), 2);
    QVERIFY(rate->hasFocus());
    QCOMPARE(bar->value(), scrolled);
    // Typing goes on where it was.
    QTest::keyClicks(rate, "1");
    // The character goes in at position 2 of "5.007.": "5." and "1" and "007." make "5.1007.".
    QCOMPARE(rate->text(), QString("5.1007."));
}

#ifndef Q_OS_WIN
namespace {

// The print server's queues, one of them marked as the Windows spooler marks a PDF, XPS, OneNote or fax queue.
class MarksPdfQueue : public ForwardingBackend
{
public:
    MarksPdfQueue() : ForwardingBackend(std::make_unique<CupsPrinterBackend>()) {}

    // The call is taken by value, so the coroutine keeps its own share of it across the co_await.
    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override
    {
        PrinterList list = co_await inner().listPrinters(call);
        // Assigns the flag for every queue instead of just setting it for one, so it is true for
        // pdf_out alone whatever the server reported.
        for (PrinterRecord &record : list.printers)
            record.savesToFile = record.id == QLatin1String("pdf_out");
        co_return list;
    }
};

QStringList items(const QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// As the operator picks an entry with the keyboard: each step is a choice, as a pick from the open list is.
void pick(QComboBox *box, const QString &text)
{
    const int wanted = box->findText(text);
    QVERIFY2(wanted >= 0, qPrintable(text));
    // From the first entry to "Photo B" at index 3 takes three Down keys, and the entries passed
    // on the way are chosen for a moment too. The limit of ten steps ends the loop if the box
    // doesn't react to the keys.
    for (int guard = 0; box->currentIndex() != wanted && guard < 10; ++guard)
        QTest::keyClick(box, box->currentIndex() < wanted ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(box->currentText(), text);
}

} // namespace

void TestSettingsScreen::printersCardListsTheQueuesAndSavesTheChoice()
{
    // Replaces the harness from init(), because the backend has to be in place before the screen
    // asks for the printers.
    makeHarness(std::make_unique<MarksPdfQueue>());
    SettingsScreen *screen = openScreen();
    QVERIFY(screen);
    auto *gray = screen->findChild<QComboBox *>("grayPrinterBox");
    auto *color = screen->findChild<QComboBox *>("colorPrinterBox");
    QVERIFY(gray && color && gray->isVisibleTo(screen) && color->isVisibleTo(screen));
    QVERIFY(shownTexts(screen).contains("Gray jobs"));
    QVERIFY(shownTexts(screen).contains("Colour jobs"));
    // The queue that saves files is not offered.
    const QStringList offered{SettingsScreen::kSystemDefaultPrinter, "Front desk", "Laser A", "Photo B"};
    // Polled, as the queue list may arrive after the screen has finished loading; the colour list
    // is then compared directly.
    QTRY_COMPARE(items(gray), offered);
    QCOMPARE(items(color), offered);
    QCOMPARE(gray->currentText(), SettingsScreen::kSystemDefaultPrinter);
    QCOMPARE(color->currentText(), SettingsScreen::kSystemDefaultPrinter);
    // Not on Windows: nothing moves the default printer.
    QVERIFY(!screen->findChild<QLabel *>("movingDefaultHint")->isVisibleTo(screen));

    pick(color, "Photo B");
    // Stored by the printer's name, the default as the empty text, and applied at once.
    QCOMPARE(_h->preferences->text("printer_color"), std::optional<QString>("photo_b"));
    // An empty text, not a missing value: choosing one kind of printer stores both, and the
    // default is written down as a choice.
    QCOMPARE(_h->preferences->text("printer_gray"), std::optional<QString>(""));
    QCOMPARE(_h->jobs->printService().shopPrinters(), (ShopPrinters{"", "photo_b"}));
    pick(gray, "Laser A");
    QCOMPARE(_h->jobs->printService().shopPrinters(), (ShopPrinters{"laser_a", "photo_b"}));
    // Rebuilt by the announcement that followed, the lists keep what was chosen.
    QCOMPARE(screen->findChild<QComboBox *>("grayPrinterBox")->currentText(), QString("Laser A"));
    pick(gray, SettingsScreen::kSystemDefaultPrinter);
    QCOMPARE(_h->jobs->printService().shopPrinters(), (ShopPrinters{"", "photo_b"}));
    QCOMPARE(_h->preferences->text("printer_gray"), std::optional<QString>(""));

    // A printer chosen earlier and gone since stays chosen, shown so; the default is never shown in its place.
    QVERIFY(_h->signIn->setPrinters(ShopPrinters{"laser_a", "photo_old"}));
    // The store and the job manager are brought into line by hand here; saving to the store
    // doesn't by itself tell the job manager.
    _h->jobs->setShopPrinters(_h->signIn->printers());
    _h->stack->back();
    screen = openScreen();
    QVERIFY(screen);
    color = screen->findChild<QComboBox *>("colorPrinterBox");
    // The missing printer is added after the real queues under its stored name, the one thing
    // still known of it.
    QTRY_COMPARE(items(color), offered + QStringList{"photo_old (not available)"});
    QCOMPARE(color->currentText(), QString("photo_old (not available)"));
    QCOMPARE(screen->findChild<QComboBox *>("grayPrinterBox")->currentText(), QString("Laser A"));

    // Where Windows moves its default, the card says so while a kind of job goes to the default.
    _h->jobs->printerWatch().setSystemMovesDefault(true);
    _h->jobs->setShopPrinters(ShopPrinters{"", "photo_b"});
    QTRY_VERIFY(screen->findChild<QLabel *>("movingDefaultHint")->isVisibleTo(screen));
    QVERIFY(shownTexts(screen).contains(SettingsScreen::kMovingDefaultHint));
    // Front desk is the default queue itself, but naming it is a fixed choice. With colour on
    // photo_b, no kind of job follows the default any more and the hint goes.
    pick(screen->findChild<QComboBox *>("grayPrinterBox"), "Front desk");
    QTRY_VERIFY(!shownTexts(screen).contains(SettingsScreen::kMovingDefaultHint));
}
#endif

// Written out in place of QTEST_MAIN because the look has to be applied to the application before
// the first screen is built.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    theme::applyDarkLook(application);
    // Declared after the application and so destroyed before it, as anything holding widgets must
    // be.
    TestSettingsScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_screen.moc"
