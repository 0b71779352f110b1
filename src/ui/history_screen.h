#pragma once

#include "models/job_record.h"
#include "ui/app_context.h"

#include <QAbstractTableModel>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QString>
#include <QWidget>

#include <utility>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolButton;

namespace zelmora::ui {

// A day's jobs as table rows, newest job first, each job's reprints in the rows under it. Text only: the view draws
// every cell as plain text, so a reason the service or the spooler wrote can carry no markup.
class HistoryModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        TimeColumn,
        JobColumn,
        FileColumn,
        CopiesColumn,
        ModeColumn,
        StatusColumn,
        PriceColumn,
        ActionColumn,
        ColumnCount,
    };

    explicit HistoryModel(QObject *parent = nullptr);

    void setJobs(QList<JobRecord> jobs);
    const QList<JobRecord> &jobs() const { return _jobs; }
    // The job a row shows, or whose reprint it shows; null past the end.
    const JobRecord *jobAt(int row) const;
    bool isReprint(int row) const;
    // Only a job that printed is offered again: one that failed was never on paper, and may fail the same way.
    bool canPrintAgain(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row
    {
        int job = 0;
        int reprint = -1; // -1: the job's own row
    };

    QList<JobRecord> _jobs;
    QList<Row> _rows;
};

class MonthChart;

// The shop's jobs one day at a time, today first, with the day's rows saved as CSV and a printed job printed again;
// beside it the month at a glance: each day's takings as a bar, the month's sums, the month's rows saved as CSV, and
// a day's bar opening that day. Opened on top of the dashboard; what it shows comes from the job store.
class HistoryScreen : public QWidget
{
    Q_OBJECT

public:
    explicit HistoryScreen(AppContext &context, QWidget *parent = nullptr);
    ~HistoryScreen() override;

    QDate day() const { return _day; }
    // The day whose rows are on screen; invalid until the first are.
    QDate shownDay() const { return _shownDay; }
    HistoryModel &model() const { return *_model; }
    // "zelmora-jobs-2026-12-18.csv"
    static QString csvFileName(const QDate &day);
    // "zelmora-jobs-2026-12.csv"
    static QString monthCsvFileName(const QDate &month);

    enum class View
    {
        Day,
        Month,
    };
    View view() const { return _view; }
    void showDayView(const QDate &day);
    void showMonthView(const QDate &anyDayOfMonth);
    // The first of the month in view, and of the month whose figures are on screen (invalid until the first are).
    QDate month() const { return _month; }
    QDate shownMonth() const { return _monthTakings.first; }
    const MonthTakings &monthTakings() const { return _monthTakings; }
    const QList<JobRecord> &monthJobs() const { return _monthJobs; }

signals:
    // The rows of `day` are on screen.
    void dayShown(const QDate &day);
    // The figures of the month of `first` are on screen.
    void monthShown(const QDate &first);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Sets each column to the width its texts take at the current scale; the file and status columns share the rest.
    void _measureColumns();
    void _shareFileAndStatus();
    QWidget *_buildDayPage(QWidget *parent);
    QWidget *_buildMonthPage(QWidget *parent);
    void _showView(View view);
    void _showDay(const QDate &day);
    void _showMonth(const QDate &first);
    QCoro::Task<void> _load();
    QCoro::Task<void> _loadMonth();
    void _fill(const QDate &day, QList<JobRecord> jobs);
    void _fillMonth(const QDate &first, QList<JobRecord> jobs);
    // The local day turned, or its bounds moved: "Today" follows, and a view of today moves to the new one.
    void _followToday(const QDate &today);
    void _exportCsv();
    void _askPrintAgain(int row);
    QCoro::Task<void> _printAgain(JobRecord job, qint64 copies);
    void _tell(const QString &text, const QColor &color);

    AppContext &_context;
    QString _shopId;
    QDate _today;
    QDate _day;
    QDate _shownDay;
    View _view = View::Day;
    QDate _month;
    quint64 _monthLoadNumber = 0;
    QList<JobRecord> _monthJobs;
    MonthTakings _monthTakings;
    // Each load is numbered, so a slow answer for a day already left behind never replaces a newer one.
    quint64 _loadNumber = 0;
    bool _reloadPending = false;
    HistoryModel *_model = nullptr;
    QTableView *_table = nullptr;
    QLabel *_dayLabel = nullptr;
    QLabel *_emptyLabel = nullptr;
    QToolButton *_previousDay = nullptr;
    QToolButton *_nextDay = nullptr;
    QStackedWidget *_pages = nullptr;
    QWidget *_dayPage = nullptr;
    QWidget *_monthPage = nullptr;
    QPushButton *_dayTab = nullptr;
    QPushButton *_monthTab = nullptr;
    QLabel *_monthLabel = nullptr;
    QToolButton *_previousMonth = nullptr;
    QToolButton *_nextMonth = nullptr;
    QLabel *_monthBwPages = nullptr;
    QLabel *_monthColorPages = nullptr;
    QLabel *_monthAmount = nullptr;
    QLabel *_monthFailed = nullptr;
    MonthChart *_chart = nullptr;
    // Each column's width for its widest text, set once a load; for the file and status columns also their widest word.
    QList<int> _needs;
    int _fileWord = 0;
    int _statusWord = 0;
};

} // namespace zelmora::ui
