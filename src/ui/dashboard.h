#pragma once

#include "ui/app_context.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

class QColor;
class QVBoxLayout;

namespace zelmora::ui {

// The agent's console: the signed-in shop, whether the agent polls, the jobs printed since the program started and
// the last of them, with start/stop and logout. It keeps no values of its own: every redraw reads the job manager.
class Dashboard : public QWidget
{
    Q_OBJECT

public:
    explicit Dashboard(AppContext &context, QWidget *parent = nullptr);
    ~Dashboard() override;

private:
    // Builds the whole content again from the job manager's current values.
    void _redraw();
    QWidget *_buildHeader();
    QWidget *_buildStatusStats();
    QWidget *_buildStatCard(const QString &iconName, const QColor &iconColor, const QString &value,
                            const QString &label);
    QWidget *_buildLastJob();
    QWidget *_buildControls();
    void _showPoster();
    QCoro::Task<void> _logout();

    AppContext &_context;
    QVBoxLayout *_layout = nullptr;
    QWidget *_content = nullptr;
    bool _loggingOut = false;
};

} // namespace zelmora::ui
