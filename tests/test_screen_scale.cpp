// Run once per screen scale (QT_SCALE_FACTOR, set by the test's registration): the console's screens at the window's
// smallest size show every text whole.

#include "local_service.h"
#include "models/job_record.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/shop_printers.h"
#include "support/cups_fixture.h"
#include "support/screen_harness.h"
#include "ui/history_screen.h"
#include "ui/kit/month_chart.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/screens.h"
#include "ui/settings_screen.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>

using namespace zelmora;
using namespace zelmora::ui;
using Outcome = JobRecord::Outcome;

namespace {

// A job's whole row, as the store takes a job that came.
JobStore::Step arrivalOf(const JobRecord &record)
{
    // Only the arrival is filled in. The record carries its outcome already, so one commit stores
    // a finished job without going through printing.
    JobStore::Step step;
    step.arrival = record;
    return step;
}

const QString kShop = QStringLiteral("shop-7");
// The agent's window is never smaller.
const QSize kSmallestWindow(720, 660);

// Takes the shop's local time of today and gives UTC. At an offset of +5:30, at(8, 59) is 03:29
// UTC.
QDateTime at(int hour, int minute)
{
    return QDateTime(QDate::currentDate(), QTime(hour, minute), Qt::LocalTime).toUTC();
}

// Fills a row with wide but plausible values. Only a printed job has a price, 113600 paise or
// 1,136 rupees; failed and waiting ones have 0.
JobRecord record(qint64 jobId, const QDateTime &received, const QString &kind, int pages, const QString &color,
                 Outcome outcome, const QString &reason = {})
{
    JobRecord job;
    job.shopId = kShop;
    job.jobId = jobId;
    job.received = received;
    job.fileKind = kind;
    job.filePages = pages;
    job.sheetsPerCopy = pages;
    job.copies = 12;
    job.color = color;
    job.layout = QStringLiteral("1");
    job.outcome = outcome;
    job.reason = reason;
    job.pricePaise = outcome == Outcome::Printed ? 113600 : 0;
    return job;
}

// The labels whose text does not fit the width they were given, as "TEXT (WIDTH < NEEDED)".
QStringList cutLabels(const QWidget *screen)
{
    // Needs a screen that is already shown and laid out, as it compares real widths. A label 80
    // wide that asks for 95 is listed as "TEXT (80 < 95)".
    QStringList cut;
    for (const QLabel *label : screen->findChildren<QLabel *>()) {
        // A wrapping label may be narrower than its hint and grow in height instead, so its width
        // proves nothing. Labels on hidden parts of the screen have no width worth checking.
        if (!label->isVisibleTo(screen) || label->text().isEmpty() || label->wordWrap())
            continue;
        if (label->width() < label->sizeHint().width())
            cut << QStringLiteral("%1 (%2 < %3)").arg(label->text()).arg(label->width()).arg(label->sizeHint().width());
    }
    return cut;
}

} // namespace

class TestScreenScale : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void historyCellsAreWhole();
    void screensShowTheirLabelsWhole();
    void monthViewReadsWhole();

private:
    void show(QWidget *screen);

    std::unique_ptr<CupsFixture> _cups;
    std::unique_ptr<ScreenHarness> _h;
};

void TestScreenScale::initTestCase()
{
    // Tells the runs apart in the log, since the same tests run at several scales.
    qInfo() << "screen scale" << qgetenv("QT_SCALE_FACTOR");
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY(_cups->addQueue("shop", "Shop printer"));
    // A long name on purpose: it has to fit on the screens that list printers.
    QVERIFY(_cups->addQueue("photo", "Photo printer on the first floor"));
    QVERIFY(_cups->setDefault("shop"));
}

void TestScreenScale::init()
{
    _h = std::make_unique<ScreenHarness>(local::Shop{"owner@corner-prints.test", "pw", kShop, "Corner Prints", "key-7"},
                                         ScreenHarness::Client{"key-7", kShop, "Corner Prints"},
                                         std::chrono::milliseconds(50));
    QVERIFY(_h->isValid());
    // An explicit minimum takes the place of the one Qt would derive from the contents. A screen
    // that needs more room is then squeezed, where the checks can see it, instead of widening the
    // window.
    _h->stack->setMinimumSize(kSmallestWindow);
    _h->stack->resize(kSmallestWindow);
}

void TestScreenScale::cleanup()
{
    _h.reset();
}

// Widths and heights are final only once the window is exposed. The size is checked again because
// the window system or the contents may have changed it, and measurements at another size would
// prove nothing.
void TestScreenScale::show(QWidget *screen)
{
    _h->stack->push(screen);
    _h->stack->show();
    QVERIFY(QTest::qWaitForWindowExposed(_h->stack.get()));
    QCOMPARE(_h->stack->size(), kSmallestWindow);
}

void TestScreenScale::historyCellsAreWhole()
{
    // Hours of one and two digits, both modes, a reprint, a failure with its reason and a job still waiting.
    for (const JobRecord &job :
         {record(1041, at(8, 59), "PDF", 12, "bw", Outcome::Printed),
          record(1042, at(10, 5), "PDF", 3, "color", Outcome::Failed, QStringLiteral("Out of paper")),
          record(1043, at(11, 30), "PNG", 1, "bw", Outcome::Queued),
          record(1044, at(12, 9), "JPEG", 1, "color", Outcome::Printed)})
        QVERIFY(QCoro::waitFor(_h->jobs->jobStore().commit(arrivalOf(job))).ok());
    // Comes after the commits, as it refers to job 1044. The reprint gets a row of its own, so the
    // table has 4 + 1 = 5 rows.
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().recordReprint(
                               kShop, 1044, JobRecord::Reprint{1, at(12, 40), 1, Outcome::Printed, {}}))
                .ok());
    auto *history = new HistoryScreen(*_h->context);
    show(history);
    // The day is read from the store after the screen is shown, so the rows are waited for.
    QTRY_VERIFY(history->shownDay().isValid());
    QCOMPARE(history->model().rowCount(), 5);
    auto *table = history->findChild<QTableView *>("historyTable");
    QHeaderView *header = table->horizontalHeader();
    // Lets pending layout and resize events run, so that the column widths measured next are the
    // final ones.
    QCoreApplication::processEvents();

    // Every column within the table, nothing scrolled out of sight.
    QVERIFY2(header->length() <= table->viewport()->width(),
             qPrintable(QStringLiteral("%1 > %2").arg(header->length()).arg(table->viewport()->width())));
    // Collected over the whole table, so that one failure names every heading and cell that is
    // cut.
    QStringList cut;
    for (int column = 0; column < history->model().columnCount(); ++column) {
        if (header->sectionSizeHint(column) > header->sectionSize(column))
            cut << QStringLiteral("heading %1").arg(column);
        for (int row = 0; row < history->model().rowCount(); ++row) {
            const QModelIndex index = history->model().index(row, column);
            const QRect cell = table->visualRect(index);
            // What the view's own delegate needs to draw the text whole, at the cell's width less its padding.
            QStyleOptionViewItem option;
            // initFrom() also sets the rectangle, to that of the whole table, so the cell's own
            // must be assigned after it.
            option.initFrom(table);
            option.widget = table;
            option.font = table->font();
            // A cell 100 wide leaves 84 for the text.
            option.rect = cell.adjusted(8, 0, -8, 0);
            // With wrapping, the delegate breaks the text at the width of the rectangle and asks
            // for more height. That is why height is compared below as well as width: a wrapped
            // text can fit across and still be cut at the bottom.
            if (table->wordWrap())
                option.features |= QStyleOptionViewItem::WrapText;
            const QSize needed = table->itemDelegate()->sizeHint(option, index);
            if (needed.width() > cell.width() || needed.height() > cell.height())
                cut << QStringLiteral("%1 (%2x%3 in %4x%5)")
                           .arg(index.data().toString())
                           .arg(needed.width())
                           .arg(needed.height())
                           .arg(cell.width())
                           .arg(cell.height());
        }
    }
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(", ")));
}

void TestScreenScale::screensShowTheirLabelsWhole()
{
    // The dashboard at its fullest: two printers, a job printed and one failed.
    _h->jobs->setShopPrinters(ShopPrinters{QString(), "photo"});
    JobRecord failed = record(7, at(9, 0), "PDF", 1, "bw", Outcome::Failed, QStringLiteral("The file did not arrive"));
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().commit(arrivalOf(failed))).ok());
    QWidget *dashboard = makeDashboard(*_h->context);
    show(dashboard);
    // Printers and today's figures come in after the screen is up. Measuring earlier would miss
    // the very labels that make it full.
    QTRY_COMPARE(dashboard->findChildren<QWidget *>("printerLine").size(), 2);
    QTRY_VERIFY(dashboard->findChild<QLabel *>("failedToday")->isVisible());
    // cutLabels() looks at widths only, so the height is checked here: the dashboard must be
    // content with 660.
    QVERIFY2(dashboard->minimumSizeHint().height() <= kSmallestWindow.height(),
             qPrintable(QString::number(dashboard->minimumSizeHint().height())));
    QCOMPARE(cutLabels(dashboard), QStringList());

    auto *settings = new SettingsScreen(*_h->context);
    show(settings);
    // While loading, the screen may not show its final labels yet.
    QTRY_VERIFY(!settings->isLoading());
    QCoreApplication::processEvents();
    QCOMPARE(cutLabels(settings), QStringList());

    // Replaces the whole stack, so neither dashboard nor settings may be used from here on.
    _h->stack->pushAndRemoveAll(makeLoginScreen(*_h->context));
    QTest::qWait(100);
    QCOMPARE(cutLabels(_h->stack->top()), QStringList());
}

// The month at a glance at the smallest window: its sums and headings whole, a bar wide enough to see and to click
// for each of 31 days, and the chart's own numbers inside it, none over another.
void TestScreenScale::monthViewReadsWhole()
{
    const QDate today = QDate::currentDate();
    // The first day of last month, so that no day of the month shown lies in the future.
    const QDate first = QDate(today.year(), today.month(), 1).addMonths(-1);
    QDate month = first;
    // No two months in a row are shorter than 31 days, so this steps back once at most: from 1
    // February to 1 January, for example.
    while (month.daysInMonth() != 31)
        month = month.addMonths(-1);
    qint64 jobId = 2000;
    for (int day = 0; day < 31; ++day) {
        // Here day counts from 0, so the failed job of day 13 falls on the 14th. Pages run from 1
        // to 7, and every third day is in colour.
        JobRecord job = record(++jobId, QDateTime(month.addDays(day), QTime(11, 0)).toUTC(), "PDF", 1 + day % 7,
                               day % 3 ? "bw" : "color", day == 13 ? Outcome::Failed : Outcome::Printed);
        // Day 0 brings 2,500 rupees and day 30 brings 6,203.50. Without the failed day the month
        // adds up to 130,799.40, the widest sum the headings must hold.
        job.pricePaise = job.outcome == Outcome::Printed ? 250000 + day * 12345 : 0; // lakhs of rupees: wide figures
        QVERIFY(QCoro::waitFor(_h->jobs->jobStore().commit(arrivalOf(job))).ok());
    }
    auto *history = new HistoryScreen(*_h->context);
    show(history);
    history->showMonthView(month);
    QTRY_COMPARE(history->shownMonth(), month);
    QCoreApplication::processEvents();
    QCOMPARE(cutLabels(history), QStringList());

    auto *chart = history->findChild<MonthChart *>("monthChart");
    QVERIFY(chart && chart->isVisible());
    QVERIFY2(chart->height() >= 120, qPrintable(QString::number(chart->height())));
    QStringList problems;
    // columnOf() takes the day of the month, from 1, unlike the loop above that made the jobs.
    for (int day = 1; day <= 31; ++day)
        if (chart->columnOf(day).width() < 8)
            problems << QStringLiteral("day %1 is %2 wide").arg(day).arg(chart->columnOf(day).width());
    const QList<MonthChart::Label> labels = chart->labels();
    // The label rectangles are in the chart's own coordinates, so its area starts at 0, 0 and not
    // at its place on the screen.
    const QRectF inside(QPointF(0, 0), QSizeF(chart->size()));
    QStringList texts;
    for (qsizetype i = 0; i < labels.size(); ++i) {
        texts << labels[i].text;
        if (!inside.contains(labels[i].rect))
            problems << labels[i].text + " is outside the chart";
        // Starts after i, so each pair is compared once and no label with itself.
        for (qsizetype j = i + 1; j < labels.size(); ++j)
            if (labels[i].rect.intersects(labels[j].rect))
                problems << labels[i].text + " is over " + labels[j].text;
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(", ")));
    // A chart without labels would pass the two checks above. These texts prove that the days and
    // the amounts are really there.
    QVERIFY2(texts.contains("1") && texts.contains("30"), qPrintable(texts.join(" ")));
    QVERIFY2(texts.contains("₹0"), qPrintable(texts.join(" ")));
}

// Written out instead of QTEST_MAIN because the look must be applied after the application exists
// and before any screen is made: fonts and padding decide the sizes measured.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    theme::applyDarkLook(application);
    TestScreenScale test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_screen_scale.moc"
