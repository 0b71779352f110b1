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

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);
    layout->addWidget(_buildHeader());
    // Printing waits while nothing can be recorded: the shop sees why for as long as it lasts.
    _recordingLine = theme::textLabel(QString(), theme::uiFont(14, true), theme::kRed, this);
    _recordingLine->setObjectName(QStringLiteral("recordingProblem"));
    _recordingLine->setWordWrap(true);
    _recordingLine->hide();
    layout->addWidget(_recordingLine);
    layout->addSpacing(8);
    layout->addWidget(_buildStatusStats());
    layout->addWidget(_buildLastJob());
    layout->addWidget(_buildTakings());
    layout->addWidget(_buildPrinters());
    layout->addStretch(1);
    layout->addWidget(_buildControls());
    _update();
    connect(&_context.jobManager, &JobManager::changed, this, &Dashboard::_update);
    PrinterWatch &printers = _context.jobManager.printerWatch();
    connect(&printers, &PrinterWatch::changed, this, &Dashboard::_updatePrinters);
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
    // Today ends when the local date turns, whatever the timers saw: after a night asleep, a clock set by hand, a new
    // time zone.
    connect(&_context.jobManager.localDay(), &LocalDay::changed, this, &Dashboard::_askTakings);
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

void Dashboard::_update()
{
    const JobManager &jobs = _context.jobManager;
    const bool running = jobs.isRunning();
    const std::optional<QString> &shopId = jobs.apiService().shopId();
    _title->setText(shopId ? QStringLiteral("Shop: ") + *shopId : QStringLiteral("Zelmora Agent"));
    _status->setText(QStringLiteral("Status: ") + jobs.statusText());
    theme::setTextColour(_status, running ? theme::kGreen : theme::kRed);

    const QString &problem = jobs.recordingProblem();
    _recordingLine->setText(
        QStringLiteral("Jobs cannot be recorded on this PC: %1. Printing is paused until they can.").arg(problem));
    _recordingLine->setVisible(!problem.isEmpty());

    _jobsToday->setText(QString::number(jobs.totalJobsToday()));
    theme::setIcon(_activeIcon, QStringLiteral("power_settings_new"), running ? theme::kGreen : theme::kGrey, 30);
    _activeValue->setText(running ? QStringLiteral("ON") : QStringLiteral("OFF"));

    const std::optional<PrintJob> &job = jobs.lastJob();
    _noJobYet->setVisible(!job);
    _lastJobId->setVisible(bool(job));
    _lastJobDetails->setVisible(bool(job));
    if (job) {
        _lastJobId->setText(QStringLiteral("Job ID: <b>%1</b>").arg(job->jobId()));
        _lastJobDetails->setText(
            QStringLiteral("Copies: %1 | Mode: %2").arg(job->copies()).arg(job->color().toUpper()));
    }

    // The button's action is the one it shows: it changes with the text.
    _startStopStops = running;
    const QColor accent = running ? theme::kRed : theme::kGreen;
    _startStop->setText(running ? QStringLiteral("Stop Agent") : QStringLiteral("Start Agent"));
    _startStop->setIcon(
        theme::materialIcon(running ? QStringLiteral("stop") : QStringLiteral("play_arrow"), Qt::white, 26));
    const QString css = QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                       " border-radius: 14px; padding: 0 18px; }"
                                       " QPushButton:hover { background: %2; }")
                            .arg(theme::cssColor(accent), theme::cssColor(accent.lighter(112)));
    if (_startStop->styleSheet() != css)
        _startStop->setStyleSheet(css);
    _updatePrinters();
}

QWidget *Dashboard::_buildHeader()
{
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
    _title = theme::textLabel(QString(), theme::uiFont(26, true), theme::kText, header);
    _title->setObjectName(QStringLiteral("title"));
    lines->addWidget(_title);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(12);
    _status = theme::textLabel(QString(), theme::uiFont(15, true), theme::kRed, header);
    _status->setObjectName(QStringLiteral("status"));
    statusRow->addWidget(_status);
    statusRow->addWidget(theme::textLabel(QStringLiteral("v1.2.1"), theme::uiFont(12), theme::kDimText, header));
    statusRow->addStretch(1);
    lines->addLayout(statusRow);
    row->addLayout(lines, 1);
    return header;
}

QWidget *Dashboard::_buildStatusStats()
{
    auto *stats = new QWidget;
    auto *row = new QHBoxLayout(stats);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    StatCard jobs = _buildStatCard(QStringLiteral("bar_chart"), theme::kBlue, QStringLiteral("Total Jobs Today"));
    _jobsToday = jobs.value;
    row->addWidget(jobs.card, 1);
    StatCard active =
        _buildStatCard(QStringLiteral("power_settings_new"), theme::kGrey, QStringLiteral("Active Agent"));
    _activeIcon = active.icon;
    _activeValue = active.value;
    row->addWidget(active.card, 1);
    return stats;
}

Dashboard::StatCard Dashboard::_buildStatCard(const QString &iconName, const QColor &iconColor, const QString &label)
{
    QFrame *card = theme::makeCard();
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(4, 2, 4, 2); // inside the card's own padding
    layout->setSpacing(6);
    QLabel *icon = theme::iconLabel(iconName, iconColor, 30, card);
    layout->addWidget(icon);
    layout->addSpacing(6);
    auto *valueLabel = theme::textLabel(QString(), theme::uiFont(30, true), theme::kText, card);
    valueLabel->setObjectName(QStringLiteral("statValue"));
    layout->addWidget(valueLabel);
    layout->addWidget(theme::textLabel(label, theme::uiFont(13), theme::kDimText, card));
    return {card, icon, valueLabel};
}

QWidget *Dashboard::_buildLastJob()
{
    QFrame *card = theme::makeCard();
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(10);
    QFont headingFont = theme::uiFont(12, true);
    headingFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    layout->addWidget(theme::textLabel(QStringLiteral("LAST JOB PRINTED"), headingFont, theme::kDimText, card));
    QFont italic = theme::uiFont(15);
    italic.setItalic(true);
    _noJobYet = theme::textLabel(QStringLiteral("No jobs printed yet"), italic, theme::kGrey, card);
    layout->addWidget(_noJobYet);
    _lastJobId = theme::textLabel(QString(), theme::uiFont(17), theme::kText, card);
    // Our own markup around a number: the only rich text on the screen.
    _lastJobId->setTextFormat(Qt::RichText);
    layout->addWidget(_lastJobId);
    _lastJobDetails = theme::textLabel(QString(), theme::uiFont(15), theme::kDimText, card);
    layout->addWidget(_lastJobDetails);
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
    _failedToday = theme::textLabel(QString(), theme::uiFont(14, true), theme::kRed, card);
    _failedToday->setObjectName(QStringLiteral("failedToday"));
    _failedToday->hide();
    title->addWidget(_failedToday);
    title->addStretch(1);
    row->addLayout(title, 1);

    const auto addFigure = [&](const char *objectName, const QString &label) {
        auto *figure = new QVBoxLayout;
        figure->setSpacing(2);
        // Until the store has answered, nothing rather than a zero that may be wrong.
        auto *valueLabel = theme::textLabel(QStringLiteral("\u2013"), theme::uiFont(20, true), theme::kText, card);
        valueLabel->setObjectName(QLatin1String(objectName));
        figure->addWidget(valueLabel);
        figure->addWidget(theme::textLabel(label, theme::uiFont(12), theme::kDimText, card));
        row->addLayout(figure);
        return valueLabel;
    };
    _bwPages = addFigure("bwPages", QStringLiteral("B/W pages"));
    _colorPages = addFigure("colorPages", QStringLiteral("Colour pages"));
    _takingsAmount = addFigure("takingsAmount", QStringLiteral("Amount"));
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
        takings =
            takingsOf(co_await _context.jobManager.jobStore().jobsOn(*shopId, _context.jobManager.localDay().today()));
    if (!self || read != _takingsRead)
        co_return;
    _showTakings(takings);
}

void Dashboard::_showTakings(const DayTakings &takings)
{
    _bwPages->setText(QString::number(takings.bwPages));
    _colorPages->setText(QString::number(takings.colorPages));
    _takingsAmount->setText(rupees(takings.amountPaise));
    _failedToday->setText(takings.failedJobs == 1 ? QStringLiteral("1 job failed today")
                                                  : QStringLiteral("%1 jobs failed today").arg(takings.failedJobs));
    _failedToday->setVisible(takings.failedJobs > 0);
}

void Dashboard::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window shown again (from the tray, back from another screen) may be the first look at a new day.
    _context.jobManager.localDay().lookAgain();
}

QWidget *Dashboard::_buildPrinters()
{
    auto *lines = new QWidget;
    lines->setObjectName(QStringLiteral("printerLines"));
    _printerColumn = new QVBoxLayout(lines);
    _printerColumn->setContentsMargins(4, 0, 4, 0);
    _printerColumn->setSpacing(6);
    return lines;
}

Dashboard::PrinterLine Dashboard::_buildPrinterLine()
{
    QWidget *lines = _printerColumn->parentWidget();
    PrinterLine line;
    line.row = new QWidget(lines);
    line.row->setObjectName(QStringLiteral("printerLine"));
    auto *row = new QHBoxLayout(line.row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    line.icon = theme::iconLabel(QStringLiteral("print"), theme::kGrey, 18, line.row);
    row->addWidget(line.icon);
    line.name = theme::textLabel(QString(), theme::uiFont(14, true), theme::kText, line.row);
    line.name->setObjectName(QStringLiteral("printerName"));
    row->addWidget(line.name);
    line.kinds = theme::textLabel(QString(), theme::uiFont(13), theme::kDimText, line.row);
    line.kinds->setObjectName(QStringLiteral("printerKinds"));
    row->addWidget(line.kinds);
    row->addStretch(1);
    line.state = theme::textLabel(QString(), theme::uiFont(13, true), theme::kGrey, line.row);
    line.state->setObjectName(QStringLiteral("printerState"));
    row->addWidget(line.state);
    _printerColumn->addWidget(line.row);
    return line;
}

void Dashboard::_updatePrinters()
{
    // One line per printer in use, kept from one change to the next; only a change in their number adds or drops one.
    const QList<PrinterInUse> &printers = _context.jobManager.printerWatch().printers();
    while (_printerLines.size() < printers.size())
        _printerLines.push_back(_buildPrinterLine());
    while (_printerLines.size() > printers.size()) {
        delete _printerLines.back().row;
        _printerLines.pop_back();
    }
    for (qsizetype i = 0; i < printers.size(); ++i) {
        const PrinterInUse &printer = printers[i];
        const PrinterLine &line = _printerLines[i];
        const PrinterLineLook look = printerLineLook(printer);
        theme::setIcon(line.icon, QStringLiteral("print"), look.color, 18);
        line.name->setText(printer.name);
        line.kinds->setText(kindWords(printer));
        line.state->setText(look.text);
        theme::setTextColour(line.state, look.color);
    }
}

QWidget *Dashboard::_buildControls()
{
    JobManager &jobs = _context.jobManager;
    auto *controls = new QWidget;
    auto *row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    _startStop = new QPushButton(controls);
    _startStop->setObjectName(QStringLiteral("startStopButton"));
    _startStop->setIconSize(QSize(26, 26));
    _startStop->setFont(theme::uiFont(16, true));
    _startStop->setFixedHeight(58);
    _startStop->setCursor(Qt::PointingHandCursor);
    // The action is the one the button shows, whatever the job manager has done since.
    connect(_startStop, &QPushButton::clicked, &jobs, [this, &jobs] {
        if (_startStopStops)
            jobs.stop();
        else
            jobs.start();
    });
    row->addWidget(_startStop, 1);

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
