/*
 * Drives the login screen as an operator would, by keys and clicks, against a local service that
 * records its requests and can be given scripted answers. Before each test a fresh harness puts
 * the screen on a visible stack, with a client that holds a shop name but no shop id or key. A
 * test then signs in, waits for the busy state to end or the dashboard to appear, and compares
 * what is shown with what reached the preferences, the keyring and the client. Two tests leave
 * sign-in aside and look at rendered pixels and animation positions, others at focus, the
 * password's look and the registration link.
 */
#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "support/screen_harness.h"
#include "ui/app_context.h"
#include "ui/dashboard.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/login_screen.h"
#include "ui/screens.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QVariantAnimation>

using namespace zelmora;
using namespace zelmora::ui;
using local::LocalService;
using local::ScriptedResponse;

namespace {

const QByteArray kLoginPath = "/api/agent-login.php";
const QString kEmail = QStringLiteral("owner@corner-prints.test");
// The blanks at both ends are there on purpose: the shop is set up with this exact text, so a
// client that trimmed the password would be refused.
const QString kPassword = QStringLiteral(" s3cret pass ");

// A keyring that refuses writes, as a locked one does.
class LockedSecretStore : public SecretStore
{
public:
    // Reading and removing succeed and only writing fails, so a sign-in gets past the service's
    // answer and breaks at the saving of the key.
    QCoro::Task<SecretRead> read(QString) override { co_return SecretRead{}; }
    QCoro::Task<QString> write(QString, QString) override { co_return QStringLiteral("the keyring is locked"); }
    QCoro::Task<QString> remove(QString) override { co_return QString(); }
};

// Decodes an x-www-form-urlencoded body the way a server does ("+" is a blank).
QString formValue(const QByteArray &body, const QString &key)
{
    // The first pair with the key wins. Keys are compared as they stand, without percent-decoding,
    // which is enough for plain names such as "email".
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        QByteArray value = pair.mid(equals + 1);
        // Must come before the percent-decoding, or an encoded plus would turn into a blank too:
        // "a%2Bb+c" becomes "a%2Bb c" here and "a+b c" below.
        value.replace('+', ' ');
        if (QString::fromUtf8(pair.left(equals)) == key)
            return QUrl::fromPercentEncoding(value);
    }
    // Not an empty string, so a missing key can be told from one sent with an empty value.
    return QStringLiteral("<absent>");
}

} // namespace

class TestLoginScreen : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void signInSavesAndOpensTheDashboard();
    void failedSignIns_data();
    void failedSignIns();
    void lockedKeyringKeepsTheOperatorOnTheScreen();
    void busyStateIgnoresClicksAndEnter();
    void answerAfterTheScreenWentStillSignsIn();
    void cardEntersFromBelow();
    void logoPulseIsNeverClipped();
    void eyeButtonFlipsOnlyTheLook();
    void focusStartsInTheEmailField();
    void registerLink_data();
    void registerLink();

private:
    void signInWith(const QString &email, const QString &password);
    void expectNothingSaved();

    // Rebuilt for each test and each data row, so scripted answers, saved values and the client's
    // state never carry over.
    std::unique_ptr<ScreenHarness> _h;
    // Turns null by itself when the screen is deleted, which is how tests see that it has gone.
    QPointer<LoginScreen> _screen;
};

void TestLoginScreen::init()
{
    // The client's values before the attempt, so a failed one can be seen to leave them alone.
    _h = std::make_unique<ScreenHarness>(local::Shop{kEmail, kPassword, "shop-7", "Corner Prints", "key-7"},
                                         ScreenHarness::Client{std::nullopt, std::nullopt, "Earlier Shop"},
                                         std::chrono::milliseconds(100));
    QVERIFY(_h->isValid());
    // The cast is unchecked: makeLoginScreen has to return a LoginScreen, or everything done
    // through _screen is undefined.
    _screen = static_cast<LoginScreen *>(makeLoginScreen(*_h->context));
    _h->stack->push(_screen);
    _h->stack->show();
    // The banner checks use isVisible(), which is true only when the window around the widget is
    // shown as well.
    QVERIFY(QTest::qWaitForWindowExposed(_h->stack.get()));
}

void TestLoginScreen::cleanup()
{
    _h.reset();
}

// Only starts an attempt and returns without waiting for its end. It acts on whatever _screen
// points to, and finds the widgets by object name, so renaming one in the screen leaves a null
// pointer here.
void TestLoginScreen::signInWith(const QString &email, const QString &password)
{
    auto *emailField = _screen->findChild<QLineEdit *>("emailField");
    auto *passwordField = _screen->findChild<QLineEdit *>("passwordField");
    // Typing appends to what a field holds, so both are emptied first.
    emailField->clear();
    passwordField->clear();
    QTest::keyClicks(emailField, email);
    QTest::keyClicks(passwordField, password);
    QTest::mouseClick(_screen->findChild<QAbstractButton *>("signInButton"), Qt::LeftButton);
}

// Looks at each place a sign-in writes to: preferences, keyring and the client in memory. A failed
// comparison returns from this helper alone; the test is marked failed, but its caller runs on.
void TestLoginScreen::expectNothingSaved()
{
    QCOMPARE(_h->preferences->text("shop_id"), std::nullopt);
    QCOMPARE(_h->preferences->text("shop_name"), std::nullopt);
    QCOMPARE(QCoro::waitFor(_h->keyring.read("api_key")).value, std::nullopt);
    QCOMPARE(_h->api->shopId(), std::nullopt);
    // The name init() gave the client. It must survive a failed attempt, not merely be absent.
    QCOMPARE(_h->api->shopName(), QString("Earlier Shop"));
    QCOMPARE(_h->api->apiKey(), std::nullopt);
}

void TestLoginScreen::signInSavesAndOpensTheDashboard()
{
    // The shop pushed its pricing from this PC before; another's is in memory now.
    const QDateTime before = QDateTime::currentDateTimeUtc().addDays(-3);
    // Black and white is 3.0 and colour 10.0 in the store, against 7.0 and 70.0 in memory below,
    // so the values checked at the end can only have come from the store.
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().recordRates("shop-7", 3.0, 10.0, before)).ok());
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().recordUpi("shop-7", "corner@upi", before)).ok());
    _h->jobs->updateLocalRates(7.0, 70.0);
    // Blanks around the e-mail address go; the password's blanks are part of it.
    signInWith(QStringLiteral("  ") + kEmail + QStringLiteral(" \t"), kPassword);
    // Checked with no wait: the busy state has to begin within the click itself.
    QVERIFY(_screen->isLoading());
    // The cast gives null as long as another kind of screen is on top, so this waits for the
    // dashboard itself.
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<Dashboard *>(_h->stack->top()), 10000);

    const QList<local::RecordedRequest> requests = _h->service->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(formValue(requests[0].body, "email"), kEmail);
    QCOMPARE(formValue(requests[0].body, "password"), kPassword);

    QCOMPARE(_h->preferences->text("shop_id"), QString("shop-7"));
    QCOMPARE(_h->preferences->text("shop_name"), QString("Corner Prints"));
    QCOMPARE(QCoro::waitFor(_h->keyring.read("api_key")).value, QString("key-7"));
    QCOMPARE(_h->api->shopId(), QString("shop-7"));
    QCOMPARE(_h->api->shopName(), QString("Corner Prints"));
    QCOMPARE(_h->api->apiKey(), QString("key-7"));
    // The signed-in shop's own pricing is the local one.
    QTRY_COMPARE(_h->jobs->colorRate(), 10.0);
    // Only the colour rate is waited for. This rate and the UPI id are read straight after it, so
    // they have to be in place by the time it changes.
    QCOMPARE(_h->jobs->bwRate(), 3.0);
    QCOMPARE(_h->jobs->upiId(), QString("corner@upi"));

    // The login screen is gone from the stack: there is no way back to it, and the agent is not started.
    QCOMPARE(_h->stack->screens().size(), 1);
    QVERIFY(!_h->stack->back());
    QTRY_VERIFY(!_screen);
    QVERIFY(!_h->jobs->isRunning());
    // Labels and buttons go into one list, so the checks hold whichever kind of widget shows a
    // text.
    QStringList texts;
    for (const QLabel *label : _h->stack->top()->findChildren<QLabel *>())
        texts << label->text();
    for (const QAbstractButton *button : _h->stack->top()->findChildren<QAbstractButton *>())
        texts << button->text();
    QVERIFY(texts.contains("Shop: shop-7"));
    QVERIFY(texts.contains("OFF"));
    QVERIFY(texts.contains("Start Agent"));
}

// A status of 0 means that nothing is scripted and the service judges the credentials itself;
// serviceDown takes the service away altogether.
void TestLoginScreen::failedSignIns_data()
{
    QTest::addColumn<bool>("serviceDown");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("banner");

    const QString incomplete = QStringLiteral("Sign-in failed: the server's answer was incomplete.");
    QTest::newRow("refused by the service") << false << 0 << QByteArray() << "Invalid email or password";
    QTest::newRow("refusal with its own message")
        << false << 200 << QByteArray(R"({"status":"error","message":"Shop suspended"})") << "Shop suspended";
    QTest::newRow("refusal whose message holds markup")
        << false << 200 << QByteArray(R"({"status":"error","message":"<img src=\"file:///etc/hostname\"><b>No</b>"})")
        << R"(<img src="file:///etc/hostname"><b>No</b>)";
    QTest::newRow("refusal without message")
        << false << 200 << QByteArray(R"({"status":"error"})") << "Login failed. Check your credentials.";
    QTest::newRow("message that is not text")
        << false << 200 << QByteArray(R"({"status":"failed","message":17})") << "Login failed. Check your credentials.";
    // The body claims success, so this row passes only if the HTTP status is looked at before the
    // body.
    QTest::newRow("http status 500") << false << 500 << QByteArray(R"({"status":"success"})") << "Connection failed";
    QTest::newRow("unreadable answer") << false << 200 << QByteArray("<html>") << "Invalid server response";
    QTest::newRow("service not running") << true << 0 << QByteArray() << "Connection failed";
    // The id is the number 7, not the text "7", and is not converted: an answer with a field of
    // the wrong type counts as incomplete.
    QTest::newRow("numeric shop id") << false << 200
                                     << QByteArray(R"({"status":"success","shop_id":7,"shop_name":"A","api_key":"k"})")
                                     << incomplete;
    QTest::newRow("missing api key") << false << 200
                                     << QByteArray(R"({"status":"success","shop_id":"7","shop_name":"A"})")
                                     << incomplete;
    QTest::newRow("null shop name") << false << 200
                                    << QByteArray(
                                           R"({"status":"success","shop_id":"7","shop_name":null,"api_key":"k"})")
                                    << incomplete;
}

void TestLoginScreen::failedSignIns()
{
    QFETCH(bool, serviceDown);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, banner);
    if (status != 0)
        _h->service->script(kLoginPath, ScriptedResponse{status, body});
    // Leaves the pointer null, hence the check before the second script() call further down.
    if (serviceDown)
        _h->service.reset();

    const QString typedEmail = QStringLiteral(" ") + kEmail;
    // The wrong password is typed only where the service decides for itself. In the other rows the
    // credentials are right, so the failure can come only from the scripted answer or the absent
    // service.
    signInWith(typedEmail, serviceDown || status != 0 ? kPassword : QStringLiteral("wrong"));
    QTRY_VERIFY_WITH_TIMEOUT(!_screen->isLoading(), 10000);

    QCOMPARE(_screen->loginError(), banner);
    auto *bannerBox = _screen->findChild<QWidget *>("errorBanner");
    QVERIFY(bannerBox->isVisible());
    QCOMPARE(_screen->findChild<QLabel *>("errorText")->text(), banner);
    // Shown as written: a message holding markup is not rendered.
    QCOMPARE(_screen->findChild<QLabel *>("errorText")->textFormat(), Qt::PlainText);
    QVERIFY(_screen->findChild<QAbstractButton *>("signInButton")->isEnabled());
    // The typed values stay for the operator to correct.
    QCOMPARE(_screen->findChild<QLineEdit *>("emailField")->text(), typedEmail);
    QCOMPARE(_h->stack->top(), _screen.data());
    expectNothingSaved();

    // The banner stays while the operator edits and goes the moment the next attempt starts.
    QTest::keyClicks(_screen->findChild<QLineEdit *>("passwordField"), "x");
    QVERIFY(bannerBox->isVisible());
    // Shortens the second attempt, which gets an answer that stalls: it stays busy long enough to
    // be looked at, then ends by this timeout.
    _h->api->setInactivityTimeout(std::chrono::milliseconds(300));
    if (!serviceDown)
        _h->service->script(kLoginPath, ScriptedResponse{200, {}, "application/json", true});
    QTest::mouseClick(_screen->findChild<QAbstractButton *>("signInButton"), Qt::LeftButton);
    QVERIFY(_screen->isLoading());
    QVERIFY(!bannerBox->isVisible());
    QCOMPARE(_screen->loginError(), std::nullopt);
    // Lets the attempt finish, so that none is still running when cleanup() takes the harness
    // down.
    QTRY_VERIFY_WITH_TIMEOUT(!_screen->isLoading(), 10000);
}

void TestLoginScreen::lockedKeyringKeepsTheOperatorOnTheScreen()
{
    LockedSecretStore locked;
    SignInStore store(*_h->preferences, locked);
    // Everything but the sign-in store is the harness's own, so the refused write is the one
    // difference from a sign-in that works.
    AppContext context{*_h->jobs, store, _h->opener, _h->loginItem};
    auto *screen = static_cast<LoginScreen *>(makeLoginScreen(context));
    _h->stack->push(screen);
    // signInWith() types into _screen, so it has to point to the new screen and not the one init()
    // made.
    _screen = screen;

    signInWith(kEmail, kPassword);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->isLoading(), 10000);
    QCOMPARE(screen->loginError(), QString("Could not save the sign-in: the keyring is locked"));
    QCOMPARE(_h->stack->top(), screen);
    // No shop id is left behind without its key, and the client is not signed in.
    expectNothingSaved();
}

void TestLoginScreen::busyStateIgnoresClicksAndEnter()
{
    // Has to outlast the clicks, the keys and the 300 ms wait below, since the screen must still
    // be busy after them; it is also what ends the stalled attempt.
    _h->api->setInactivityTimeout(std::chrono::milliseconds(1500));
    _h->service->script(kLoginPath, ScriptedResponse{200, {}, "application/json", true});
    auto *button = _screen->findChild<QAbstractButton *>("signInButton");
    auto *emailField = _screen->findChild<QLineEdit *>("emailField");
    auto *passwordField = _screen->findChild<QLineEdit *>("passwordField");

    signInWith(kEmail, kPassword);
    QVERIFY(_screen->isLoading());
    // The first request must have arrived before the extra clicks, so that a count of 1 later on
    // means that they sent nothing.
    QTRY_COMPARE(_h->service->requests().size(), 1);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(emailField, Qt::Key_Return);
    QTest::keyClick(passwordField, Qt::Key_Enter);
    // The fields stay editable during an attempt.
    QTest::keyClicks(emailField, "z");
    QCOMPARE(emailField->text(), kEmail + "z");
    // The registration link works in the busy state.
    QTest::mouseClick(_screen->findChild<QAbstractButton *>("registerLink"), Qt::LeftButton);
    QCOMPARE(_h->opener.opened.size(), 1);
    // Gives a wrongly sent second request time to reach the service before the count is taken.
    QTest::qWait(300);
    QCOMPARE(_h->service->requests().size(), 1);
    QVERIFY(_screen->isLoading());

    // The stalled attempt ends by the client's timeout; the next one is a fresh request that succeeds.
    QTRY_VERIFY_WITH_TIMEOUT(!_screen->isLoading(), 10000);
    QCOMPARE(_screen->loginError(), QString("Connection failed"));
    QCOMPARE(_h->service->requests().size(), 1);
    // Takes away the "z" typed during the first attempt. The password field still holds its text,
    // and the script served one request only, so the service now answers by itself.
    emailField->setText(kEmail);
    QTest::keyClick(passwordField, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<Dashboard *>(_h->stack->top()), 10000);
    QCOMPARE(_h->service->requests().size(), 2);
}

void TestLoginScreen::answerAfterTheScreenWentStillSignsIn()
{
    signInWith(kEmail, kPassword);
    // The screen leaves the stack before the answer is in.
    auto *other = new QWidget;
    _h->stack->pushAndRemoveAll(other);
    // Once this holds the screen is deleted, so whatever completes the sign-in has to work without
    // it.
    QTRY_VERIFY(!_screen);
    QTRY_COMPARE_WITH_TIMEOUT(_h->api->apiKey(), QString("key-7"), 10000);
    QCOMPARE(_h->api->shopId(), QString("shop-7"));
    QCOMPARE(_h->preferences->text("shop_id"), QString("shop-7"));
    QCOMPARE(QCoro::waitFor(_h->keyring.read("api_key")).value, QString("key-7"));
    // Time for a late move to the dashboard to show up; the stack must still hold just the other
    // widget.
    QTest::qWait(100);
    QCOMPARE(_h->stack->screens(), QList<QWidget *>{other});
}

void TestLoginScreen::cardEntersFromBelow()
{
    auto *driver = _screen->findChild<QVariantAnimation *>("cardController");
    auto *card = _screen->findChild<QWidget *>("loginCard");
    auto *opacity = qobject_cast<QGraphicsOpacityEffect *>(card->graphicsEffect());
    QVERIFY(opacity);
    // Puts the animation at a given moment and returns the card's top edge. Layouts normally
    // update on a later event, so both are activated by hand; otherwise y() would still be that of
    // the moment before.
    const auto cardTopAt = [&](int ms) {
        driver->setCurrentTime(ms);
        _screen->layout()->activate();
        card->parentWidget()->layout()->activate();
        return card->y();
    };
    // Stops the running animation, which would otherwise move on between the measurements.
    driver->pause();
    const int end = cardTopAt(900);
    QVERIFY(!opacity->isEnabled() || opacity->opacity() == 1.0);
    const int start = cardTopAt(0);
    QCOMPARE(opacity->opacity(), 0.0);
    // The card starts 8% of its own height below its place, give or take a pixel of rounding: a
    // card 400 pixels high starts 32 lower.
    QVERIFY2(qAbs(start - end - 0.08 * card->height()) <= 1.0, qPrintable(QString("%1 %2").arg(start).arg(end)));
    // Ease-out: most of the way is covered in the first half.
    const int middle = cardTopAt(450);
    // For an offset of 32 pixels, fewer than 8 may be left at half time; an even movement would
    // leave 16.
    QVERIFY(middle - end < (start - end) / 4.0);
}

void TestLoginScreen::logoPulseIsNeverClipped()
{
    auto *driver = _screen->findChild<QVariantAnimation *>("pulseController");
    auto *logo = _screen->findChild<QWidget *>("logo");
    QVERIFY(driver && logo);
    driver->pause();
    // Smallest scale, half way, and the peak of the pulse (the driver runs to 1 in 2 s and back).
    for (const int ms : {0, 1000, 2000}) {
        driver->setCurrentTime(ms);
        QImage image(logo->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // With empty flags the widget draws neither window background nor children, so any pixel
        // with alpha comes from its own painting.
        logo->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        // The centre must be opaque, or a logo that drew nothing would pass the check of the empty
        // ring.
        QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
        // Glow and circle end inside the widget: its outermost ring of pixels stays empty.
        int inked = 0;
        // One index runs along all four edges, which relies on the logo being square. Corners are
        // added twice, which does not matter as the sum has to be 0.
        for (int i = 0; i < image.width(); ++i) {
            inked += qAlpha(image.pixel(i, 0)) + qAlpha(image.pixel(i, image.height() - 1));
            inked += qAlpha(image.pixel(0, i)) + qAlpha(image.pixel(image.width() - 1, i));
        }
        QVERIFY2(inked == 0, qPrintable(QStringLiteral("at %1 ms").arg(ms)));
    }
}

void TestLoginScreen::eyeButtonFlipsOnlyTheLook()
{
    auto *field = _screen->findChild<QLineEdit *>("passwordField");
    auto *eye = _screen->findChild<QAction *>("eyeAction");
    QTest::keyClicks(field, "ab c");
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    QCOMPARE(field->displayText(), QString(4, QChar(0x2022)));
    // Icons have no comparison of their own, so they are compared by the pixels they render.
    const QImage hiddenIcon = eye->icon().pixmap(20, 20).toImage();

    eye->trigger();
    QVERIFY(!_screen->obscurePassword());
    QCOMPARE(field->displayText(), QString("ab c"));
    QVERIFY(eye->icon().pixmap(20, 20).toImage() != hiddenIcon);

    eye->trigger();
    QVERIFY(_screen->obscurePassword());
    // Two flips later the text itself, blank included, is unchanged.
    QCOMPARE(field->text(), QString("ab c"));
    QCOMPARE(field->displayText(), QString(4, QChar(0x2022)));
    QCOMPARE(eye->icon().pixmap(20, 20).toImage(), hiddenIcon);
}

void TestLoginScreen::focusStartsInTheEmailField()
{
    _h->stack->activateWindow();
    // An application has no focus widget until one of its windows is active, so the focus cannot
    // be checked before this.
    QVERIFY(QTest::qWaitForWindowActive(_h->stack.get()));
    auto *emailField = _screen->findChild<QLineEdit *>("emailField");
    QTRY_COMPARE(QApplication::focusWidget(), emailField);
    QTest::keyClick(emailField, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), _screen->findChild<QLineEdit *>("passwordField"));
}

void TestLoginScreen::registerLink_data()
{
    QTest::addColumn<bool>("opens");
    // No value means that no banner may appear, which differs from a banner with empty text.
    QTest::addColumn<std::optional<QString>>("banner");
    QTest::newRow("browser opens") << true << std::optional<QString>();
    QTest::newRow("no browser") << false << std::optional<QString>("Could not launch registration page");
}

void TestLoginScreen::registerLink()
{
    QFETCH(bool, opens);
    QFETCH(std::optional<QString>, banner);
    _h->opener.succeeds = opens;
    QTest::mouseClick(_screen->findChild<QAbstractButton *>("registerLink"), Qt::LeftButton);
    // Holds in both rows: the address is handed over exactly once, even when opening it fails, and
    // is built on the service's own base address.
    QCOMPARE(_h->opener.opened, QList<QUrl>{QUrl(_h->service->baseUrl() + "/shop/register.php")});
    QCOMPARE(_screen->loginError(), banner);
    QCOMPARE(_screen->findChild<QWidget *>("errorBanner")->isVisible(), banner.has_value());
}

// Written out rather than left to QTEST_MAIN so that the look is applied before the first screen
// is built. The exit code is qExec's, 0 only when no test failed.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    theme::applyDarkLook(application);
    TestLoginScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_login_screen.moc"
