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

// The shop's jobs one day at a time, today first, with the day's rows saved as CSV and a printed job printed again.
// Opened on top of the dashboard; what it shows comes from the job store.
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

signals:
    // The rows of `day` are on screen.
    void dayShown(const QDate &day);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Sets each column to the width its texts take at the current scale; the file and status columns share the rest.
    void _measureColumns();
    void _shareFileAndStatus();
    void _showDay(const QDate &day);
    QCoro::Task<void> _load();
    void _fill(const QDate &day, QList<JobRecord> jobs);
    void _exportCsv();
    void _askPrintAgain(int row);
    QCoro::Task<void> _printAgain(JobRecord job, qint64 copies);
    void _tell(const QString &text, const QColor &color);

    AppContext &_context;
    QString _shopId;
    QDate _day;
    QDate _shownDay;
    // Each load is numbered, so a slow answer for a day already left behind never replaces a newer one.
    quint64 _loadNumber = 0;
    bool _reloadPending = false;
    HistoryModel *_model = nullptr;
    QTableView *_table = nullptr;
    QLabel *_dayLabel = nullptr;
    QLabel *_emptyLabel = nullptr;
    QToolButton *_previousDay = nullptr;
    QToolButton *_nextDay = nullptr;
    // Each column's width for its widest text, set once a load; for the file and status columns also their widest word.
    QList<int> _needs;
    int _fileWord = 0;
    int _statusWord = 0;
};

} // namespace zelmora::ui
