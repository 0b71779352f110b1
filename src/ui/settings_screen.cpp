#include "ui/settings_screen.h"

#include "platform/login_item.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/printer_watch.h"
#include "services/sign_in_store.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace zelmora::ui {

namespace {

// Shown when an answer carries no text under "message": the operator still learns how the push went.
const QString kPushedNotice = QStringLiteral("Pricing updated");
const QString kNotPushedNotice = QStringLiteral("Could not update pricing");

// The loading view's indicator: an arc turning once a second.
class Spinner : public QWidget
{
public:
    explicit Spinner(QWidget *parent = nullptr) : QWidget(parent)
    {
        setFixedSize(40, 40);
        _turn = new QVariantAnimation(this);
        _turn->setStartValue(0.0);
        _turn->setEndValue(360.0);
        _turn->setDuration(1000);
        _turn->setLoopCount(-1);
        // The animation only produces numbers, so each new angle is stored and a repaint
        // requested; without update() the arc would stand still.
        connect(_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &angle) {
            _angle = angle.toDouble();
            update();
        });
        _turn->start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(theme::kPrimary, 4, Qt::SolidLine, Qt::RoundCap));
        // The 4 pixel pen straddles the arc's line by 2 on either side, so the inset keeps the
        // stroke and its round ends inside the widget.
        const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
        // drawArc counts in sixteenths of a degree and runs anticlockwise for positive values, so
        // the negated angle makes the arc turn clockwise. At _angle 90 the start is -1440, which
        // is six o'clock, and the span stays at 4320, three quarters of a circle.
        painter.drawArc(box, int(-_angle * 16), 270 * 16);
    }

private:
    QVariantAnimation *_turn = nullptr;
    // In degrees, from 0 to 360; both ends look the same, so the endless loop shows no jump.
    double _angle = 0.0;
};

// A whole row that acts as one button; its labels let clicks through to it.
class RowButton : public QAbstractButton
{
public:
    explicit RowButton(QWidget *parent = nullptr) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        // Asks Qt for a repaint when the pointer enters or leaves; paintEvent depends on it to
        // show and clear the highlight.
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // At rest nothing is drawn and the card behind shows through. The row's icon and texts are
        // child widgets that paint themselves.
        if (!underMouse() && !isDown())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, isDown() ? 22 : 12));
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

// An on/off switch: a rounded track with a knob, green while on.
class ToggleSwitch : public QAbstractButton
{
public:
    explicit ToggleSwitch(QWidget *parent = nullptr) : QAbstractButton(parent)
    {
        // Being checkable lets QAbstractButton flip the state on a click and emit toggled; the
        // class itself only paints that state.
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(46, 26);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(isChecked() ? theme::withAlpha(theme::kGreen, 150) : QColor(255, 255, 255, 40));
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        // The knob keeps a 3 pixel margin: in the 46 by 26 switch it is 20 across and sits at x =
        // 3 when off and at 46 - 20 - 3 = 23 when on.
        const qreal knob = height() - 6;
        const qreal x = isChecked() ? width() - knob - 3 : 3;
        painter.setBrush(isChecked() ? theme::kGreen : QColor(0xBD, 0xBD, 0xBD));
        painter.drawEllipse(QRectF(x, 3, knob, knob));
    }
};

// The system's print dialog, shown without blocking. Nothing is preset: the dialog starts at the system's default
// printer, and what the operator confirms is the printing system's own affair (there is nothing to print).
void openSystemPrintDialog(QWidget *parent)
{
    // On the heap because open() returns at once while the dialog goes on using the printer; a
    // local one would be gone before the operator had seen the dialog.
    auto *printer = new QPrinter;
    auto *dialog = new QPrintDialog(printer, parent);
    dialog->setObjectName(QStringLiteral("systemPrintDialog"));
    // Closing deletes the dialog, and its destroyed signal in turn frees the printer, so neither
    // outlives the visit.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Emitted once the dialog itself is gone, so it never sees a deleted printer.
    QObject::connect(dialog, &QObject::destroyed, [printer] { delete printer; });
    dialog->open();
}

// Decimal order of magnitude of a validated number text, to tell overflow from underflow.
int magnitude(const std::string &number)
{
    // Expects a number without a sign that readRate's pattern has accepted. The result is the
    // power of ten just above the value: "123.4e2" gives 3 + 2 = 5 and "0.005" gives -2. readRate
    // looks only at whether it is above zero.
    const std::size_t exponentAt = number.find_first_of("eE");
    const std::string mantissa = number.substr(0, exponentAt);
    // Saturated: an exponent too long for an int still only says "huge" or "tiny".
    int exponent = 0;
    if (exponentAt != std::string::npos) {
        // Reading one past the "e" stays in range because the accepted pattern demands at least
        // one digit after it.
        const bool negative = number[exponentAt + 1] == '-';
        // The sign is skipped as a non-digit. Capping at every step keeps the sum small enough for
        // an int: from 1,000,000 the next step reaches at most 10,000,009 before it is cut back.
        for (std::size_t i = exponentAt + 1; i < number.size(); ++i)
            if (number[i] >= '0' && number[i] <= '9')
                exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000);
        exponent = negative ? -exponent : exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string whole = mantissa.substr(0, point);
    const std::size_t firstWhole = whole.find_first_not_of('0');
    // Leading zeros do not count, so "007" has one significant whole digit. With such a digit
    // present the fraction cannot change the magnitude and is not looked at.
    if (firstWhole != std::string::npos)
        return exponent + int(whole.size() - firstWhole);
    const std::string fraction = point == std::string::npos ? std::string() : mantissa.substr(point + 1);
    const std::size_t firstFraction = fraction.find_first_not_of('0');
    // Zeros straight after the point lower the order by one each. A mantissa of nothing but zeros
    // gives 0, which readRate takes as not huge.
    return firstFraction == std::string::npos ? 0 : exponent - int(firstFraction);
}

} // namespace

// Only a label: the entry's data is an empty id, and that id is what gets stored and compared.
const QString SettingsScreen::kSystemDefaultPrinter = QStringLiteral("System default printer");
const QString SettingsScreen::kMovingDefaultHint =
    QStringLiteral("Windows changes the default printer to the last one used. Choose the shop's printers here.");

// Turns typed text into a rate, giving `fallback` for text that is empty or not wholly a number:
// "12abc" and "1,5" both fall back. The special words are matched exactly as formatRate writes
// them, so an infinite or NaN rate survives being shown and read again.
double SettingsScreen::readRate(const QString &text, double fallback)
{
    // Compiled once and shared by later calls. Anchoring makes the whole text count; "5.", ".5"
    // and "1e3" pass, while a lone "." does not.
    static const QRegularExpression number(
        QRegularExpression::anchoredPattern(QStringLiteral("[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?")));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return fallback;
    const bool negative = trimmed.startsWith(u'-');
    // The sign is taken off here and put back at the end, since from_chars accepts no leading
    // plus.
    const QString magnitudeText = trimmed.startsWith(u'-') || trimmed.startsWith(u'+') ? trimmed.mid(1) : trimmed;
    if (magnitudeText == QLatin1String("Infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (magnitudeText == QLatin1String("NaN"))
        return std::numeric_limits<double>::quiet_NaN();
    if (!number.match(trimmed).hasMatch())
        return fallback;

    // from_chars is locale-independent, unlike strtod: a decimal comma in the system locale must not matter.
    const std::string digits = magnitudeText.toStdString();
    double value = 0.0;
    // On a range error from_chars leaves `value` untouched and does not say which end was passed,
    // so magnitude decides: "1e400" gives 401 and becomes infinity, "1e-400" gives -399 and
    // becomes 0.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        value = magnitude(digits) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    else if (error != std::errc() || end != digits.data() + digits.size())
        return fallback;
    return negative ? -value : value;
}

QString SettingsScreen::formatRate(double rate)
{
    if (std::isnan(rate))
        return QStringLiteral("NaN");
    if (std::isinf(rate))
        return rate < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
    // QString::number ignores the system locale and writes a point, which is what readRate
    // expects; 2.5 becomes "2.50".
    return QString::number(rate, 'f', 2);
}

SettingsScreen::SettingsScreen(AppContext &context, QWidget *parent) : QWidget(parent), _context(context)
{
    setObjectName(QStringLiteral("SettingsScreen"));
    theme::fillWithWindowColour(this);

    _bwRateController = new QLineEdit(this);
    _bwRateController->setObjectName(QStringLiteral("bwRateField"));
    _colorRateController = new QLineEdit(this);
    _colorRateController->setObjectName(QStringLiteral("colorRateField"));
    _upiController = new QLineEdit(this);
    _upiController->setObjectName(QStringLiteral("upiField"));
    for (QLineEdit *field : {_bwRateController, _colorRateController, _upiController})
        field->hide();
    _grayPrinterBox = new QComboBox(this);
    _grayPrinterBox->setObjectName(QStringLiteral("grayPrinterBox"));
    _colorPrinterBox = new QComboBox(this);
    _colorPrinterBox->setObjectName(QStringLiteral("colorPrinterBox"));
    for (QComboBox *box : {_grayPrinterBox, _colorPrinterBox}) {
        box->hide();
        // Only what the operator picks: filling the lists must not count as a choice.
        connect(box, &QComboBox::activated, this, &SettingsScreen::_choosePrinters);
    }
    _fillPrinterBoxes();

    _views = new QStackedLayout(this);
    _loadingView = new QWidget(this);
    _loadingView->setObjectName(QStringLiteral("loadingView"));
    auto *centre = new QVBoxLayout(_loadingView);
    centre->addWidget(new Spinner(_loadingView), 0, Qt::AlignCenter);
    _views->addWidget(_loadingView);

    // Not waited for: the loading view shows until the stored mode has been read.
    QTimer::singleShot(0, this, &SettingsScreen::_loadSettings);
}

SettingsScreen::~SettingsScreen() = default;

QCoro::Task<void> SettingsScreen::_loadSettings()
{
    // The shop's own pricing first: fields filled with the first rates would push them over the shop's own.
    QPointer<SettingsScreen> self(this);
    co_await _context.jobManager.loadShopPricing();
    if (!self)
        co_return;
    // The stores are read synchronously; the job manager is read here once, not subscribed to.
    const JobManager &jobs = _context.jobManager;
    _printMode = _context.signInStore.printMode().value_or(QStringLiteral("Photo"));
    _bwRateController->setText(formatRate(jobs.bwRate()));
    _colorRateController->setText(formatRate(jobs.colorRate()));
    _upiController->setText(jobs.upiId());
    _isLoading = false;

    QWidget *loaded = _buildLoadedView();
    _views->addWidget(loaded);
    _views->setCurrentWidget(loaded);
    // The screen never returns to the loading view: its spinner and animation go now.
    _views->removeWidget(_loadingView);
    _loadingView->deleteLater();
    _loadingView = nullptr;
    _buildPage();
    _update();
    connect(&_context.jobManager, &JobManager::changed, this, &SettingsScreen::_update);
    _listPrinters();
}

QCoro::Task<void> SettingsScreen::_listPrinters()
{
    QPointer<SettingsScreen> self(this);
    PrinterList list;
    try {
        list = co_await _context.jobManager.printService().backend().listPrinters(std::make_shared<PrinterCall>());
    } catch (...) {
        list.error = QStringLiteral("unknown error");
    }
    if (!self)
        co_return;
    _listingError = list.error;
    if (list.error.isEmpty()) {
        _printers = std::move(list.printers);
        _printersListed = true;
        _fillPrinterBoxes();
    }
    _update();
}

// Refills both boxes from the last listing and selects what the print service holds, so the
// service and not the box is the authority on the current choice.
void SettingsScreen::_fillPrinterBoxes()
{
    const ShopPrinters &choice = _context.jobManager.printService().shopPrinters();
    for (QComboBox *box : {_grayPrinterBox, _colorPrinterBox}) {
        const QString &chosen = choice.forJob(box == _colorPrinterBox);
        // Clearing, adding and selecting all move the current index; the blocker keeps the box
        // from announcing those steps as changes. It ends with this turn of the loop.
        const QSignalBlocker quiet(box);
        box->clear();
        box->addItem(kSystemDefaultPrinter, QString());
        // A printer that saves files would take the shop's jobs and print nothing.
        for (const PrinterRecord &printer : _printers)
            if (!printer.savesToFile)
                box->addItem(printer.displayName, printer.id);
        // Looked up by id, since that is what a choice stores. A chosen printer that saves to a
        // file was left out above, so it too is not found and is added back as unavailable.
        int index = box->findData(chosen);
        if (index < 0) {
            // Kept as chosen, not shown as the default: jobs wait for it until it is back or another is chosen.
            box->addItem(_printersListed ? QStringLiteral("%1 (not available)").arg(chosen) : chosen, chosen);
            // The entry just added is the last: with the default and two printers at 0 to 2, the
            // missing one gets index 3.
            index = box->count() - 1;
        }
        box->setCurrentIndex(index);
    }
}

// Takes both boxes together, because the choice is stored as one value. A printer marked as not
// available still carries its id, so changing the other box does not lose it.
void SettingsScreen::_choosePrinters()
{
    const ShopPrinters choice{_grayPrinterBox->currentData().toString(), _colorPrinterBox->currentData().toString()};
    // Picking the entry already shown also emits activated; nothing is written or applied then.
    if (choice == _context.jobManager.printService().shopPrinters())
        return;
    const bool saved = _context.signInStore.setPrinters(choice);
    // Applied at once: the next job goes there.
    _context.jobManager.setShopPrinters(choice);
    // Drops a "(not available)" entry once the operator has moved away from it.
    _fillPrinterBoxes();
    if (!saved)
        if (ScreenStack *stack = ScreenStack::of(this))
            stack->showNotice(QStringLiteral("Could not save the printers: they apply until the agent ends"),
                              theme::kRed);
}

// Adding the box to the row's layout makes the row its parent, which takes it off the previous
// page. It must therefore be called for both boxes on every rebuild.
QWidget *SettingsScreen::_buildPrinterChoice(const QString &label, QComboBox *box)
{
    auto *rowWidget = new QWidget;
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(16);
    row->addWidget(theme::textLabel(label, theme::uiFont(15, true), theme::kText), 1);
    box->setFont(theme::uiFont(14));
    box->setMinimumHeight(40);
    box->setMinimumWidth(240);
    box->setStyleSheet(QStringLiteral("QComboBox { background: rgba(255, 255, 255, 13); color: white;"
                                      " border: 1px solid rgba(255, 255, 255, 25); border-radius: 10px;"
                                      " padding: 0 12px; }"
                                      " QComboBox QAbstractItemView { background: #1E1E1E; color: white;"
                                      " selection-background-color: %1; }")
                           .arg(theme::kPrimary.name()));
    row->addWidget(box, 2);
    // Undoes the constructor's hide(); an explicitly hidden widget would stay hidden inside a
    // visible row.
    box->show();
    return rowWidget;
}

QWidget *SettingsScreen::_buildLoadedView()
{
    auto *view = new QWidget(this);
    view->setObjectName(QStringLiteral("loadedView"));
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addWidget(backAppBar(this, QStringLiteral("Settings"), view).frame);

    _scroll = new QScrollArea(view);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(
        QStringLiteral("QScrollArea { background: transparent; }"
                       " QScrollBar:vertical { background: transparent; width: 8px; margin: 4px 2px; }"
                       " QScrollBar::handle:vertical { background: rgba(255, 255, 255, 60); border-radius: "
                       "2px; min-height: 40px; }"
                       " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(_scroll, 1);
    return view;
}

void SettingsScreen::_update()
{
    for (const ModeOption &option : std::as_const(_modeOptions)) {
        const bool selected = _printMode == option.mode;
        theme::setIcon(option.icon, option.iconName, selected ? theme::kGreen : theme::kDimText, 26);
        option.title->setFont(theme::uiFont(16, selected));
        option.mark->setVisible(selected);
    }
    _listingErrorLabel->setText(QStringLiteral("The printers could not be listed: ") + _listingError);
    _listingErrorLabel->setVisible(!_listingError.isEmpty());
    _movingDefaultHint->setVisible(_context.jobManager.printerWatch().movingDefaultMatters());
    // What the system holds, which another screen or the system itself may have changed.
    const QSignalBlocker quiet(_startAtLogin);
    _startAtLogin->setChecked(_context.loginItem.isEnabled());
}

void SettingsScreen::_buildPage()
{
    JobManager &jobs = _context.jobManager;
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("settingsContent"));
    page->setStyleSheet(QStringLiteral("#settingsContent { background: transparent; }"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(24, 12, 24, 24);
    column->setSpacing(12);

    column->addWidget(_buildSectionHeader(QStringLiteral("PRINT SETTINGS"), QStringLiteral("print")));
    auto *printer = new QVBoxLayout;
    auto *printerRow = new RowButton;
    printerRow->setObjectName(QStringLiteral("printerSettingsRow"));
    auto *printerLine = new QHBoxLayout(printerRow);
    printerLine->setContentsMargins(8, 8, 8, 8);
    printerLine->setSpacing(16);
    printerLine->addWidget(theme::iconLabel(QStringLiteral("settings"), theme::kBlue, 26));
    auto *printerTexts = new QVBoxLayout;
    printerTexts->setSpacing(2);
    printerTexts->addWidget(
        theme::textLabel(QStringLiteral("System Printer Settings"), theme::uiFont(16, true), theme::kText));
    printerTexts->addWidget(
        theme::textLabel(QStringLiteral("Manage default printer and paper size"), theme::uiFont(13), theme::kDimText));
    printerLine->addLayout(printerTexts, 1);
    printerLine->addWidget(theme::iconLabel(QStringLiteral("chevron_right"), theme::kDimText, 24));
    connect(printerRow, &QAbstractButton::clicked, this, [this] { openSystemPrintDialog(this); });
    printer->addWidget(printerRow);
    column->addWidget(_buildCard(printer));
    column->addSpacing(12);

    column->addWidget(_buildSectionHeader(QStringLiteral("PRINTERS"), QStringLiteral("print")));
    auto *printers = new QVBoxLayout;
    printers->setSpacing(8);
    printers->addWidget(_buildPrinterChoice(QStringLiteral("Gray jobs"), _grayPrinterBox));
    printers->addWidget(_buildPrinterChoice(QStringLiteral("Colour jobs"), _colorPrinterBox));
    _listingErrorLabel = theme::textLabel(QString(), theme::uiFont(13), theme::kRed);
    _listingErrorLabel->setObjectName(QStringLiteral("printerListingError"));
    _listingErrorLabel->setWordWrap(true);
    printers->addWidget(_listingErrorLabel);
    _movingDefaultHint = theme::textLabel(kMovingDefaultHint, theme::uiFont(13), theme::kBlue);
    _movingDefaultHint->setObjectName(QStringLiteral("movingDefaultHint"));
    _movingDefaultHint->setWordWrap(true);
    printers->addWidget(_movingDefaultHint);
    column->addWidget(_buildCard(printers));
    column->addSpacing(12);

    column->addWidget(_buildSectionHeader(QStringLiteral("PRICING SETTINGS"), QStringLiteral("payments")));
    auto *pricing = new QVBoxLayout;
    pricing->setSpacing(16);
    auto *rates = new QHBoxLayout;
    rates->setSpacing(16);
    rates->addWidget(_buildPriceInput(QStringLiteral("B&W Rate"), _bwRateController, QStringLiteral("2.00")), 1);
    rates->addWidget(_buildPriceInput(QStringLiteral("Color Rate"), _colorRateController, QStringLiteral("5.00")), 1);
    pricing->addLayout(rates);
    pricing->addWidget(
        _buildPushButton(QStringLiteral("saveRatesButton"), QStringLiteral("Save Rates to Server"), "save"));
    column->addWidget(_buildCard(pricing));
    column->addSpacing(12);

    column->addWidget(_buildSectionHeader(QStringLiteral("OPERATION MODE"), QStringLiteral("tune")));
    auto *modes = new QVBoxLayout;
    modes->setSpacing(6);
    modes->addWidget(_buildModeOption(QStringLiteral("Photo"),
                                      QStringLiteral("Highest quality, optimized for color prints"),
                                      QStringLiteral("photo"), jobs));
    auto *divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 20); border: none;"));
    modes->addWidget(divider);
    modes->addWidget(_buildModeOption(QStringLiteral("Zerox"),
                                      QStringLiteral("Optimized for speed and high-volume documents"),
                                      QStringLiteral("content_copy"), jobs));
    modes->addSpacing(10);
    modes->addWidget(
        _buildPushButton(QStringLiteral("updateModeButton"), QStringLiteral("Update Mode on Website"), "sync"));
    column->addWidget(_buildCard(modes));
    column->addSpacing(12);

    column->addWidget(
        _buildSectionHeader(QStringLiteral("PAYMENT SETTINGS"), QStringLiteral("account_balance_wallet")));
    auto *payment = new QVBoxLayout;
    payment->setSpacing(10);
    payment->addWidget(
        theme::textLabel(QStringLiteral("UPI ID (for Customer Payment)"), theme::uiFont(13), theme::kDimText));
    _upiController->setPlaceholderText(QStringLiteral("e.g. yourname@upi"));
    _upiController->setFont(theme::uiFont(15));
    _upiController->setMinimumHeight(46);
    _upiController->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(255, 255, 255, 13); color: white;"
                                                 " border: 1px solid rgba(255, 255, 255, 25); border-radius: 10px;"
                                                 " padding: 0 12px; }"
                                                 " QLineEdit:focus { border: 1.5px solid %1; }")
                                      .arg(theme::kPrimary.name()));
    payment->addWidget(_upiController);
    _upiController->show();
    payment->addSpacing(6);
    payment->addWidget(_buildPushButton(QStringLiteral("updatePaymentButton"),
                                        QStringLiteral("Update Payment Info on Website"), "payment"));
    column->addWidget(_buildCard(payment));
    column->addSpacing(12);

    column->addWidget(_buildSectionHeader(QStringLiteral("STARTUP"), QStringLiteral("power_settings_new")));
    auto *startup = new QVBoxLayout;
    startup->addWidget(_buildStartAtLoginRow());
    column->addWidget(_buildCard(startup));

    column->addSpacing(24);
    column->addWidget(theme::textLabel(QStringLiteral("Zelmora Agent v1.2.1"), theme::uiFont(12), theme::kDimText), 0,
                      Qt::AlignHCenter);
    column->addStretch(1);

    _scroll->setWidget(page);
}

QWidget *SettingsScreen::_buildSectionHeader(const QString &title, const QString &iconName)
{
    auto *header = new QWidget;
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(4, 4, 0, 0);
    row->setSpacing(8);
    row->addWidget(theme::iconLabel(iconName, theme::kDimText, 16));
    QFont font = theme::uiFont(12, true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    row->addWidget(theme::textLabel(title, font, theme::kDimText));
    row->addStretch(1);
    return header;
}

// Wraps a finished layout in a card. Installing the layout makes the card the parent of the
// widgets in it, so the builders can create them without one.
QWidget *SettingsScreen::_buildCard(QLayout *content)
{
    QFrame *card = theme::makeCard();
    // Maximum keeps the card from growing beyond the height its content asks for.
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    card->setLayout(content);
    content->setContentsMargins(4, 2, 4, 2); // inside the card's own padding
    return card;
}

QWidget *SettingsScreen::_buildModeOption(const QString &title, const QString &subtitle, const QString &iconName,
                                          JobManager &jobManager)
{
    auto *option = new RowButton;
    option->setObjectName(QStringLiteral("mode") + title);
    auto *row = new QHBoxLayout(option);
    row->setContentsMargins(8, 10, 8, 10);
    row->setSpacing(16);
    ModeOption shown{title, iconName};
    shown.icon = theme::iconLabel(iconName, theme::kDimText, 26);
    row->addWidget(shown.icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    shown.title = theme::textLabel(title, theme::uiFont(16), theme::kText);
    texts->addWidget(shown.title);
    texts->addWidget(theme::textLabel(subtitle, theme::uiFont(13), theme::kDimText));
    row->addLayout(texts, 1);
    shown.mark = theme::iconLabel(QStringLiteral("check_circle"), theme::kGreen, 24);
    shown.mark->setObjectName(QStringLiteral("selectedMark"));
    // Keeps its room while hidden, so the row does not shift as the choice moves.
    QSizePolicy keepRoom = shown.mark->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    shown.mark->setSizePolicy(keepRoom);
    row->addWidget(shown.mark);
    _modeOptions.append(shown);
    connect(option, &QAbstractButton::clicked, this, [this, title, &jobManager] { _savePrintMode(title, jobManager); });
    return option;
}

// Places one of the lasting fields in a fresh labelled frame. Its text is left alone; the hint is
// only a placeholder and is never read as a value.
QWidget *SettingsScreen::_buildPriceInput(const QString &label, QLineEdit *controller, const QString &hint)
{
    auto *input = new QWidget;
    auto *column = new QVBoxLayout(input);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(theme::textLabel(label, theme::uiFont(13), theme::kDimText));

    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("priceBox"));
    box->setMinimumHeight(46);
    box->setStyleSheet(QStringLiteral("#priceBox { background: rgba(255, 255, 255, 13);"
                                      " border: 1px solid rgba(255, 255, 255, 25); border-radius: 10px; }"));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(0);
    // Decoration only: the field's text never holds the rupee sign.
    row->addWidget(theme::textLabel(QStringLiteral("₹ "), theme::uiFont(15, true), theme::kDimText));
    controller->setPlaceholderText(hint);
    controller->setFont(theme::uiFont(15));
    // A numeric keyboard where the platform has one; nothing typed is refused.
    controller->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    controller->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; color: white; border: none; padding: 0; }"));
    row->addWidget(controller, 1);
    controller->show();
    column->addWidget(box);
    return input;
}

QWidget *SettingsScreen::_buildPushButton(const QString &objectName, const QString &text, const QString &iconName)
{
    auto *button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setIcon(theme::materialIcon(iconName, Qt::white, 20));
    button->setIconSize(QSize(20, 20));
    button->setFont(theme::uiFont(15, true));
    button->setFixedHeight(46);
    theme::stylePrimaryButton(button);
    connect(button, &QPushButton::clicked, this, [this] { _updatePriceOnServer(_context.jobManager); });
    return button;
}

QWidget *SettingsScreen::_buildStartAtLoginRow()
{
    auto *rowWidget = new QWidget;
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(16);
    row->addWidget(theme::iconLabel(QStringLiteral("login"), theme::kBlue, 26));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(theme::textLabel(QStringLiteral("Start at log-in"), theme::uiFont(16, true), theme::kText));
    texts->addWidget(theme::textLabel(QStringLiteral("Start Zelmora Agent in the background when you log in"),
                                      theme::uiFont(13), theme::kDimText));
    row->addLayout(texts, 1);
    auto *toggle = new ToggleSwitch;
    toggle->setObjectName(QStringLiteral("startAtLoginSwitch"));
    toggle->setChecked(_context.loginItem.isEnabled());
    _startAtLogin = toggle;
    connect(toggle, &QAbstractButton::toggled, this, &SettingsScreen::_setStartAtLogin);
    row->addWidget(toggle);
    return rowWidget;
}

// Passes the switch's new position to the system and, if that is refused, puts the switch back and
// says which direction failed.
void SettingsScreen::_setStartAtLogin(bool enabled)
{
    if (_context.loginItem.setEnabled(enabled))
        return;
    // The switch shows what the system holds, not what was asked for.
    if (auto *toggle = findChild<QAbstractButton *>(QStringLiteral("startAtLoginSwitch"))) {
        // Without the blocker, setting the switch back would emit toggled and call this method
        // again with the opposite request.
        const QSignalBlocker quiet(toggle);
        toggle->setChecked(_context.loginItem.isEnabled());
    }
    if (ScreenStack *stack = ScreenStack::of(this))
        stack->showNotice(enabled ? QStringLiteral("Could not turn on start at log-in")
                                  : QStringLiteral("Could not turn off start at log-in"),
                          theme::kRed);
}

QCoro::Task<void> SettingsScreen::_savePrintMode(QString mode, JobManager &jobManager)
{
    QPointer<SettingsScreen> self(this);
    // The preferences store writes synchronously, so the mode is stored before the job manager hears of it.
    _context.signInStore.setPrintMode(mode);
    jobManager.updatePrintMode(mode);
    if (!self || !self->_isShown())
        co_return;
    _printMode = mode;
    _update();
}

// Sends everything the shop's price entry consists of in one request, then updates the agent's own
// copy and reports the outcome if the screen is still there.
QCoro::Task<void> SettingsScreen::_updatePriceOnServer(JobManager &jobManager)
{
    QPointer<SettingsScreen> self(this);
    // The fields are read before the request because the screen may be gone once it is answered.
    // Text that is no number counts as 2.0 here and as 5.0 for colour.
    const double bwRate = readRate(_bwRateController->text(), 2.0);
    const double colorRate = readRate(_colorRateController->text(), 5.0);
    const QString upiId = _upiController->text().trimmed();

    const Answer result = co_await jobManager.apiService().updatePricing(_printMode, upiId, bwRate, colorRate);
    const bool succeeded = isSuccess(result);
    // Shared state follows the server even when the operator has already left the screen.
    if (succeeded) {
        // The values that were sent, not the fields' present text, which the operator may have
        // edited in the meantime.
        jobManager.updateLocalRates(bwRate, colorRate);
        jobManager.updateLocalUpi(upiId);
    }
    if (!self || !self->_isShown())
        co_return;
    // The server's own text takes precedence on success and on failure; a missing or non-text
    // message leaves the fixed notice. The colour follows the outcome, not the wording.
    QString message = succeeded ? kPushedNotice : kNotPushedNotice;
    const auto found = result.find("message");
    if (found != result.end() && found->is_string())
        message = QString::fromStdString(found->get<std::string>());
    // The stack needs no check of its own: _isShown has just found it, and nothing is awaited in
    // between.
    ScreenStack::of(self)->showNotice(message, succeeded ? theme::kGreen : theme::kRed);
}

// Asks whether the stack still holds the screen, not whether the widget is visible. A screen that
// has left the stack may exist a while longer, which a QPointer alone would not reveal.
bool SettingsScreen::_isShown() const
{
    const ScreenStack *stack = ScreenStack::of(this);
    return stack && stack->contains(this);
}

} // namespace zelmora::ui
