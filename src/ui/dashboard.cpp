#include "ui/dashboard.h"

#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/printer_watch.h"
#include "services/sign_in_store.h"
#include "ui/history_screen.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/printer_line.h"
#include "ui/screens.h"
#include "ui/settings_screen.h"
#include "ui/shop_qr_generator.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zelmora::ui {

namespace {

QToolButton *squareButton(const QString &objectName, const QString &iconName, const QColor &color,
                          const QString &toolTip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(theme::materialIcon(iconName, color, 26));
    button->setIconSize(QSize(26, 26));
    button->setToolTip(toolTip);
    button->setFixedSize(58, 58);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 14px; }"
                                         " QToolButton:hover { background: %3; }")
                              .arg(theme::cssColor(theme::withAlpha(color, 28)),
                                   theme::cssColor(theme::withAlpha(color, 90)),
                                   theme::cssColor(theme::withAlpha(color, 50))));
    return button;
}

QString kindWords(const PrinterInUse &printer)
{
    QStringList kinds;
    if (printer.gray)
        kinds << QStringLiteral("Gray");
    if (printer.color)
        kinds << QStringLiteral("Colour");
    return kinds.join(QStringLiteral(", "));
}

} // namespace

const QString Dashboard::kMovingDefaultNotice =
    QStringLiteral("Windows changes the default printer to the last one used. Choose the shop's printers here.");

Dashboard::Dashboard(AppContext &context, QWidget *parent) : QWidget(parent), _context(context)
{
    setObjectName(QStringLiteral("Dashboard"));
    theme::fillWithWindowColour(this);

    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _redraw();
    connect(&_context.jobManager, &JobManager::changed, this, &Dashboard::_redraw);
    PrinterWatch &printers = _context.jobManager.printerWatch();
    connect(&printers, &PrinterWatch::changed, this, &Dashboard::_redraw);
    // While the agent runs, the states are read once a minute (also when no tray shows the shop's notices).
    connect(&_context.jobManager, &JobManager::changed, this,
            [this] { _context.jobManager.printerWatch().setFollowing(_context.jobManager.isRunning()); });
    printers.setFollowing(_context.jobManager.isRunning());
    // A job's end changes the store before the job manager tells it; a reprint changes only the store.
    connect(&_context.jobManager, &JobManager::changed, this, &Dashboard::_askTakings);
    connect(&_context.jobManager.jobStore(), &JobStore::recordChanged, this, [this](const QString &shopId, qint64) {
        if (shopId == _context.jobManager.apiService().shopId())
            _askTakings();
    });
    _midnight.setSingleShot(true);
    connect(&_midnight, &QTimer::timeout, this, [this] {
        _askTakings();
        _followMidnight();
    });
    _followMidnight();
    _askTakings();
    // A stopped agent has not looked at its printers yet: the lines are worth having before it starts.
    if (!printers.hasLooked())
        printers.look();
    // Once the dashboard is on the window's stack, where notices show.
    QTimer::singleShot(0, this, &Dashboard::_tellMovingDefault);
}

void Dashboard::_tellMovingDefault()
{
    ScreenStack *stack = ScreenStack::of(this);
    if (stack && stack->contains(this) && _context.jobManager.printerWatch().takeMovingDefaultNotice())
        stack->showNotice(kMovingDefaultNotice, theme::kBlue, 8000);
}

Dashboard::~Dashboard() = default;

void Dashboard::_redraw()
{
    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("dashboardContent"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);
    layout->addWidget(_buildHeader());
    layout->addSpacing(8);
    layout->addWidget(_buildStatusStats());
    layout->addWidget(_buildLastJob());
    layout->addWidget(_buildTakings());
    layout->addWidget(_buildPrinters());
    layout->addStretch(1);
    layout->addWidget(_buildControls());

    // The old content may hold the button whose press caused this redraw: it goes once that press is handled.
    if (_content) {
        _content->hide();
        _layout->removeWidget(_content);
        _content->deleteLater();
    }
    _content = content;
    _layout->addWidget(_content);
    // Shown now rather than when the layout gets round to it, so no frame goes by without content.
    _content->show();
}

QWidget *Dashboard::_buildHeader()
{
    const JobManager &jobs = _context.jobManager;
    const std::optional<QString> &shopId = jobs.apiService().shopId();
    const QColor statusColor = jobs.isRunning() ? theme::kGreen : theme::kRed;

    auto *header = new QWidget;
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    auto *badge = new QFrame(header);
    badge->setObjectName(QStringLiteral("headerBadge"));
    badge->setFixedSize(56, 56);
    badge->setStyleSheet(QStringLiteral("#headerBadge { background: %1; border-radius: 14px; }")
                             .arg(theme::cssColor(theme::withAlpha(theme::kBlue, 36))));
    auto *badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->addWidget(theme::iconLabel(QStringLiteral("print"), theme::kBlue, 32, badge), 0, Qt::AlignCenter);
    row->addWidget(badge, 0, Qt::AlignVCenter);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    auto *title = theme::textLabel(shopId ? QStringLiteral("Shop: ") + *shopId : QStringLiteral("Zelmora Agent"),
                                   theme::uiFont(26, true), theme::kText, header);
    title->setObjectName(QStringLiteral("title"));
    lines->addWidget(title);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(12);
    auto *status =
        theme::textLabel(QStringLiteral("Status: ") + jobs.statusText(), theme::uiFont(15, true), statusColor, header);
    status->setObjectName(QStringLiteral("status"));
    statusRow->addWidget(status);
    statusRow->addWidget(theme::textLabel(QStringLiteral("v1.2.1"), theme::uiFont(12), theme::kDimText, header));
    statusRow->addStretch(1);
    lines->addLayout(statusRow);
    row->addLayout(lines, 1);
    return header;
}

QWidget *Dashboard::_buildStatusStats()
{
    const JobManager &jobs = _context.jobManager;
    auto *stats = new QWidget;
    auto *row = new QHBoxLayout(stats);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(_buildStatCard(QStringLiteral("bar_chart"), theme::kBlue, QString::number(jobs.totalJobsToday()),
                                  QStringLiteral("Total Jobs Today")),
                   1);
    row->addWidget(_buildStatCard(QStringLiteral("power_settings_new"), jobs.isRunning() ? theme::kGreen : theme::kGrey,
                                  jobs.isRunning() ? QStringLiteral("ON") : QStringLiteral("OFF"),
                                  QStringLiteral("Active Agent")),
                   1);
    return stats;
}

QWidget *Dashboard::_buildStatCard(const QString &iconName, const QColor &iconColor, const QString &value,
                                   const QString &label)
{
    QFrame *card = theme::makeCard();
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(4, 2, 4, 2); // inside the card's own padding
    layout->setSpacing(6);
    layout->addWidget(theme::iconLabel(iconName, iconColor, 30, card));
    layout->addSpacing(6);
    auto *valueLabel = theme::textLabel(value, theme::uiFont(30, true), theme::kText, card);
    valueLabel->setObjectName(QStringLiteral("statValue"));
    layout->addWidget(valueLabel);
    layout->addWidget(theme::textLabel(label, theme::uiFont(13), theme::kDimText, card));
    return card;
}

QWidget *Dashboard::_buildLastJob()
{
    const std::optional<PrintJob> &job = _context.jobManager.lastJob();
    QFrame *card = theme::makeCard();
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(10);
    QFont headingFont = theme::uiFont(12, true);
    headingFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    layout->addWidget(theme::textLabel(QStringLiteral("LAST JOB PRINTED"), headingFont, theme::kDimText, card));
    if (!job) {
        QFont italic = theme::uiFont(15);
        italic.setItalic(true);
        layout->addWidget(theme::textLabel(QStringLiteral("No jobs printed yet"), italic, theme::kGrey, card));
        return card;
    }
    auto *jobId =
        theme::textLabel(QStringLiteral("Job ID: <b>%1</b>").arg(job->jobId()), theme::uiFont(17), theme::kText, card);
    jobId->setTextFormat(Qt::RichText);
    layout->addWidget(jobId);
    layout->addWidget(
        theme::textLabel(QStringLiteral("Copies: %1 | Mode: %2").arg(job->copies()).arg(job->color().toUpper()),
                         theme::uiFont(15), theme::kDimText, card));
    return card;
}

QWidget *Dashboard::_buildTakings()
{
    QFrame *card = theme::makeCard();
    card->setObjectName(QStringLiteral("takingsCard"));
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // One row, heading beside the figures: the console keeps its controls in view at the window's smallest size.
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(24);
    auto *title = new QVBoxLayout;
    title->setSpacing(6);
    QFont headingFont = theme::uiFont(12, true);
    headingFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    title->addWidget(theme::textLabel(QStringLiteral("Today's takings"), headingFont, theme::kDimText, card));
    if (_takings && _takings->failedJobs > 0) {
        const QString failed = _takings->failedJobs == 1
                                   ? QStringLiteral("1 job failed today")
                                   : QStringLiteral("%1 jobs failed today").arg(_takings->failedJobs);
        auto *line = theme::textLabel(failed, theme::uiFont(14, true), theme::kRed, card);
        line->setObjectName(QStringLiteral("failedToday"));
        title->addWidget(line);
    }
    title->addStretch(1);
    row->addLayout(title, 1);

    const auto addFigure = [&](const char *objectName, const QString &value, const QString &label) {
        auto *figure = new QVBoxLayout;
        figure->setSpacing(2);
        auto *valueLabel = theme::textLabel(value, theme::uiFont(20, true), theme::kText, card);
        valueLabel->setObjectName(QLatin1String(objectName));
        figure->addWidget(valueLabel);
        figure->addWidget(theme::textLabel(label, theme::uiFont(12), theme::kDimText, card));
        row->addLayout(figure);
    };
    // Until the store has answered, nothing rather than a zero that may be wrong.
    const QString unknown = QStringLiteral("\u2013");
    addFigure("bwPages", _takings ? QString::number(_takings->bwPages) : unknown, QStringLiteral("B/W pages"));
    addFigure("colorPages", _takings ? QString::number(_takings->colorPages) : unknown, QStringLiteral("Colour pages"));
    addFigure("takingsAmount", _takings ? rupees(_takings->amountPaise) : unknown, QStringLiteral("Amount"));
    return card;
}

void Dashboard::_askTakings()
{
    if (_takingsAsked)
        return;
    _takingsAsked = true;
    QTimer::singleShot(0, this, [this] {
        _takingsAsked = false;
        _loadTakings();
    });
}

QCoro::Task<void> Dashboard::_loadTakings()
{
    const quint64 read = ++_takingsRead;
    QPointer<Dashboard> self(this);
    const std::optional<QString> shopId = _context.jobManager.apiService().shopId();
    DayTakings takings;
    if (shopId)
        takings = takingsOf(co_await _context.jobManager.jobStore().jobsOn(*shopId, QDate::currentDate()));
    if (!self || read != _takingsRead)
        co_return;
    _showTakings(takings);
}

void Dashboard::_showTakings(const DayTakings &takings)
{
    const bool same = _takings && _takings->bwPages == takings.bwPages && _takings->colorPages == takings.colorPages &&
                      _takings->amountPaise == takings.amountPaise && _takings->failedJobs == takings.failedJobs;
    _takings = takings;
    if (!same)
        _redraw();
}

void Dashboard::_followMidnight()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0));
    // A second past it, so the store's day has turned when it is read.
    _midnight.start(std::max<qint64>(now.msecsTo(midnight), 0) + 1000);
}

QWidget *Dashboard::_buildPrinters()
{
    auto *lines = new QWidget;
    lines->setObjectName(QStringLiteral("printerLines"));
    auto *column = new QVBoxLayout(lines);
    column->setContentsMargins(4, 0, 4, 0);
    column->setSpacing(6);
    for (const PrinterInUse &printer : _context.jobManager.printerWatch().printers()) {
        auto *line = new QWidget(lines);
        line->setObjectName(QStringLiteral("printerLine"));
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        const PrinterLineLook look = printerLineLook(printer);
        const QColor stateColor = look.color;
        row->addWidget(theme::iconLabel(QStringLiteral("print"), stateColor, 18, line));
        auto *name = theme::textLabel(printer.name, theme::uiFont(14, true), theme::kText, line);
        name->setObjectName(QStringLiteral("printerName"));
        row->addWidget(name);
        auto *kinds = theme::textLabel(kindWords(printer), theme::uiFont(13), theme::kDimText, line);
        kinds->setObjectName(QStringLiteral("printerKinds"));
        row->addWidget(kinds);
        row->addStretch(1);
        auto *state = theme::textLabel(look.text, theme::uiFont(13, true), stateColor, line);
        state->setObjectName(QStringLiteral("printerState"));
        row->addWidget(state);
        column->addWidget(line);
    }
    return lines;
}

QWidget *Dashboard::_buildControls()
{
    JobManager &jobs = _context.jobManager;
    const bool running = jobs.isRunning();
    const QColor accent = running ? theme::kRed : theme::kGreen;

    auto *controls = new QWidget;
    auto *row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto *startStop = new QPushButton(running ? QStringLiteral("Stop Agent") : QStringLiteral("Start Agent"));
    startStop->setObjectName(QStringLiteral("startStopButton"));
    startStop->setIcon(
        theme::materialIcon(running ? QStringLiteral("stop") : QStringLiteral("play_arrow"), Qt::white, 26));
    startStop->setIconSize(QSize(26, 26));
    startStop->setFont(theme::uiFont(16, true));
    startStop->setFixedHeight(58);
    startStop->setCursor(Qt::PointingHandCursor);
    startStop->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                            " border-radius: 14px; padding: 0 18px; }"
                                            " QPushButton:hover { background: %2; }")
                                 .arg(theme::cssColor(accent), theme::cssColor(accent.lighter(112))));
    // The action is the one the button showed when it was drawn.
    if (running)
        connect(startStop, &QPushButton::clicked, &jobs, &JobManager::stop);
    else
        connect(startStop, &QPushButton::clicked, &jobs, &JobManager::start);
    row->addWidget(startStop, 1);

    QToolButton *logout = squareButton(QStringLiteral("logoutButton"), QStringLiteral("logout"), theme::kRed,
                                       QStringLiteral("Logout"), controls);
    connect(logout, &QToolButton::clicked, this, [this] { _logout(); });
    row->addWidget(logout);

    QToolButton *poster = squareButton(QStringLiteral("qrPosterButton"), QStringLiteral("qr_code"), theme::kBlue,
                                       QStringLiteral("Print Shop QR Code"), controls);
    connect(poster, &QToolButton::clicked, this, &Dashboard::_showPoster);
    row->addWidget(poster);
    QToolButton *history = squareButton(QStringLiteral("historyButton"), QStringLiteral("history"), theme::kBlue,
                                        QStringLiteral("History"), controls);
    connect(history, &QToolButton::clicked, this, &Dashboard::_showHistory);
    row->addWidget(history);
    QToolButton *settings = squareButton(QStringLiteral("settingsButton"), QStringLiteral("settings"), theme::kGrey,
                                         QStringLiteral("Settings"), controls);
    connect(settings, &QToolButton::clicked, this, [this] {
        if (ScreenStack *stack = ScreenStack::of(this))
            stack->push(new SettingsScreen(_context));
    });
    row->addWidget(settings);
    return controls;
}

void Dashboard::_showPoster()
{
    // Read at the press, not at the last redraw: a sign-in may have changed them since.
    const ApiService &api = _context.jobManager.apiService();
    ScreenStack *stack = ScreenStack::of(this);
    if (!api.shopId() || !stack)
        return;
    ShopQrGenerator::showPreviewAction(*stack, *api.shopId(), api.shopName().value_or(*api.shopId()), _context);
}

void Dashboard::_showHistory()
{
    if (ScreenStack *stack = ScreenStack::of(this))
        stack->push(new HistoryScreen(_context));
}

QCoro::Task<void> Dashboard::_logout()
{
    if (_loggingOut)
        co_return;
    _loggingOut = true;
    QPointer<Dashboard> self(this);
    AppContext &context = _context;

    const QString clearError = co_await context.signInStore.clear();
    context.jobManager.stop();
    ApiService &api = context.jobManager.apiService();
    api.setShopId(std::nullopt);
    api.setApiKey(std::nullopt);

    if (!self)
        co_return;
    ScreenStack *stack = ScreenStack::of(self);
    if (!stack || !stack->contains(self))
        co_return;
    stack->pushAndRemoveAll(makeLoginScreen(context));
    // The operator is logged out either way; a key the keyring kept is worth knowing about.
    if (!clearError.isEmpty())
        stack->showNotice(QStringLiteral("Could not clear the saved sign-in: ") + clearError, theme::kRed);
}

QWidget *makeDashboard(AppContext &context)
{
    return new Dashboard(context);
}

} // namespace zelmora::ui
