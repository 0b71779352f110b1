#pragma once

#include "models/job_record.h"
#include "ui/app_context.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <QList>
#include <optional>

class QColor;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelmora::ui {

// The agent's console: the signed-in shop, whether the agent polls, the jobs printed since the program started and
// the last of them, with start/stop and logout. It keeps no values of its own: every update reads the job manager.
class Dashboard : public QWidget
{
    Q_OBJECT

public:
    // Told once a run where Windows moves its default printer and a kind of job goes to the default.
    static const QString kMovingDefaultNotice;

    explicit Dashboard(AppContext &context, QWidget *parent = nullptr);
    ~Dashboard() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct StatCard
    {
        QWidget *card = nullptr;
        QLabel *icon = nullptr;
        QLabel *value = nullptr;
    };
    struct PrinterLine
    {
        QWidget *row = nullptr;
        QLabel *icon = nullptr;
        QLabel *name = nullptr;
        QLabel *kinds = nullptr;
        QLabel *state = nullptr;
    };

    // The widgets are made once; each change of the job manager's values updates their texts and colours in place.
    void _update();
    QWidget *_buildHeader();
    QWidget *_buildStatusStats();
    StatCard _buildStatCard(const QString &iconName, const QColor &iconColor, const QString &label);
    QWidget *_buildLastJob();
    // Today's pages and takings, from the job store: they survive a restart, unlike the count of jobs.
    QWidget *_buildTakings();
    // Reads the store once the events in hand are handled: a job's end brings several changes at once.
    void _askTakings();
    QCoro::Task<void> _loadTakings();
    void _showTakings(const DayTakings &takings);
    // One line per printer in use: its name, the kinds of job it prints and its state.
    QWidget *_buildPrinters();
    PrinterLine _buildPrinterLine();
    void _updatePrinters();
    QWidget *_buildControls();
    void _showPoster();
    void _showHistory();
    QCoro::Task<void> _logout();
    void _tellMovingDefault();

    AppContext &_context;
    QLabel *_title = nullptr;
    QLabel *_status = nullptr;
    QLabel *_recordingLine = nullptr;
    QLabel *_jobsToday = nullptr;
    QLabel *_activeIcon = nullptr;
    QLabel *_activeValue = nullptr;
    QLabel *_noJobYet = nullptr;
    QLabel *_lastJobId = nullptr;
    QLabel *_lastJobDetails = nullptr;
    QLabel *_failedToday = nullptr;
    QLabel *_bwPages = nullptr;
    QLabel *_colorPages = nullptr;
    QLabel *_takingsAmount = nullptr;
    QVBoxLayout *_printerColumn = nullptr;
    QList<PrinterLine> _printerLines;
    QPushButton *_startStop = nullptr;
    bool _startStopStops = false;
    bool _loggingOut = false;
    // Each read of the store is numbered: only the latest one's answer is shown.
    quint64 _takingsRead = 0;
    bool _takingsAsked = false;
};

} // namespace zelmora::ui
