#include "local_service.h"
#include "models/job_record.h"
#include "services/job_history.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/shop_printers.h"
#include "services/spool_watch.h"
#include "support/cups_fixture.h"
#include "support/sample_documents.h"
#include "support/screen_harness.h"
#include "ui/dashboard.h"
#include "ui/history_screen.h"
#include "ui/kit/month_chart.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/screens.h"

#include <poppler-qt6.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace zelmora;
using namespace zelmora::ui;
using local::QueuedJob;
using Outcome = JobRecord::Outcome;

namespace {

const QString kShop = QStringLiteral("shop-7");

QDateTime at(const QDate &day, int hour, int minute)
{
    return QDateTime(day, QTime(hour, minute), Qt::LocalTime).toUTC();
}

JobRecord record(qint64 jobId, const QDateTime &received, Outcome outcome, const QString &reason = {})
{
    JobRecord job;
    job.shopId = kShop;
    job.jobId = jobId;
    job.received = received;
    job.fileKind = QStringLiteral("PDF");
    job.filePages = 3;
    job.sheetsPerCopy = 3;
    job.copies = 2;
    job.color = QStringLiteral("bw");
    job.layout = QStringLiteral("1");
    job.outcome = outcome;
    job.reason = reason;
    job.pricePaise = outcome == Outcome::Printed ? 1200 : 0;
    return job;
}

// Whether the queue's last printed document has colour on its first page.
bool printedInColour(const QByteArray &pdf, bool &readable)
{
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    const std::unique_ptr<Poppler::Page> page = document ? document->page(0) : nullptr;
    const QImage image = page ? page->renderToImage(30, 30) : QImage();
    readable = !image.isNull();
    return readable && !image.allGray();
}

// A table row as the operator reads it, cells joined by " | ".
QString rowText(const QAbstractItemModel &model, int row)
{
    QStringList cells;
    for (int column = 0; column < model.columnCount(); ++column)
        cells << model.index(row, column).data().toString();
    return cells.join(QStringLiteral(" | "));
}

QStringList rowTexts(const QAbstractItemModel &model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows << rowText(model, row);
    return rows;
}

// The job ids a day's table shows, in order (reprint rows left out).
QList<qint64> shownJobIds(const HistoryModel &model)
{
    QList<qint64> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        if (!model.isReprint(row))
            ids << model.jobAt(row)->jobId;
    return ids;
}

} // namespace

class TestHistoryScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void rowsOfADay();
    void daysOneAtATime();
    void exportsTheDayAsCsv();
    void theMonthAtAGlance();
    void csvThatCannotBeSavedIsTold();
    void printsAPrintedJobAgain();
    void fileNoLongerAvailable_data();
    void fileNoLongerAvailable();
    void reprintWaitsForTheJobPrinting();
    void reprintGoesWhereTheJobPrinted();

private:
    HistoryScreen *openHistory();
    void store(const JobRecord &job);
    // Prints job `jobId` through the agent and waits until its record reads printed.
    void printJob(qint64 jobId, qint64 copies, const QString &color, JobRecord &printed);
    QDialog *printAgainDialog(HistoryScreen *screen, qint64 jobId);

    std::unique_ptr<CupsFixture> _cups;
    std::unique_ptr<ScreenHarness> _h;
    QString _queue;
};

void TestHistoryScreen::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
}

void TestHistoryScreen::init()
{
    // A queue of each test's own, so that its titles are the test's.
    static int queues = 0;
    _queue = QStringLiteral("shop%1").arg(++queues);
    QVERIFY(_cups->addQueue(_queue, "Shop printer"));
    QVERIFY(_cups->setDefault(_queue));
    _h = std::make_unique<ScreenHarness>(local::Shop{"owner@corner-prints.test", "pw", kShop, "Corner Prints", "key-7"},
                                         ScreenHarness::Client{"key-7", kShop, "Corner Prints"},
                                         std::chrono::milliseconds(50));
    QVERIFY(_h->isValid());
    // A printed job's record reads printed once the spooler is done with it.
    _h->jobs->spoolWatch().setTiming(std::chrono::milliseconds(100), SpoolWatch::kLongWait);
}

void TestHistoryScreen::cleanup()
{
    _h.reset();
}

HistoryScreen *TestHistoryScreen::openHistory()
{
    _h->stack->push(makeDashboard(*_h->context));
    _h->stack->show();
    if (!QTest::qWaitForWindowExposed(_h->stack.get()))
        return nullptr;
    auto *button = _h->stack->top()->findChild<QAbstractButton *>("historyButton");
    if (!button)
        return nullptr;
    if (button->toolTip() != QStringLiteral("History"))
        return nullptr;
    QTest::mouseClick(button, Qt::LeftButton);
    auto *screen = qobject_cast<HistoryScreen *>(_h->stack->top());
    if (!screen || !QTest::qWaitFor([screen] { return screen->shownDay() == QDate::currentDate(); }, 5000))
        return nullptr;
    return screen;
}

void TestHistoryScreen::store(const JobRecord &job)
{
    // Written whole, whether or not the job has a row already.
    const JobStore::Step step{{}, job, [job](JobRecord &row) { row = job; }, job.shopId, job.jobId};
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().commit(step)).ok());
}

void TestHistoryScreen::printJob(qint64 jobId, qint64 copies, const QString &color, JobRecord &printed)
{
    _h->service->queueJob(kShop, QueuedJob{jobId, "a.pdf", makePdf(2), copies, color, "1", {}});
    const bool wasRunning = _h->jobs->isRunning();
    _h->jobs->start();
    std::optional<JobRecord> stored;
    QTRY_VERIFY_WITH_TIMEOUT((stored = QCoro::waitFor(_h->jobs->jobStore().job(kShop, jobId))) &&
                                 stored->outcome == Outcome::Printed,
                             60000);
    if (!wasRunning)
        _h->jobs->stop();
    printed = *stored;
}

QDialog *TestHistoryScreen::printAgainDialog(HistoryScreen *screen, qint64 jobId)
{
    auto *table = screen->findChild<QTableView *>("historyTable");
    const HistoryModel &model = screen->model();
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.isReprint(row) || model.jobAt(row)->jobId != jobId)
            continue;
        const QModelIndex action = model.index(row, HistoryModel::ActionColumn);
        if (action.data().toString() != QStringLiteral("Print again"))
            return nullptr;
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(action).center());
        return screen->findChild<QDialog *>("printAgainDialog");
    }
    return nullptr;
}

void TestHistoryScreen::rowsOfADay()
{
    const QDate today = QDate::currentDate();
    JobRecord photo = record(44, at(today, 15, 5), Outcome::Printed);
    photo.fileKind = QStringLiteral("JPEG");
    photo.filePages = 1;
    photo.color = QStringLiteral("color");
    photo.copies = 3;
    photo.pricePaise = 113600;
    photo.reprints = {JobRecord::Reprint{1, at(today, 15, 40), 1, Outcome::Printed, {}},
                      JobRecord::Reprint{2, at(today, 16, 2), 2, Outcome::Failed, QStringLiteral("Out of paper")}};
    // The spooler's and the service's words are shown as they came, never as markup.
    const JobRecord cancelled =
        record(43, at(today, 11, 30), Outcome::NotPrinted, QStringLiteral("<b>Cancelled</b> at the printer"));
    JobRecord failed = record(42, at(today, 9, 0), Outcome::Failed, QStringLiteral("The file did not arrive"));
    failed.fileKind.clear();
    failed.filePages = 0;
    const JobRecord waiting = record(41, at(today, 8, 59), Outcome::Queued);

    HistoryModel model;
    model.setJobs({photo, cancelled, failed, waiting});
    QCOMPARE(rowTexts(model),
             QStringList({
                 "3:05 PM | Job 44 | JPEG, 1 page | 3 | COLOR | Printed | \u20b91,136.00 | Print again",
                 "3:40 PM | \u21b3 Reprint 1 |  | 1 | COLOR | Printed |  | ",
                 "4:02 PM | \u21b3 Reprint 2 |  | 2 | COLOR | Failed: Out of paper |  | ",
                 "11:30 AM | Job 43 | PDF, 3 pages | 2 | BW | Not printed: <b>Cancelled</b> at the printer | "
                 " | ",
                 "9:00 AM | Job 42 |  | 2 | BW | Failed: The file did not arrive |  | ",
                 "8:59 AM | Job 41 | PDF, 3 pages | 2 | BW | Waiting in the printer's queue |  | ",
             }));
    const auto statusColour = [&](int row) {
        return model.index(row, HistoryModel::StatusColumn).data(Qt::ForegroundRole).value<QColor>();
    };
    QCOMPARE(statusColour(0), theme::kGreen);
    QCOMPARE(statusColour(1), theme::kGreen);
    QCOMPARE(statusColour(2), theme::kRed);
    QCOMPARE(statusColour(3), theme::kRed);
    QCOMPARE(statusColour(4), theme::kRed);
    QVERIFY(statusColour(5) != theme::kGreen && statusColour(5) != theme::kRed);
    // A reprint row belongs to its job, and only the printed job itself offers a print again.
    QCOMPARE(model.jobAt(2)->jobId, 44);
    QVERIFY(model.isReprint(2));
    QList<bool> offered;
    for (int row = 0; row < model.rowCount(); ++row)
        offered << model.canPrintAgain(row);
    QCOMPARE(offered, QList<bool>({true, false, false, false, false, false}));
}

void TestHistoryScreen::daysOneAtATime()
{
    const QDate today = QDate::currentDate();
    store(record(12, at(today, 9, 15), Outcome::Printed));
    store(record(14, at(today, 0, 5), Outcome::Printed));
    store(record(13, at(today, 17, 45), Outcome::Failed, QStringLiteral("Printer out of paper")));
    store(record(11, at(today.addDays(-1), 23, 55), Outcome::Printed));
    store(record(9, at(today.addDays(-3), 10, 0), Outcome::Printed));
    // Another shop signed in on the same PC once: its jobs are not this shop's history.
    JobRecord otherShop = record(15, at(today, 10, 0), Outcome::Printed);
    otherShop.shopId = QStringLiteral("shop-8");
    store(otherShop);

    HistoryScreen *screen = openHistory();
    QVERIFY(screen);
    auto *previous = screen->findChild<QAbstractButton *>("previousDayButton");
    auto *next = screen->findChild<QAbstractButton *>("nextDayButton");
    auto *dayLabel = screen->findChild<QLabel *>("dayLabel");
    auto *empty = screen->findChild<QLabel *>("emptyLabel");

    // Today first, newest first; no day after today.
    QCOMPARE(screen->day(), today);
    QVERIFY(dayLabel->text().startsWith("Today, "));
    QCOMPARE(shownJobIds(screen->model()), QList<qint64>({13, 12, 14}));
    QVERIFY(!next->isEnabled());
    QVERIFY(!empty->isVisibleTo(screen));

    const struct
    {
        QAbstractButton *button;
        QDate day;
        QList<qint64> jobs;
    } steps[] = {
        {previous, today.addDays(-1), {11}}, {previous, today.addDays(-2), {}}, {previous, today.addDays(-3), {9}},
        {next, today.addDays(-2), {}},       {next, today.addDays(-1), {11}},   {next, today, {13, 12, 14}},
    };
    for (const auto &step : steps) {
        QTest::mouseClick(step.button, Qt::LeftButton);
        QCOMPARE(screen->day(), step.day);
        QTRY_COMPARE(screen->shownDay(), step.day);
        QCOMPARE(shownJobIds(screen->model()), step.jobs);
        QCOMPARE(empty->isVisibleTo(screen), step.jobs.isEmpty());
        QCOMPARE(next->isEnabled(), step.day < today);
    }
    QVERIFY(dayLabel->text().startsWith("Today, "));

    // A job that ends while the day is shown appears without leaving it.
    store(record(16, at(today, 18, 0), Outcome::Printed));
    QTRY_COMPARE(shownJobIds(screen->model()), QList<qint64>({16, 13, 12, 14}));

    QTest::mouseClick(screen->findChild<QAbstractButton *>("backButton"), Qt::LeftButton);
    QTRY_VERIFY(qobject_cast<Dashboard *>(_h->stack->top()));
}

void TestHistoryScreen::exportsTheDayAsCsv()
{
    const QDate yesterday = QDate::currentDate().addDays(-1);
    JobRecord named = record(21, at(yesterday, 9, 0), Outcome::NotPrinted, QStringLiteral("Stopped, \"jammed\""));
    JobRecord printed = record(22, at(yesterday, 12, 30), Outcome::Printed);
    printed.reprints = {JobRecord::Reprint{1, at(yesterday, 12, 45), 1, Outcome::Printed, {}}};
    store(named);
    store(printed);
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().recordReprint(kShop, 22, printed.reprints[0])).ok());
    store(record(23, at(yesterday.addDays(-1), 9, 0), Outcome::Printed));

    HistoryScreen *screen = openHistory();
    QVERIFY(screen);
    QTest::mouseClick(screen->findChild<QAbstractButton *>("previousDayButton"), Qt::LeftButton);
    QTRY_COMPARE(screen->shownDay(), yesterday);
    const QList<JobRecord> dayJobs = QCoro::waitFor(_h->jobs->jobStore().jobsOn(kShop, yesterday));
    QCOMPARE(dayJobs.size(), 2);

    QTest::mouseClick(screen->findChild<QAbstractButton *>("exportCsvButton"), Qt::LeftButton);
    auto *dialog = screen->findChild<QFileDialog *>("csvDialog");
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(),
             QStringLiteral("zelmora-jobs-%1.csv").arg(yesterday.toString("yyyy-MM-dd")));

    QTemporaryDir folder;
    const QString path = folder.filePath("till.csv");
    dialog->selectFile(path);
    static_cast<QDialog *>(dialog)->accept();
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray csv = written.readAll();
    QCOMPARE(csv, historyCsv(dayJobs));
    // One header line, a line a job of that day (not of another) and one for the reprint.
    QCOMPARE(csv.trimmed().split('\n').size(), 4);
    QVERIFY(csv.contains("21") && csv.contains("22") && !csv.contains(",23,"));
    QVERIFY(_h->stack->noticeText().startsWith("Saved "));
    QCOMPARE(_h->stack->noticeColor(), theme::kGreen);
}

// Last month as the shop lived it: the rates changed on the 10th at noon, a job failed, one was not printed, one was
// printed again, and jobs of the months either side do not count. Sums worked by hand; each job is recorded as the
// agent records it (its row as it came, with the rates of then, then priced when its copies printed, at rates that
// are neither).
void TestHistoryScreen::theMonthAtAGlance()
{
    const QDate today = _h->jobs->localDay().today();
    const QDate month = QDate(today.year(), today.month(), 1).addMonths(-1);
    const auto day = [&month](int number) { return month.addDays(number - 1); };
    const jobhistory::Rates morning{3.0, 10.0};
    const jobhistory::Rates afternoon{4.0, 12.0};
    const jobhistory::Rates printTime{99.0, 99.0};
    enum class End
    {
        Printed,
        Failed,
        NotPrinted
    };
    const auto came = [&](qint64 jobId, const QDateTime &when, const QString &color, int sheets, qint64 copies,
                          jobhistory::Rates rates, End end) {
        JobRecord job = record(jobId, when, Outcome::Printing);
        job.color = color;
        job.sheetsPerCopy = sheets;
        job.copies = copies;
        job.pricePaise = 0;
        job.bwRate = rates.bw;
        job.colorRate = rates.color;
        CopyStates copyStates;
        for (qint64 copy = 1; copy <= copies; ++copy)
            copyStates.insert(
                copy,
                CopyState{copy, end == End::NotPrinted && copy == copies ? CopyStage::NotPrinted : CopyStage::Printed,
                          100 + copy, false});
        JobStore::Step step;
        step.arrival = job;
        step.shopId = kShop;
        step.jobId = jobId;
        step.history = end == End::Failed ? jobhistory::failed(QStringLiteral("Out of paper"))
                                          : jobhistory::progress(copyStates, copies, printTime);
        QVERIFY(QCoro::waitFor(_h->jobs->jobStore().commit(step)).ok());
    };
    came(1, at(day(3), 10, 0), "bw", 2, 3, morning, End::Printed);          // 2 × 3 × 3.00 = 18.00, 6 B/W pages
    came(2, at(day(10), 11, 59), "color", 1, 2, morning, End::Printed);     // 1 × 2 × 10.00 = 20.00, 2 colour pages
    came(3, at(day(10), 12, 1), "COLOR", 1, 2, afternoon, End::Printed);    // 1 × 2 × 12.00 = 24.00, 2 colour pages
    came(4, at(day(10), 12, 30), "bw", 5, 1, afternoon, End::Failed);       // failed
    came(5, at(day(20), 9, 0), "bw", 4, 1, afternoon, End::Printed);        // 4 × 1 × 4.00 = 16.00, 4 B/W pages
    came(6, at(day(28), 18, 0), "color", 1, 2, afternoon, End::NotPrinted); // not printed
    came(7, at(month.addDays(-1), 23, 59), "bw", 1, 1, morning, End::Printed);
    came(8, at(month.addMonths(1), 0, 0), "bw", 1, 1, morning, End::Printed);
    QVERIFY(QCoro::waitFor(_h->jobs->jobStore().recordReprint(
                               kShop, 5, JobRecord::Reprint{1, at(day(21), 9, 0), 2, Outcome::Printed, {}}))
                .ok());

    HistoryScreen *screen = openHistory();
    QVERIFY(screen);
    QTest::mouseClick(screen->findChild<QAbstractButton *>("monthTab"), Qt::LeftButton);
    QCOMPARE(screen->view(), HistoryScreen::View::Month);
    QTRY_COMPARE(screen->shownMonth(), QDate(today.year(), today.month(), 1));
    QVERIFY(!screen->findChild<QAbstractButton *>("nextMonthButton")->isEnabled());
    QTest::mouseClick(screen->findChild<QAbstractButton *>("previousMonthButton"), Qt::LeftButton);
    QTRY_COMPARE(screen->shownMonth(), month);

    const auto shown = [screen](const char *name) { return screen->findChild<QLabel *>(name)->text(); };
    QCOMPARE(screen->findChild<QLabel *>("monthLabel")->text(),
             QLocale(QLocale::English, QLocale::UnitedStates).toString(month, "MMMM yyyy"));
    QCOMPARE(shown("monthBwPages"), QString("10"));
    QCOMPARE(shown("monthColorPages"), QString("4"));
    QCOMPARE(shown("monthAmount"), QString("₹78.00"));
    QCOMPARE(shown("monthFailed"), QString("2"));
    auto *chart = screen->findChild<MonthChart *>("monthChart");
    QVERIFY(chart);
    QCOMPARE(chart->days().size(), month.daysInMonth());
    QList<qint64> bw, colour;
    for (const MonthChart::Day &bar : chart->days()) {
        bw << bar.bwPaise;
        colour << bar.colorPaise;
    }
    QList<qint64> expectedBw(month.daysInMonth(), 0), expectedColour(month.daysInMonth(), 0);
    expectedBw[2] = 1800;
    expectedColour[9] = 4400;
    expectedBw[19] = 1600;
    QCOMPARE(bw, expectedBw);
    QCOMPARE(colour, expectedColour);

    // The month's rows, oldest first, read back from the file.
    QTest::mouseClick(screen->findChild<QAbstractButton *>("exportCsvButton"), Qt::LeftButton);
    auto *dialog = screen->findChild<QFileDialog *>("csvDialog");
    QVERIFY(dialog);
    QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(),
             QStringLiteral("zelmora-jobs-%1.csv").arg(month.toString("yyyy-MM")));
    QTemporaryDir folder;
    const QString path = folder.filePath("month.csv");
    dialog->selectFile(path);
    static_cast<QDialog *>(dialog)->accept();
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = written.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 1 + 6 + 1);
    QList<QByteArray> jobs;
    qint64 pricePaise = 0;
    for (const QByteArray &line : lines.mid(1)) {
        const QList<QByteArray> cells = line.trimmed().split(',');
        jobs << cells.value(2);
        if (!cells.last().isEmpty())
            pricePaise += qint64(std::llround(cells.last().toDouble() * 100));
    }
    QCOMPARE(jobs, (QList<QByteArray>{"1", "2", "3", "4", "5", "5 - Reprint 1", "6"}));
    QCOMPARE(pricePaise, 7800);
    QVERIFY(lines[1].startsWith(day(3).toString("yyyy-MM-dd").toUtf8()));

    // A day's bar opens that day.
    QTest::mouseClick(chart, Qt::LeftButton, {}, chart->columnOf(10).center().toPoint());
    QCOMPARE(screen->view(), HistoryScreen::View::Day);
    QTRY_COMPARE(screen->shownDay(), day(10));
    QCOMPARE(shownJobIds(screen->model()), (QList<qint64>{4, 3, 2}));
    QCOMPARE(screen->findChild<QWidget *>("monthChart")->isVisible(), false);
}

void TestHistoryScreen::csvThatCannotBeSavedIsTold()
{
    HistoryScreen *screen = openHistory();
    QVERIFY(screen);
    QTest::mouseClick(screen->findChild<QAbstractButton *>("exportCsvButton"), Qt::LeftButton);
    auto *dialog = screen->findChild<QFileDialog *>("csvDialog");
    QVERIFY(dialog);
    QTemporaryDir folder;
    // A folder where the file should be: it cannot be written.
    const QString path = folder.filePath("taken.csv");
    QVERIFY(QDir(folder.path()).mkdir("taken.csv"));
    emit dialog->fileSelected(path);
    QVERIFY2(_h->stack->noticeText().startsWith("Could not save "), qPrintable(_h->stack->noticeText()));
    QCOMPARE(_h->stack->noticeColor(), theme::kRed);
    dialog->reject();
}

void TestHistoryScreen::printsAPrintedJobAgain()
{
    JobRecord job;
    printJob(42, 1, "color", job);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(job.outcome, Outcome::Printed);
    QVERIFY(_cups->waitForJobs(_queue));
    const qint64 printedCount = _h->jobs->totalJobsToday();

    HistoryScreen *screen = openHistory();
    QVERIFY(screen);
    // Cancel prints nothing.
    QDialog *dialog = printAgainDialog(screen, 42);
    QVERIFY(dialog);
    QCOMPARE(dialog->findChild<QSpinBox *>("copiesBox")->value(), 1);
    dialog->reject();
    QTest::qWait(300);
    QCOMPARE(_cups->jobTitles(_queue), QStringList({"Job_42"}));

    // Once with the one copy offered, then with two.
    for (const int copies : {1, 2}) {
        dialog = printAgainDialog(screen, 42);
        QVERIFY(dialog);
        dialog->findChild<QSpinBox *>("copiesBox")->setValue(copies);
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY_WITH_TIMEOUT(_h->stack->noticeText() == "Job 42 was sent to the printer again", 60000);
        QVERIFY(_cups->waitForJobs(_queue));
        // The reprint shows under its job.
        QTRY_COMPARE(screen->model().rowCount(), 1 + copies);
    }
    QCOMPARE(_cups->jobTitles(_queue),
             QStringList({"Job_42", "Job_42 - Reprint 1", "Job_42 - Reprint 2", "Job_42 - Reprint 2 - Copy 2"}));
    // Printed as the job was: in colour.
    bool readable = false;
    QVERIFY(printedInColour(_cups->printedBytes(_queue), readable));
    QVERIFY(readable);

    // Recorded under the job, never reported, not counted.
    const std::optional<JobRecord> after = QCoro::waitFor(_h->jobs->jobStore().job(kShop, 42));
    QVERIFY(after);
    QCOMPARE(after->reprints.size(), 2);
    QCOMPARE(after->reprints[0].number, 1);
    QCOMPARE(after->reprints[0].copies, 1);
    QCOMPARE(after->reprints[1].number, 2);
    QCOMPARE(after->reprints[1].copies, 2);
    QCOMPARE(after->reprints[1].outcome, Outcome::Printed);
    QCOMPARE(after->pricePaise, job.pricePaise);
    QCOMPARE(_h->service->completedJobs(), QList<qint64>({42}));
    QCOMPARE(_h->jobs->totalJobsToday(), printedCount);
    const QStringList rows = rowTexts(screen->model());
    QCOMPARE(rows.size(), 3);
    QVERIFY2(rows[1].contains("Reprint 1 |  | 1 | COLOR | Printed"), qPrintable(rows[1]));
    QVERIFY2(rows[2].contains("Reprint 2 |  | 2 | COLOR | Printed"), qPrintable(rows[2]));
}

void TestHistoryScreen::fileNoLongerAvailable_data()
{
    QTest::addColumn<int>("status"); // 0: the record's address was cleared
    QTest::newRow("address cleared") << 0;
    QTest::newRow("404") << 404;
    QTest::newRow("410") << 410;
}

void TestHistoryScreen::fileNoLongerAvailable()
{
    QFETCH(int, status);
    JobRecord job = record(42, at(QDate::currentDate(), 8, 0), Outcome::Printed);
    if (status != 0) {
        job.fileUrl = _h->service->baseUrl() + "/files/old-42.pdf";
        _h->service->setOverride("/files/old-42.pdf", local::ScriptedResponse{status, "gone", "text/plain"});
    }
    store(job);

    HistoryScreen *screen = openHistory();
    QVERIFY(screen);
    QDialog *dialog = printAgainDialog(screen, 42);
    QVERIFY(dialog);
    static_cast<QDialog *>(dialog)->accept();
    QTRY_COMPARE_WITH_TIMEOUT(_h->stack->noticeText(), QStringLiteral("The file of job 42 is no longer available"),
                              10000);
    QCOMPARE(_h->stack->noticeColor(), theme::kRed);
    QCOMPARE(_cups->jobTitles(_queue), QStringList());
    const std::optional<JobRecord> after = QCoro::waitFor(_h->jobs->jobStore().job(kShop, 42));
    QVERIFY(after && after->reprints.isEmpty());
}

void TestHistoryScreen::reprintWaitsForTheJobPrinting()
{
    JobRecord job;
    printJob(42, 1, "bw", job);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(_cups->waitForJobs(_queue));

    // Job 43's file is on its way when the reprint is asked for: its three copies go first, whole.
    bool asked = false;
    std::optional<QCoro::Task<QString>> reprint;
    // Gone before the locals the listener refers to.
    QObject listening;
    connect(_h->service.get(), &local::LocalService::requestReceived, &listening,
            [&](const local::RecordedRequest &request) {
                if (!asked && request.path().startsWith("/files/")) {
                    asked = true;
                    QVERIFY(_h->jobs->isPolling());
                    reprint.emplace(_h->jobs->printAgain(job, 1));
                }
            });
    _h->service->queueJob(kShop, QueuedJob{43, "b.pdf", makePdf(3), 3, "bw", "1", {}});
    _h->jobs->start();
    QTRY_VERIFY_WITH_TIMEOUT(asked, 30000);
    QCOMPARE(QCoro::waitFor(std::move(*reprint)), QString());
    QVERIFY(_cups->waitForJobs(_queue));
    QCOMPARE(_cups->jobTitles(_queue),
             QStringList({"Job_42", "Job_43", "Job_43 - Copy 2", "Job_43 - Copy 3", "Job_42 - Reprint 1"}));
    QCOMPARE(_h->service->completedJobs(), QList<qint64>({42, 43}));
    // Printed as the job was: in gray.
    bool readable = false;
    QVERIFY(!printedInColour(_cups->printedBytes(_queue), readable));
    QVERIFY(readable);
}

void TestHistoryScreen::reprintGoesWhereTheJobPrinted()
{
    // Colour jobs went to the photo printer when the job printed; the shop has since chosen the default for them.
    const QString photo = _queue + "photo";
    QVERIFY(_cups->addQueue(photo, "Photo printer"));
    _h->jobs->setShopPrinters(ShopPrinters{QString(), photo});
    JobRecord job;
    printJob(42, 1, "color", job);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(_cups->waitForJobs(photo));
    _h->jobs->setShopPrinters(ShopPrinters{});

    QCOMPARE(QCoro::waitFor(_h->jobs->printAgain(job, 1)), QString());
    QVERIFY(_cups->waitForJobs(photo));
    QCOMPARE(_cups->jobTitles(photo), QStringList({"Job_42", "Job_42 - Reprint 1"}));
    QCOMPARE(_cups->jobTitles(_queue), QStringList());
}

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    theme::applyDarkLook(application);
    TestHistoryScreen test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_history_screen.moc"
