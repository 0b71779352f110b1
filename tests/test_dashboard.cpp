#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/system_power.h"
#include "platform/url_opener.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "services/printer_watch.h"
#include "services/sign_in_store.h"
#include "startup.h"
#include "support/cups_fixture.h"
#include "support/sample_documents.h"
#include "support/screen_harness.h"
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
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>

using namespace zelmora;
using namespace zelmora::ui;
using local::LocalService;
using local::QueuedJob;

namespace {

// The system's power management as the test drives it.
class FakePower : public SystemPower
{
    Q_OBJECT

public:
    void setKeepAwake(bool) override {}
};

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

// Each printer line as "NAME | KINDS | STATE", with the state's colour.
struct PrinterLine
{
    QString text;
    QColor stateColour;
};

QList<PrinterLine> printerLines(const QWidget *screen)
{
    QList<PrinterLine> lines;
    for (QWidget *line : screen->findChildren<QWidget *>("printerLine")) {
        if (!line->isVisibleTo(screen))
            continue;
        QLabel *state = line->findChild<QLabel *>("printerState");
        state->ensurePolished();
        lines << PrinterLine{line->findChild<QLabel *>("printerName")->text() + " | " +
                                 line->findChild<QLabel *>("printerKinds")->text() + " | " + state->text(),
                             state->palette().color(QPalette::WindowText)};
    }
    return lines;
}

QStringList printerLineTexts(const QWidget *screen)
{
    QStringList texts;
    for (const PrinterLine &line : printerLines(screen))
        texts << line.text;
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
    void printerLinesFollowEachPrinterInUse();
    void windowsMovingDefaultIsToldOnce();
    void takingsAddUpTheDaysPrintedJobs();
    void changesShowOnTheSameWidgets();
    void todayFollowsTheLocalDateAfterASuspend();
    void aPauseInRecordingShowsOnALineOfItsOwn();

private:
    void showDashboard();
    Dashboard *dashboard() const { return qobject_cast<Dashboard *>(_h->stack->top()); }
    QAbstractButton *button(const char *name) const { return _h->stack->top()->findChild<QAbstractButton *>(name); }

    std::unique_ptr<CupsFixture> _cups;
    std::unique_ptr<ScreenHarness> _h;
};

void TestDashboard::initTestCase()
{
    // Jobs really print, to a file-backed queue of a private scheduler.
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY(_cups->addQueue("shop", "Shop printer"));
    QVERIFY(_cups->setDefault("shop"));
    QVERIFY(_cups->addQueue("photo", "Photo printer"));
}

void TestDashboard::init()
{
    _h = std::make_unique<ScreenHarness>(local::Shop{"owner@corner-prints.test", "pw", kShop, "Corner Prints", "key-7"},
                                         ScreenHarness::Client{"key-7", kShop, "Corner Prints"},
                                         std::chrono::milliseconds(50));
    QVERIFY(_h->isValid());
}

void TestDashboard::cleanup()
{
    _h.reset();
}

void TestDashboard::showDashboard()
{
    _h->stack->push(makeDashboard(*_h->context));
    _h->stack->show();
    QVERIFY(QTest::qWaitForWindowExposed(_h->stack.get()));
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
    _h->api->setShopId(shopId);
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
    QVERIFY(_h->jobs->isRunning());
    texts = shownTexts(dashboard());
    for (const char *text : {"Status: Connected", "ON", "Stop Agent"})
        QVERIFY2(texts.contains(text), text);
    QCOMPARE(textColour(dashboard(), "status"), theme::kGreen);

    _h->service->queueJob(kShop, QueuedJob{42, "a.pdf", makePdf(1), copies, color, "1", {}});
    QTRY_VERIFY_WITH_TIMEOUT(_h->jobs->totalJobsToday() == 1, 30000);
    texts = shownTexts(dashboard());
    for (const QString &text : {QStringLiteral("1"), QStringLiteral("Job ID: 42"), details})
        QVERIFY2(texts.contains(text), qPrintable(text));
    QVERIFY(!texts.contains("No jobs printed yet"));

    QTest::mouseClick(button("startStopButton"), Qt::LeftButton);
    QVERIFY(!_h->jobs->isRunning());
    texts = shownTexts(dashboard());
    for (const QString &text : {QStringLiteral("Status: Stopped"), QStringLiteral("OFF"), QStringLiteral("Start Agent"),
                                QStringLiteral("Job ID: 42"), details})
        QVERIFY2(texts.contains(text), qPrintable(text));
    QCOMPARE(textColour(dashboard(), "status"), theme::kRed);
}

void TestDashboard::logoutClearsTheSignInButKeepsTheCount()
{
    QCOMPARE(QCoro::waitFor(_h->signIn->save(kShop, "Corner Prints", "key-7")), QString());
    _h->signIn->setPrintMode("color");
    showDashboard();
    _h->service->queueJob(kShop, QueuedJob{42, "a.jpg", makeJpeg(200, 100), 1, "bw", "1", {}});
    QTest::mouseClick(button("startStopButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(_h->jobs->totalJobsToday() == 1, 30000);
    const std::optional<PrintJob> lastJob = _h->jobs->lastJob();

    QTest::mouseClick(button("logoutButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<LoginScreen *>(_h->stack->top()), 10000);

    QCOMPARE(_h->stack->screens().size(), 1);
    QVERIFY(!_h->stack->back());
    for (const char *key : {"shop_id", "shop_name", "print_mode"})
        QVERIFY2(!_h->preferences->text(key), key);
    QCOMPARE(QCoro::waitFor(_h->keyring.read("api_key")).value, std::nullopt);
    QVERIFY(!_h->jobs->isRunning());
    QCOMPARE(_h->jobs->statusText(), QString("Stopped"));
    QCOMPARE(_h->jobs->totalJobsToday(), 1);
    QCOMPARE(_h->jobs->lastJob(), lastJob);
    QCOMPARE(_h->api->shopId(), std::nullopt);
    QCOMPARE(_h->api->apiKey(), std::nullopt);
    QCOMPARE(_h->api->shopName(), QString("Corner Prints"));

    // A fresh login screen: empty fields, no banner.
    auto *login = qobject_cast<LoginScreen *>(_h->stack->top());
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
    QCOMPARE(_h->stack->screens().size(), 2);
    QVERIFY(qobject_cast<SettingsScreen *>(_h->stack->top()));
    QVERIFY(_h->stack->back());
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
    _h->api->setShopId(shopId);
    _h->api->setShopName(shopName);
    showDashboard();
    QAbstractButton *poster = button("qrPosterButton");
    QVERIFY(poster->isVisibleTo(dashboard()));
    QCOMPARE(poster->toolTip(), QString("Print Shop QR Code"));
    QTest::mouseClick(poster, Qt::LeftButton);
    if (!shopId) {
        // Nothing opens and nothing is said.
        QCOMPARE(_h->stack->screens().size(), 1);
        QCOMPARE(_h->stack->noticeText(), QString());
        return;
    }
    auto *preview = qobject_cast<QrPreviewScreen *>(_h->stack->top());
    QVERIFY(preview);
    QCOMPARE(preview->shopId(), *shopId);
    QCOMPARE(preview->shopName(), posterName);
}

void TestDashboard::printerLinesFollowEachPrinterInUse()
{
    showDashboard();
    // Nothing chosen: the default prints both kinds. The agent is not running, yet the line is there.
    QTRY_COMPARE(printerLineTexts(dashboard()), QStringList{"Shop printer | Gray, Colour | Ready"});
    QCOMPARE(printerLines(dashboard()).first().stateColour, theme::kGreen);

    _h->jobs->setShopPrinters(ShopPrinters{QString(), "photo"});
    QTRY_COMPARE(printerLineTexts(dashboard()),
                 (QStringList{"Shop printer | Gray | Ready", "Photo printer | Colour | Ready"}));

    // While the agent runs, a change of state is seen at the next look and redrawn.
    _h->jobs->printerWatch().setInterval(std::chrono::milliseconds(100));
    _h->jobs->start();
    QVERIFY2(_cups->stopQueue("photo", "out of paper."), qPrintable(_cups->error()));
    QTRY_COMPARE_WITH_TIMEOUT(printerLineTexts(dashboard()),
                              (QStringList{"Shop printer | Gray | Ready", "Photo printer | Colour | Out of paper"}),
                              10000);
    QCOMPARE(printerLines(dashboard()).at(1).stateColour, theme::kRed);
    QCOMPARE(printerLines(dashboard()).at(0).stateColour, theme::kGreen);
    QVERIFY2(_cups->startQueue("photo"), qPrintable(_cups->error()));
    QTRY_COMPARE_WITH_TIMEOUT(printerLineTexts(dashboard()),
                              (QStringList{"Shop printer | Gray | Ready", "Photo printer | Colour | Ready"}), 10000);
    QCOMPARE(printerLines(dashboard()).at(1).stateColour, theme::kGreen);

    // A chosen printer that is not there is shown so, in red.
    _h->jobs->setShopPrinters(ShopPrinters{"unplugged", "photo"});
    QTRY_COMPARE(printerLineTexts(dashboard()),
                 (QStringList{"unplugged | Gray | Not available", "Photo printer | Colour | Ready"}));
    QCOMPARE(printerLines(dashboard()).at(0).stateColour, theme::kRed);
}

void TestDashboard::windowsMovingDefaultIsToldOnce()
{
    // As on a Windows PC that lets Windows manage its default printer.
    _h->jobs->printerWatch().setSystemMovesDefault(true);
    // Both kinds have their printer: where the default moves does not matter.
    _h->jobs->setShopPrinters(ShopPrinters{"shop", "photo"});
    showDashboard();
    QTest::qWait(200);
    QCOMPARE(_h->stack->noticeText(), QString());

    _h->jobs->setShopPrinters(ShopPrinters{QString(), "photo"});
    _h->stack->pushAndRemoveAll(makeDashboard(*_h->context));
    QTRY_COMPARE(_h->stack->noticeText(), Dashboard::kMovingDefaultNotice);
    QCOMPARE(_h->stack->noticeColor(), theme::kBlue);
    // Once a run: a dashboard shown again (after a logout and a sign-in) says nothing more.
    _h->stack->showNotice("other", theme::kBlue, 10);
    QTRY_COMPARE(_h->stack->noticeText(), QString());
    _h->stack->pushAndRemoveAll(makeDashboard(*_h->context));
    QTest::qWait(200);
    QCOMPARE(_h->stack->noticeText(), QString());
}

void TestDashboard::takingsAddUpTheDaysPrintedJobs()
{
    const auto figures = [this] {
        QStringList shown;
        for (const char *name : {"bwPages", "colorPages", "takingsAmount", "failedToday"}) {
            QString text;
            for (QLabel *label : dashboard()->findChildren<QLabel *>(name))
                if (label->isVisibleTo(dashboard()))
                    text = label->text();
            shown << text;
        }
        return shown.join(" | ");
    };
    // Yesterday's work is not today's takings.
    JobRecord yesterday;
    yesterday.shopId = kShop;
    yesterday.jobId = 7;
    yesterday.received = QDateTime::currentDateTimeUtc().addDays(-1);
    yesterday.sheetsPerCopy = 10;
    yesterday.color = "bw";
    yesterday.outcome = JobRecord::Outcome::Printed;
    yesterday.pricePaise = 2000;
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().commit({{}, yesterday, {}, {}, 0})).ok());

    showDashboard();
    QTRY_COMPARE(figures(), "0 | 0 | \u20b90.00 | ");
    _h->jobs->start();

    // Each job at the rates of its moment: A4 pages after the layout, times copies, times the rate of its kind.
    struct Job
    {
        QByteArray file;
        qint64 copies;
        QString color;
        QString layout;
        double bwRate;
        double colorRate;
        QString after; // the card once the job has printed
    };
    const Job jobs[] = {
        {makePdf(4), 2, "bw", "1", 2.0, 5.0, "8 | 0 | \u20b916.00 | "},              // 4 pages x 2 x 2.00
        {makePdf(3), 1, "COLOR", "2", 2.0, 5.0, "8 | 2 | \u20b926.00 | "},           // 2 sheets x 1 x 5.00
        {makeJpeg(200, 100), 3, "color", "1", 1.5, 12.25, "8 | 5 | \u20b962.75 | "}, // 1 x 3 x 12.25
        {makePdf(5), 2, "bw", "2", 1.5, 12.25, "14 | 5 | \u20b971.75 | "},           // 3 sheets x 2 x 1.50
        {makePdf(1), 1, "bw", "1", 1.5, 12.25, "15 | 5 | \u20b973.25 | "},           // 1 x 1 x 1.50
    };
    qint64 jobId = 100;
    for (const Job &job : jobs) {
        _h->jobs->updateLocalRates(job.bwRate, job.colorRate);
        _h->service->queueJob(kShop, QueuedJob{++jobId, "f", job.file, job.copies, job.color, job.layout, {}});
        QTRY_COMPARE_WITH_TIMEOUT(figures(), job.after, 30000);
    }
    // A job that fails shows as failed, and earns nothing.
    _h->service->queueJob(kShop, QueuedJob{++jobId, "gone.pdf", {}, 1, "bw", "1", _h->service->baseUrl() + "/nothing"});
    QTRY_COMPARE_WITH_TIMEOUT(figures(), "15 | 5 | \u20b973.25 | 1 job failed today", 30000);
    QCOMPARE(textColour(dashboard(), "failedToday"), theme::kRed);
    _h->jobs->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!_h->jobs->isPolling(), 30000);

    // A reprint is not takings.
    QCOMPARE(QCoro::waitFor(_h->jobs->printAgain(*QCoro::waitFor(_h->jobs->jobStore().job(kShop, 101)), 2)), QString());
    QTest::qWait(300);
    QCOMPARE(figures(), "15 | 5 | \u20b973.25 | 1 job failed today");
    // The count of jobs stays the one since the start, beside the day's figures.
    QCOMPARE(_h->jobs->totalJobsToday(), 5);
}

// The Today card after a night asleep: the clock has moved past midnight while no timer ran, and the card shows the
// new day's takings once the system says it woke; a day that turned while the window was hidden shows when it is
// shown again.
void TestDashboard::todayFollowsTheLocalDateAfterASuspend()
{
    const QDate first(2026, 11, 14);
    const auto seed = [this](qint64 jobId, const QDate &day, qint64 paise) {
        JobRecord record;
        record.shopId = kShop;
        record.jobId = jobId;
        record.received = QDateTime(day, QTime(10, 0)).toUTC();
        record.sheetsPerCopy = 2;
        record.color = "bw";
        record.outcome = JobRecord::Outcome::Printed;
        record.pricePaise = paise;
        return QCoro::waitFor(_h->jobs->jobStore().commit({{}, record, {}, {}, 0})).ok();
    };
    QVERIFY(seed(1, first, 400));
    QVERIFY(seed(2, first.addDays(1), 1000));
    FakePower power;
    followSystemPower(*_h->jobs, power);
    QDateTime now(first, QTime(23, 0));
    _h->jobs->localDay().setClock([&now] { return now; });
    showDashboard();
    const auto amount = [this] { return dashboard()->findChild<QLabel *>("takingsAmount")->text(); };
    QTRY_COMPARE(amount(), QString("₹4.00"));

    now = QDateTime(first.addDays(1), QTime(7, 30)); // asleep since 23:00
    QTest::qWait(300);
    QCOMPARE(amount(), QString("₹4.00"));
    emit power.wokeUp();
    QTRY_COMPARE(amount(), QString("₹10.00"));

    _h->stack->hide();
    now = QDateTime(first.addDays(2), QTime(9, 0));
    _h->stack->show();
    QTRY_COMPARE(amount(), QString("₹0.00"));
}

void TestDashboard::changesShowOnTheSameWidgets()
{
    _h->jobs->setShopPrinters(ShopPrinters{QString(), "photo"});
    showDashboard();
    QTRY_COMPARE(printerLineTexts(dashboard()).size(), 2);
    QTRY_VERIFY(!shownTexts(dashboard()).contains(QStringLiteral("\u2013"))); // the takings have been read
    const QList<QWidget *> before = dashboard()->findChildren<QWidget *>();
    QAbstractButton *startStop = button("startStopButton");
    QSignalSpy announcements(_h->jobs.get(), &JobManager::changed);

    // Started, a job printed, printers re-read, stopped: each announced, each shown on the widgets there were.
    QTest::mouseClick(startStop, Qt::LeftButton);
    QVERIFY(_h->jobs->isRunning());
    QCOMPARE(startStop->text(), QString("Stop Agent"));
    _h->service->queueJob(kShop, QueuedJob{42, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    QTRY_VERIFY_WITH_TIMEOUT(shownTexts(dashboard()).contains("Job ID: 42"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(shownTexts(dashboard()).contains("\u20b92.00"), 30000);
    _h->jobs->printerWatch().look();
    QTRY_VERIFY(!_h->jobs->printerWatch().isLooking());
    QTest::mouseClick(startStop, Qt::LeftButton);
    QVERIFY(!_h->jobs->isRunning());
    QCOMPARE(startStop->text(), QString("Start Agent"));
    QVERIFY(announcements.count() >= 3);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(dashboard()->findChildren<QWidget *>(), before);

    // One printer fewer drops its line; the others stay.
    QWidget *firstLine = dashboard()->findChildren<QWidget *>("printerLine").first();
    _h->jobs->setShopPrinters(ShopPrinters{"photo", "photo"});
    QTRY_COMPARE(printerLineTexts(dashboard()), QStringList{"Photo printer | Gray, Colour | Ready"});
    QCOMPARE(dashboard()->findChildren<QWidget *>("printerLine"), QList<QWidget *>{firstLine});
}

// While jobs cannot be recorded the dashboard says why on a line of its own, and nothing is fetched; the line goes
// once recording works again.
void TestDashboard::aPauseInRecordingShowsOnALineOfItsOwn()
{
    bool recordable = false;
    _h->jobs->holdUntil(QStringLiteral("the disk is full"), [&recordable] { return recordable; });
    showDashboard();
    auto *line = dashboard()->findChild<QLabel *>("recordingProblem");
    QVERIFY(line);
    QVERIFY(line->isVisible());
    QCOMPARE(
        line->text(),
        QStringLiteral("Jobs cannot be recorded on this PC: the disk is full. Printing is paused until they can."));
    _h->service->queueJob(kShop, QueuedJob{43, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _h->jobs->start();
    QTest::qWait(300);
    QVERIFY(line->isVisible());
    QVERIFY(_h->service->completedJobs().isEmpty());

    recordable = true;
    QTRY_VERIFY_WITH_TIMEOUT(!line->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(_h->service->completedJobs().contains(43), 30000);
    QCOMPARE(dashboard()->findChild<QLabel *>("recordingProblem"), line);
    _h->jobs->stop();
}

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    theme::applyDarkLook(application);
    TestDashboard test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_dashboard.moc"
