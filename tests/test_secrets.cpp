#include "local_service.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "support/cups_fixture.h"
#include "support/log_capture.h"
#include "support/sample_documents.h"
#include "support/screen_harness.h"
#include "ui/dashboard.h"
#include "ui/kit/screen_stack.h"
#include "ui/login_screen.h"
#include "ui/screens.h"

#include <QAbstractButton>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <memory>

using namespace zelmora;
using namespace zelmora::ui;
using local::QueuedJob;

namespace {

const QString kShop = QStringLiteral("shop-9");
const QString kEmail = QStringLiteral("owner@secret-prints.test");
// Distinctive enough that no match is an accident, with characters a URL or a form body would escape, so the escaped
// forms differ from the plain ones.
const QString kPassword = QStringLiteral("pw-Secret 7781+&/=");
const QString kApiKey = QStringLiteral("key-Secret 5521+&/=");

// Every way the secret could be written down: as is, percent-encoded as in a URL, and as a form value, where a blank
// may become "+"; and its distinctive start alone, so a secret cut at an escaped character is caught too.
QList<QByteArray> writtenForms(const QString &secret)
{
    const QByteArray plain = secret.toUtf8();
    const QByteArray encoded = QUrl::toPercentEncoding(secret);
    QByteArray form = encoded;
    form.replace("%20", "+");
    return {plain, encoded, form, plain.left(plain.indexOf(' '))};
}

// Names the first form of a secret found in `text`, empty when there is none. Hex digits of an escape may come in
// either case, so the comparison ignores case.
QString leakIn(const QByteArray &text)
{
    const QByteArray lower = text.toLower();
    for (const QString &secret : {kPassword, kApiKey})
        for (const QByteArray &form : writtenForms(secret))
            if (lower.contains(form.toLower()))
                return QString::fromUtf8(form);
    return {};
}

// Every file under `folder`, with its bytes as they are on disk.
QList<QPair<QString, QByteArray>> filesUnder(const QString &folder)
{
    QList<QPair<QString, QByteArray>> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files.append({file.fileName(), file.readAll()});
    }
    return files;
}

} // namespace

// A shop's whole session with the agent: sign in on the login screen, start the agent, one job printed and reported,
// the prices pushed (the one request that carries the api key), logout. The password and the api key may live only
// in the service's answers and the keyring: never in the preferences on disk, the log or the command line.
class TestSecrets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secretsStayOutOfPreferencesLogAndCommandLine();

private:
    void expectNoSecretInPreferences(const ScreenHarness &harness, bool signedIn);

    std::unique_ptr<CupsFixture> _cups;
};

void TestSecrets::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY2(_cups->addQueue("shop", "Shop printer"), qPrintable(_cups->error()));
    QVERIFY2(_cups->setDefault("shop"), qPrintable(_cups->error()));
}

void TestSecrets::expectNoSecretInPreferences(const ScreenHarness &harness, bool signedIn)
{
    QVERIFY(harness.preferences->sync());
    const QList<QPair<QString, QByteArray>> files = filesUnder(harness.settingsDir.path());
    if (signedIn) {
        // The file scanned is the one the agent wrote its sign-in to.
        const auto written = std::find_if(files.cbegin(), files.cend(), [&harness](const auto &file) {
            return file.first == harness.preferences->location();
        });
        QVERIFY2(written != files.cend(), qPrintable(harness.preferences->location()));
        QVERIFY(written->second.contains(kShop.toUtf8()));
    }
    for (const auto &[name, bytes] : files) {
        const QString leak = leakIn(bytes);
        QVERIFY2(leak.isEmpty(), qPrintable(name + " holds " + leak));
    }
}

void TestSecrets::secretsStayOutOfPreferencesLogAndCommandLine()
{
    // Every line of every category and level, Qt's own debug lines included, from before the first service exists.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    const auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogCapture capture;
    {
        ScreenHarness harness(local::Shop{kEmail, kPassword, kShop, "Secret Prints", kApiKey},
                              ScreenHarness::Client{std::nullopt, std::nullopt, std::nullopt},
                              std::chrono::milliseconds(100));
        QVERIFY(harness.isValid());
        ScreenStack &stack = *harness.stack;
        stack.push(makeLoginScreen(*harness.context));
        stack.show();
        QVERIFY(QTest::qWaitForWindowExposed(&stack));

        // Sign in as an operator does: type into the fields, press the button.
        QWidget *login = stack.top();
        QTest::keyClicks(login->findChild<QLineEdit *>("emailField"), kEmail);
        QTest::keyClicks(login->findChild<QLineEdit *>("passwordField"), kPassword);
        QTest::mouseClick(login->findChild<QAbstractButton *>("signInButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<Dashboard *>(stack.top()), 10000);
        // The secrets really went where they belong, so their absence elsewhere means something.
        QCOMPARE(QCoro::waitFor(harness.keyring.read("api_key")).value, kApiKey);
        QCOMPARE(harness.preferences->text("shop_id"), kShop);
        expectNoSecretInPreferences(harness, true);
        if (QTest::currentTestFailed())
            return;

        // Start the agent from the dashboard; one job prints and is reported.
        harness.service->queueJob(kShop, QueuedJob{1, "flyer.pdf", makePdf(1), 1, "bw", "1", {}});
        QTest::mouseClick(stack.top()->findChild<QAbstractButton *>("startStopButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(harness.service->completedJobs() == QList<qint64>{1}, 60000);
        QVERIFY(_cups->waitForJobs("shop"));
        QCOMPARE(_cups->jobTitles("shop"), QStringList{"Job_1"});

        // The prices go out with the api key in the form body.
        const Answer pushed = QCoro::waitFor(harness.api->updatePricing("color", "shop@upi", 2.5, 6.0));
        QVERIFY(isSuccess(pushed));
        QVERIFY(harness.service->pricing(kShop).has_value());
        expectNoSecretInPreferences(harness, true);
        if (QTest::currentTestFailed())
            return;

        QTest::mouseClick(stack.top()->findChild<QAbstractButton *>("logoutButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<LoginScreen *>(stack.top()), 10000);
        QCOMPARE(QCoro::waitFor(harness.keyring.read("api_key")).value, std::nullopt);
        QVERIFY(!harness.jobs->isRunning());
        expectNoSecretInPreferences(harness, false);
        if (QTest::currentTestFailed())
            return;
    }

    // The log: every line, category included.
    const QList<LogLine> lines = capture.lines();
    QVERIFY2(lines.size() > 5, "too few lines captured to tell anything");
    QVERIFY(!capture.messages("zelmora.jobs", QtDebugMsg).isEmpty());
    for (const LogLine &line : lines) {
        const QString leak = leakIn((line.category + ' ' + line.message).toUtf8());
        QVERIFY2(
            leak.isEmpty(),
            qPrintable(QStringLiteral("%1 in the log line [%2] %3").arg(leak, line.category, line.message.left(300))));
    }

    // The command line, as anyone on the machine can read it.
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QByteArray arguments = cmdline.readAll();
    QVERIFY(!arguments.isEmpty());
    QVERIFY2(leakIn(arguments).isEmpty(), arguments.constData());
}

QTEST_MAIN(TestSecrets)
#include "test_secrets.moc"
