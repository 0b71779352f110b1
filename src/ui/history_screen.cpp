#include "ui/history_screen.h"

#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/month_chart.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zelmora::ui {

namespace {

// Room beside a cell's and a heading's text, on each side.
constexpr int kCellPadding = 8;
constexpr int kHeadingPadding = 8;

const QLocale kLocale(QLocale::English, QLocale::UnitedStates);

QString timeOf(const QDateTime &when)
{
    return when.isValid() ? kLocale.toString(when.toLocalTime().time(), QStringLiteral("h:mm AP")) : QString();
}

QString fileWords(const JobRecord &job)
{
    if (job.fileKind.isEmpty())
        return {};
    return QStringLiteral("%1, %2 %3")
        .arg(job.fileKind)
        .arg(job.filePages)
        .arg(job.filePages == 1 ? QStringLiteral("page") : QStringLiteral("pages"));
}

QColor outcomeColor(JobRecord::Outcome outcome)
{
    switch (outcome) {
    case JobRecord::Outcome::Printed:
        return theme::kGreen;
    case JobRecord::Outcome::Failed:
    case JobRecord::Outcome::NotPrinted:
        return theme::kRed;
    case JobRecord::Outcome::Queued:
    case JobRecord::Outcome::Printing:
        break;
    }
    return theme::kGrey;
}

// The room a cell's text takes in the table: the text, the style sheet's padding on both sides and the style's own
// margin around an item's text, in the font it is drawn in.
int cellWidth(const QFontMetricsF &metrics, const QString &text, int padding, const QWidget *view)
{
    const int textMargin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    return int(std::ceil(metrics.horizontalAdvance(text))) + 2 * (padding + textMargin) + 1;
}

// What a column of free text needs: its widest text on one line, and its widest word, the least it wraps into.
struct TextNeed
{
    int line = 0;
    int word = 0;
};

// The widths of the file and status columns, which share what the others leave: each its one-line need and the spare
// split evenly when both fit; else each at least its widest word, the rest in proportion to the one-line needs, and
// the texts wrap.
std::pair<int, int> shareRoom(int room, const TextNeed &file, const TextNeed &status)
{
    room = std::max(room, 0);
    if (file.line + status.line <= room) {
        const int spare = room - file.line - status.line;
        return {file.line + spare / 2, status.line + spare - spare / 2};
    }
    // A line wrapped in two is at most a word's width short of half the whole: one column kept on one line, where
    // the other still fits in two, reads better than both wrapped.
    const auto twoLines = [](const TextNeed &need) { return (need.line + need.word) / 2 + 1; };
    if (file.line + std::max(twoLines(status), status.word) <= room)
        return {file.line, room - file.line};
    if (status.line + std::max(twoLines(file), file.word) <= room)
        return {room - status.line, status.line};
    int first = 0;
    if (file.word + status.word >= room) {
        first = file.word + status.word > 0 ? int(qint64(room) * file.word / (file.word + status.word)) : room / 2;
    } else {
        first = int(qint64(room) * file.line / std::max(file.line + status.line, 1));
        first = std::clamp(std::min(first, file.line), file.word, room - status.word);
    }
    return {first, room - first};
}

QString dayWords(const QDate &day, const QDate &today)
{
    const QString date = kLocale.toString(day, QStringLiteral("d MMMM yyyy"));
    if (day == today)
        return QStringLiteral("Today, ") + date;
    if (day == today.addDays(-1))
        return QStringLiteral("Yesterday, ") + date;
    return kLocale.toString(day, QStringLiteral("dddd, ")) + date;
}

// A figure of the month's sums: the value large, its name small below.
QLabel *addFigure(QHBoxLayout *row, const char *name, const QString &label, QWidget *parent)
{
    auto *figure = new QVBoxLayout;
    figure->setSpacing(2);
    QLabel *value = theme::textLabel(QStringLiteral("–"), theme::uiFont(20, true), theme::kText, parent);
    value->setObjectName(QLatin1String(name));
    figure->addWidget(value);
    figure->addWidget(theme::textLabel(label, theme::uiFont(12), theme::kDimText, parent));
    row->addLayout(figure, 1);
    return value;
}

QPushButton *tabButton(const char *name, const QString &text, QWidget *parent)
{
    auto *tab = new QPushButton(text, parent);
    tab->setObjectName(QLatin1String(name));
    tab->setCheckable(true);
    tab->setFont(theme::uiFont(14, true));
    return tab;
}

void styleTab(QPushButton *tab, bool chosen)
{
    tab->setChecked(chosen);
    theme::styleTintedButton(tab, chosen ? theme::kBlue : theme::kGrey);
}

} // namespace

HistoryModel::HistoryModel(QObject *parent) : QAbstractTableModel(parent) {}

void HistoryModel::setJobs(QList<JobRecord> jobs)
{
    beginResetModel();
    _jobs = std::move(jobs);
    _rows.clear();
    _rows.reserve(_jobs.size());
    for (int job = 0; job < _jobs.size(); ++job) {
        _rows.append(Row{job, -1});
        for (int reprint = 0; reprint < _jobs[job].reprints.size(); ++reprint)
            _rows.append(Row{job, reprint});
    }
    endResetModel();
}

const JobRecord *HistoryModel::jobAt(int row) const
{
    return row >= 0 && row < _rows.size() ? &_jobs[_rows[row].job] : nullptr;
}

bool HistoryModel::isReprint(int row) const
{
    return row >= 0 && row < _rows.size() && _rows[row].reprint >= 0;
}

bool HistoryModel::canPrintAgain(int row) const
{
    const JobRecord *job = jobAt(row);
    return job && !isReprint(row) && job->outcome == JobRecord::Outcome::Printed;
}

int HistoryModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
}

int HistoryModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HistoryModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const Row &row = _rows[index.row()];
    const JobRecord &job = _jobs[row.job];
    const JobRecord::Reprint *reprint = row.reprint >= 0 ? &job.reprints[row.reprint] : nullptr;

    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case TimeColumn:
            return timeOf(reprint ? reprint->when : job.received);
        case JobColumn:
            return reprint ? QStringLiteral("\u21b3 Reprint %1").arg(reprint->number)
                           : QStringLiteral("Job %1").arg(job.jobId);
        case FileColumn:
            return reprint ? QString() : fileWords(job);
        case CopiesColumn:
            return QString::number(reprint ? reprint->copies : job.copies);
        case ModeColumn:
            return job.color.toUpper();
        case StatusColumn:
            return reprint ? outcomeWords(reprint->outcome, reprint->reason) : outcomeWords(job.outcome, job.reason);
        case PriceColumn:
            // Only a printed job earns; a reprint earns nothing of its own: the shop was paid for the job.
            return reprint || job.outcome != JobRecord::Outcome::Printed ? QString() : rupees(job.pricePaise);
        case ActionColumn:
            return canPrintAgain(index.row()) ? QStringLiteral("Print again") : QString();
        default:
            return {};
        }
    }
    if (role == Qt::ForegroundRole) {
        switch (index.column()) {
        case StatusColumn:
            return QVariant::fromValue(outcomeColor(reprint ? reprint->outcome : job.outcome));
        case ActionColumn:
            return QVariant::fromValue(theme::kBlue);
        case TimeColumn:
        case FileColumn:
            return QVariant::fromValue(theme::kDimText);
        default:
            return QVariant::fromValue(reprint ? theme::kDimText : theme::kText);
        }
    }
    if (role == Qt::TextAlignmentRole) {
        if (index.column() == CopiesColumn || index.column() == PriceColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    }
    if (role == Qt::ToolTipRole && index.column() == StatusColumn)
        return data(index, Qt::DisplayRole);
    return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::TextAlignmentRole)
        return int((section == CopiesColumn || section == PriceColumn ? Qt::AlignRight : Qt::AlignLeft) |
                   Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TimeColumn:
        return QStringLiteral("Time");
    case JobColumn:
        return QStringLiteral("Job");
    case FileColumn:
        return QStringLiteral("File");
    case CopiesColumn:
        return QStringLiteral("Copies");
    case ModeColumn:
        return QStringLiteral("Mode");
    case StatusColumn:
        return QStringLiteral("Status");
    case PriceColumn:
        return QStringLiteral("Price");
    default:
        return QString();
    }
}

HistoryScreen::HistoryScreen(AppContext &context, QWidget *parent)
    : QWidget(parent), _context(context), _shopId(context.jobManager.apiService().shopId().value_or(QString())),
      _today(context.jobManager.localDay().today()), _day(_today), _month(_today.year(), _today.month(), 1)
{
    setObjectName(QStringLiteral("HistoryScreen"));
    theme::fillWithWindowColour(this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    const AppBar appBar = backAppBar(this, QStringLiteral("History"), this);
    _dayTab = tabButton("dayTab", QStringLiteral("Day"), appBar.frame);
    connect(_dayTab, &QPushButton::clicked, this, [this] { _showView(View::Day); });
    _monthTab = tabButton("monthTab", QStringLiteral("Month"), appBar.frame);
    connect(_monthTab, &QPushButton::clicked, this, [this] { _showView(View::Month); });
    appBar.row->addWidget(_dayTab);
    appBar.row->addWidget(_monthTab);
    appBar.row->addSpacing(8);
    auto *exportCsv = new QPushButton(QStringLiteral("Export CSV"), appBar.frame);
    exportCsv->setObjectName(QStringLiteral("exportCsvButton"));
    exportCsv->setIcon(theme::materialIcon(QStringLiteral("download"), theme::kBlue, 20));
    exportCsv->setFont(theme::uiFont(14, true));
    theme::styleTintedButton(exportCsv, theme::kBlue);
    connect(exportCsv, &QPushButton::clicked, this, &HistoryScreen::_exportCsv);
    appBar.row->addWidget(exportCsv);
    column->addWidget(appBar.frame);

    _pages = new QStackedWidget(this);
    _dayPage = _buildDayPage(_pages);
    _monthPage = _buildMonthPage(_pages);
    _pages->addWidget(_dayPage);
    _pages->addWidget(_monthPage);
    column->addWidget(_pages, 1);

    // A job that ends, or a reprint recorded, while the screen is open shows without leaving the day.
    connect(&_context.jobManager.jobStore(), &JobStore::recordChanged, this, [this](const QString &shopId, qint64) {
        if (shopId != _shopId || _reloadPending)
            return;
        _reloadPending = true;
        QTimer::singleShot(0, this, [this] {
            _reloadPending = false;
            if (_view == View::Day)
                _load();
            else
                _loadMonth();
        });
    });
    connect(&_context.jobManager.localDay(), &LocalDay::changed, this, &HistoryScreen::_followToday);
    _showView(View::Day);
}

HistoryScreen::~HistoryScreen() = default;

QWidget *HistoryScreen::_buildDayPage(QWidget *parent)
{
    auto *body = new QWidget(parent);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(20, 8, 20, 20);
    bodyColumn->setSpacing(12);

    auto *dayRow = new QHBoxLayout;
    dayRow->setSpacing(8);
    _previousDay = roundIconButton(QStringLiteral("previousDayButton"), QStringLiteral("chevron_left"),
                                   QStringLiteral("Previous day"), body);
    connect(_previousDay, &QToolButton::clicked, this, [this] { _showDay(_day.addDays(-1)); });
    _nextDay = roundIconButton(QStringLiteral("nextDayButton"), QStringLiteral("chevron_right"),
                               QStringLiteral("Next day"), body);
    connect(_nextDay, &QToolButton::clicked, this, [this] { _showDay(_day.addDays(1)); });
    _dayLabel = theme::textLabel(QString(), theme::uiFont(16, true), theme::kText, body);
    _dayLabel->setObjectName(QStringLiteral("dayLabel"));
    _dayLabel->setAlignment(Qt::AlignCenter);
    _dayLabel->setMinimumWidth(260);
    dayRow->addStretch(1);
    dayRow->addWidget(_previousDay);
    dayRow->addWidget(_dayLabel);
    dayRow->addWidget(_nextDay);
    dayRow->addStretch(1);
    bodyColumn->addLayout(dayRow);

    QFrame *card = theme::makeCard(body);
    card->setContentsMargins(4, 4, 4, 4);
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    _model = new HistoryModel(this);
    _table = new QTableView(card);
    _table->setObjectName(QStringLiteral("historyTable"));
    _table->setModel(_model);
    _table->setSelectionMode(QAbstractItemView::NoSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setFocusPolicy(Qt::NoFocus);
    _table->setShowGrid(false);
    _table->setWordWrap(false);
    _table->setFrameShape(QFrame::NoFrame);
    _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _table->setFont(theme::uiFont(13));
    _table->verticalHeader()->hide();
    // Fixed row heights, and widths set by the screen from the day's texts once a load: the view measures nothing
    // itself, so a busy day shows as fast as a quiet one.
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->verticalHeader()->setDefaultSectionSize(34);
    QHeaderView *header = _table->horizontalHeader();
    header->setFont(theme::uiFont(12, true));
    header->setHighlightSections(false);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setMinimumSectionSize(1);
    header->setStretchLastSection(false);
    _table->viewport()->installEventFilter(this);
    _table->setStyleSheet(
        QStringLiteral("QTableView { background: transparent; color: white; border: none; }"
                       " QTableView::item { padding: 0 %2px; border-bottom: 1px solid rgba(255, 255, 255, 13); }"
                       " QHeaderView::section { background: transparent; color: %1; border: none;"
                       " border-bottom: 1px solid rgba(255, 255, 255, 26); padding: 6px %3px; }"
                       " QScrollBar:vertical { background: transparent; width: 8px; margin: 4px 2px; }"
                       " QScrollBar::handle:vertical { background: rgba(255, 255, 255, 60); border-radius: 2px;"
                       " min-height: 40px; }"
                       " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(theme::cssColor(theme::kDimText))
            .arg(kCellPadding)
            .arg(kHeadingPadding));
    connect(_table, &QTableView::clicked, this, [this](const QModelIndex &index) {
        if (index.column() == HistoryModel::ActionColumn && _model->canPrintAgain(index.row()))
            _askPrintAgain(index.row());
    });
    cardColumn->addWidget(_table);
    QFont italic = theme::uiFont(15);
    italic.setItalic(true);
    _emptyLabel = theme::textLabel(QStringLiteral("No jobs on this day"), italic, theme::kGrey, card);
    _emptyLabel->setObjectName(QStringLiteral("emptyLabel"));
    _emptyLabel->setAlignment(Qt::AlignCenter);
    _emptyLabel->hide();
    cardColumn->addWidget(_emptyLabel, 1);
    bodyColumn->addWidget(card, 1);
    return body;
}

QWidget *HistoryScreen::_buildMonthPage(QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(20, 8, 20, 20);
    pageColumn->setSpacing(12);

    auto *monthRow = new QHBoxLayout;
    monthRow->setSpacing(8);
    _previousMonth = roundIconButton(QStringLiteral("previousMonthButton"), QStringLiteral("chevron_left"),
                                     QStringLiteral("Previous month"), page);
    connect(_previousMonth, &QToolButton::clicked, this, [this] { _showMonth(_month.addMonths(-1)); });
    _nextMonth = roundIconButton(QStringLiteral("nextMonthButton"), QStringLiteral("chevron_right"),
                                 QStringLiteral("Next month"), page);
    connect(_nextMonth, &QToolButton::clicked, this, [this] { _showMonth(_month.addMonths(1)); });
    _monthLabel = theme::textLabel(QString(), theme::uiFont(16, true), theme::kText, page);
    _monthLabel->setObjectName(QStringLiteral("monthLabel"));
    _monthLabel->setAlignment(Qt::AlignCenter);
    _monthLabel->setMinimumWidth(260);
    monthRow->addStretch(1);
    monthRow->addWidget(_previousMonth);
    monthRow->addWidget(_monthLabel);
    monthRow->addWidget(_nextMonth);
    monthRow->addStretch(1);
    pageColumn->addLayout(monthRow);

    QFrame *sums = theme::makeCard(page);
    auto *sumsRow = new QHBoxLayout(sums);
    sumsRow->setContentsMargins(20, 14, 20, 14);
    sumsRow->setSpacing(12);
    _monthBwPages = addFigure(sumsRow, "monthBwPages", QStringLiteral("B/W pages"), sums);
    _monthColorPages = addFigure(sumsRow, "monthColorPages", QStringLiteral("Colour pages"), sums);
    _monthAmount = addFigure(sumsRow, "monthAmount", QStringLiteral("Amount"), sums);
    _monthFailed = addFigure(sumsRow, "monthFailed", QStringLiteral("Failed jobs"), sums);
    pageColumn->addWidget(sums);

    QFrame *chartCard = theme::makeCard(page);
    auto *chartColumn = new QVBoxLayout(chartCard);
    chartColumn->setContentsMargins(16, 14, 16, 12);
    chartColumn->setSpacing(8);
    auto *legend = new QHBoxLayout;
    legend->setSpacing(6);
    for (const auto &[colour, words] :
         {std::pair{theme::kGrey, QStringLiteral("B/W")}, std::pair{theme::kBlue, QStringLiteral("Colour")}}) {
        legend->addWidget(theme::iconLabel(QStringLiteral("stop"), colour, 14, chartCard));
        legend->addWidget(theme::textLabel(words, theme::uiFont(12), theme::kDimText, chartCard));
        legend->addSpacing(10);
    }
    legend->addStretch(1);
    legend->addWidget(
        theme::textLabel(QStringLiteral("Click a day to open it"), theme::uiFont(12), theme::kDimText, chartCard));
    chartColumn->addLayout(legend);
    _chart = new MonthChart(chartCard);
    connect(_chart, &MonthChart::dayClicked, this, &HistoryScreen::showDayView);
    chartColumn->addWidget(_chart, 1);
    pageColumn->addWidget(chartCard, 1);
    return page;
}

bool HistoryScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _table->viewport() && event->type() == QEvent::Resize)
        _shareFileAndStatus();
    return QWidget::eventFilter(watched, event);
}

void HistoryScreen::_measureColumns()
{
    // The widest text of each column among the day's rows and its heading, as the table and its header draw them.
    const QFontMetricsF cells(_table->font());
    const QFontMetricsF headings(_table->horizontalHeader()->font());
    _needs.fill(0, HistoryModel::ColumnCount);
    _fileWord = _statusWord = 0;
    for (int column = 0; column < HistoryModel::ColumnCount; ++column) {
        QSet<QString> texts;
        for (int row = 0; row < _model->rowCount(); ++row)
            texts.insert(_model->index(row, column).data().toString());
        // The action's column keeps its width whether or not the day has a job to print again.
        if (column == HistoryModel::ActionColumn)
            texts.insert(QStringLiteral("Print again"));
        const QString heading = _model->headerData(column, Qt::Horizontal).toString();
        int need = cellWidth(headings, heading, kHeadingPadding, _table);
        int word = need;
        for (const QString &text : std::as_const(texts)) {
            if (text.isEmpty())
                continue;
            need = std::max(need, cellWidth(cells, text, kCellPadding, _table));
            if (column == HistoryModel::FileColumn || column == HistoryModel::StatusColumn)
                for (const QString &part : text.split(u' ', Qt::SkipEmptyParts))
                    word = std::max(word, cellWidth(cells, part, kCellPadding, _table));
        }
        _needs[column] = need;
        if (column == HistoryModel::FileColumn)
            _fileWord = word;
        else if (column == HistoryModel::StatusColumn)
            _statusWord = word;
    }
    QHeaderView *header = _table->horizontalHeader();
    for (int column = 0; column < HistoryModel::ColumnCount; ++column)
        if (column != HistoryModel::FileColumn && column != HistoryModel::StatusColumn)
            header->resizeSection(column, _needs[column]);
    _shareFileAndStatus();
}

void HistoryScreen::_shareFileAndStatus()
{
    if (_needs.size() != HistoryModel::ColumnCount)
        return;
    int room = _table->viewport()->width();
    for (int column = 0; column < HistoryModel::ColumnCount; ++column)
        if (column != HistoryModel::FileColumn && column != HistoryModel::StatusColumn)
            room -= _needs[column];
    const TextNeed file{_needs[HistoryModel::FileColumn], _fileWord};
    const TextNeed status{_needs[HistoryModel::StatusColumn], _statusWord};
    const auto [fileWidth, statusWidth] = shareRoom(room, file, status);
    QHeaderView *header = _table->horizontalHeader();
    header->resizeSection(HistoryModel::FileColumn, fileWidth);
    header->resizeSection(HistoryModel::StatusColumn, statusWidth);
    // Short of room for both on one line, every row takes two lines, so the texts wrap instead of being cut.
    const bool wrap = fileWidth < file.line || statusWidth < status.line;
    const int lines = wrap ? 2 : 1;
    _table->setWordWrap(wrap);
    _table->verticalHeader()->setDefaultSectionSize(lines * QFontMetrics(_table->font()).lineSpacing() + 16);
}

QString HistoryScreen::csvFileName(const QDate &day)
{
    return QStringLiteral("zelmora-jobs-%1.csv").arg(day.toString(Qt::ISODate));
}

QString HistoryScreen::monthCsvFileName(const QDate &month)
{
    return QStringLiteral("zelmora-jobs-%1.csv").arg(month.toString(QStringLiteral("yyyy-MM")));
}

void HistoryScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shown again after the window was hidden or the system slept: today may be another day.
    _context.jobManager.localDay().lookAgain();
}

void HistoryScreen::showDayView(const QDate &day)
{
    _day = day;
    _showView(View::Day);
}

void HistoryScreen::showMonthView(const QDate &anyDayOfMonth)
{
    _month = QDate(anyDayOfMonth.year(), anyDayOfMonth.month(), 1);
    _showView(View::Month);
}

void HistoryScreen::_showView(View view)
{
    _view = view;
    styleTab(_dayTab, view == View::Day);
    styleTab(_monthTab, view == View::Month);
    _pages->setCurrentWidget(view == View::Day ? _dayPage : _monthPage);
    if (view == View::Day)
        _showDay(_day);
    else
        _showMonth(_month);
}

void HistoryScreen::_followToday(const QDate &today)
{
    const QDate before = std::exchange(_today, today);
    // A view of today (or of its month) follows it; one of another day stays where the operator put it.
    if (_day == before)
        _day = today;
    if (_month == QDate(before.year(), before.month(), 1))
        _month = QDate(today.year(), today.month(), 1);
    _showView(_view);
}

void HistoryScreen::_showMonth(const QDate &first)
{
    const QDate thisMonth(_today.year(), _today.month(), 1);
    _month = first > thisMonth ? thisMonth : first;
    _monthLabel->setText(kLocale.toString(_month, QStringLiteral("MMMM yyyy")));
    _nextMonth->setEnabled(_month < thisMonth);
    _nextMonth->setIcon(theme::materialIcon(QStringLiteral("chevron_right"),
                                            _nextMonth->isEnabled() ? theme::kText : theme::withAlpha(theme::kText, 50),
                                            24));
    _loadMonth();
}

QCoro::Task<void> HistoryScreen::_loadMonth()
{
    const quint64 number = ++_monthLoadNumber;
    const QDate first = _month;
    QPointer<HistoryScreen> self(this);
    QList<JobRecord> jobs;
    if (!_shopId.isEmpty())
        jobs = co_await _context.jobManager.jobStore().jobsInMonth(_shopId, first);
    if (!self || number != _monthLoadNumber)
        co_return;
    _fillMonth(first, std::move(jobs));
}

void HistoryScreen::_fillMonth(const QDate &first, QList<JobRecord> jobs)
{
    _monthTakings = monthTakingsOf(jobs, first);
    _monthJobs = std::move(jobs);
    const DayTakings &total = _monthTakings.total;
    _monthBwPages->setText(QString::number(total.bwPages));
    _monthColorPages->setText(QString::number(total.colorPages));
    _monthAmount->setText(rupees(total.amountPaise));
    _monthFailed->setText(QString::number(total.failedJobs));
    theme::setTextColour(_monthFailed, total.failedJobs > 0 ? theme::kRed : theme::kText);
    QList<MonthChart::Day> bars;
    bars.reserve(_monthTakings.days.size());
    for (const DayTakings &day : std::as_const(_monthTakings.days))
        bars << MonthChart::Day{day.bwAmountPaise, day.colorAmountPaise};
    _chart->setMonth(first, std::move(bars));
    emit monthShown(first);
}

void HistoryScreen::_showDay(const QDate &day)
{
    const QDate today = _today;
    _day = day > today ? today : day;
    _dayLabel->setText(dayWords(_day, today));
    _nextDay->setEnabled(_day < today);
    _nextDay->setIcon(theme::materialIcon(QStringLiteral("chevron_right"),
                                          _nextDay->isEnabled() ? theme::kText : theme::withAlpha(theme::kText, 50),
                                          24));
    _load();
}

QCoro::Task<void> HistoryScreen::_load()
{
    const quint64 number = ++_loadNumber;
    const QDate day = _day;
    QPointer<HistoryScreen> self(this);
    QList<JobRecord> jobs;
    if (!_shopId.isEmpty())
        jobs = co_await _context.jobManager.jobStore().jobsOn(_shopId, day);
    if (!self || number != _loadNumber)
        co_return;
    _fill(day, std::move(jobs));
}

void HistoryScreen::_fill(const QDate &day, QList<JobRecord> jobs)
{
    // The same day again (a job ended): the operator keeps the place they scrolled to.
    const bool sameDay = day == _shownDay;
    const int scrolled = _table->verticalScrollBar()->value();
    _model->setJobs(std::move(jobs));
    _shownDay = day;
    const bool empty = _model->rowCount() == 0;
    _table->setVisible(!empty);
    _emptyLabel->setVisible(empty);
    _measureColumns();
    if (sameDay)
        _table->verticalScrollBar()->setValue(scrolled);
    emit dayShown(day);
}

void HistoryScreen::_exportCsv()
{
    // The rows on screen when the button was pressed, whatever loads while the dialog is open: the day's, newest first,
    // or the month's, oldest first.
    const bool month = _view == View::Month;
    const QByteArray csv = historyCsv(month ? _monthJobs : _model->jobs());
    const QString name =
        month ? monthCsvFileName(_monthTakings.first.isValid() ? _monthTakings.first : _month) : csvFileName(_day);
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::homePath();
    auto *dialog = new QFileDialog(this, QStringLiteral("Export CSV"), QDir(folder).filePath(name),
                                   QStringLiteral("CSV files (*.csv)"));
    dialog->setObjectName(QStringLiteral("csvDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    connect(dialog, &QFileDialog::fileSelected, this, [this, csv](const QString &path) {
        QSaveFile file(path);
        const bool written = file.open(QIODevice::WriteOnly) && file.write(csv) == csv.size() && file.commit();
        if (written)
            _tell(QStringLiteral("Saved ") + QDir::toNativeSeparators(path), theme::kGreen);
        else
            _tell(QStringLiteral("Could not save %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()),
                  theme::kRed);
    });
    dialog->open();
}

void HistoryScreen::_askPrintAgain(int row)
{
    const JobRecord job = *_model->jobAt(row);
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("printAgainDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Print again"));
    dialog->setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(theme::kCard.name()));
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    column->addWidget(theme::textLabel(QStringLiteral("Print job %1 again?").arg(job.jobId), theme::uiFont(17, true),
                                       theme::kText, dialog));
    auto *note = theme::textLabel(
        QStringLiteral("It prints as before (%1) and is not counted in the takings.").arg(job.color.toUpper()),
        theme::uiFont(13), theme::kDimText, dialog);
    note->setWordWrap(true);
    column->addWidget(note);
    auto *copiesRow = new QHBoxLayout;
    copiesRow->addWidget(theme::textLabel(QStringLiteral("Copies"), theme::uiFont(14), theme::kText, dialog));
    auto *copies = new QSpinBox(dialog);
    copies->setObjectName(QStringLiteral("copiesBox"));
    copies->setRange(1, int(kMaxCopies));
    copies->setValue(1);
    copies->setFont(theme::uiFont(14));
    copies->setMinimumSize(96, 40);
    copiesRow->addWidget(copies);
    copiesRow->addStretch(1);
    column->addLayout(copiesRow);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    for (QAbstractButton *button : buttons->buttons()) {
        auto *push = qobject_cast<QPushButton *>(button);
        push->setFont(theme::uiFont(14, true));
        push->setMinimumHeight(40);
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            theme::stylePrimaryButton(push);
        else
            theme::styleTintedButton(push, theme::kGrey);
    }
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    connect(dialog, &QDialog::accepted, this, [this, job, copies] { _printAgain(job, copies->value()); });
    dialog->open();
}

QCoro::Task<void> HistoryScreen::_printAgain(JobRecord job, qint64 copies)
{
    // The outcome is told on the window's stack, which outlives this screen: the operator may have gone back.
    QPointer<ScreenStack> stack(ScreenStack::of(this));
    JobManager &jobs = _context.jobManager;
    _tell(QStringLiteral("Printing job %1 again").arg(job.jobId), theme::kBlue);
    const QString error = co_await jobs.printAgain(job, copies);
    if (!stack)
        co_return;
    if (error.isEmpty())
        stack->showNotice(QStringLiteral("Job %1 was sent to the printer again").arg(job.jobId), theme::kGreen);
    else
        stack->showNotice(error, theme::kRed, 8000);
}

void HistoryScreen::_tell(const QString &text, const QColor &color)
{
    if (ScreenStack *stack = ScreenStack::of(this))
        stack->showNotice(text, color, color == theme::kRed ? 8000 : 4000);
}

} // namespace zelmora::ui
