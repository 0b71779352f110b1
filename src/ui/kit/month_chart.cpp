/*
 * Draws a month of daily takings as stacked bars and turns pointer positions back into days.
 * Painting, hit-testing and labels all take their measures from _geometry(), which works them out
 * afresh from the widget's size and the stored days, so a resize or a new month leaves nothing
 * stale. Days are numbered from 1 throughout, with 0 for no day, while the list behind them is
 * indexed from 0. Clicks and tooltips both go through dayAt() before they read the list or work
 * out a date.
 */
#include "ui/kit/month_chart.h"

#include "models/job_record.h"
#include "ui/kit/theme.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace zelmora::ui {

namespace {

const QColor kBwBar = theme::kGrey;
const QColor kColorBar = theme::kBlue;

// Measuring and painting share this font; a different one in either place would put the labels out
// of line with the room kept for them.
QFont numberFont()
{
    return theme::uiFont(11);
}

// The tallest day rounded up to a round figure of rupees, so the top line reads as a plain amount.
qint64 roundTop(qint64 paise)
{
    // A month without takings still needs a scale above zero, so its top line stands for 100
    // rupees.
    if (paise <= 0)
        return 100 * 100;
    // The top is the first step times the power of ten below the amount that reaches it. 73,450
    // paise are 734.5 rupees with magnitude 100; 100, 200, 250 and 500 fall short, so the top is
    // 1,000 rupees, returned as 100,000 paise.
    const double rupees = double(paise) / 100.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rupees)));
    for (const double step : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (rupees <= step * magnitude)
            return qint64(std::llround(step * magnitude * 100.0));
    return paise;
}

// Drops the decimals only when they are zero. A small top can carry paise: a tallest day of 230
// paise rounds up to 250, and cutting that text would misstate the line.
QString wholeRupees(qint64 paise)
{
    const QString text = rupees(paise);
    return text.endsWith(QLatin1String(".00")) ? text.chopped(3) : text;
}

} // namespace

MonthChart::MonthChart(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("monthChart"));
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Entry 0 must be the day `first` names, because the dates in clicks and tooltips are counted on
// from it. The length of the list is not checked against the month.
void MonthChart::setMonth(const QDate &first, QList<Day> days)
{
    _first = first;
    _days = std::move(days);
    updateGeometry();
    update();
}

QSize MonthChart::sizeHint() const
{
    return {620, 260};
}

QSize MonthChart::minimumSizeHint() const
{
    const QFontMetricsF metrics(numberFont());
    // Room for 31 bars a few pixels wide, the axis amount beside them and a line of numbers under them.
    return {int(std::ceil(metrics.horizontalAdvance(QStringLiteral("₹10,00,000")))) + 31 * 6,
            int(std::ceil(metrics.height() * 2)) + 120};
}

MonthChart::Geometry MonthChart::_geometry() const
{
    Geometry geometry;
    const QFontMetricsF metrics(numberFont());
    qint64 tallest = 0;
    for (const Day &day : _days)
        tallest = std::max(tallest, day.bwPaise + day.colorPaise);
    // The top comes before the plot because the width of its text decides where the plot's left
    // edge lies.
    geometry.top = roundTop(tallest);
    const qreal axis = metrics.horizontalAdvance(wholeRupees(geometry.top)) + 8;
    const qreal numbers = metrics.height() + 6;
    // The top amount is centred on the top line, so half a line of text has to fit above it.
    const qreal topRoom = metrics.height() / 2 + 2;
    // Both sizes stay at least 1 px, however small the widget gets, so the column width and the
    // bar scale remain positive.
    geometry.plot =
        QRectF(axis, topRoom, std::max<qreal>(width() - axis - 2, 1), std::max<qreal>(height() - topRoom - numbers, 1));
    // An empty list counts as one column, which avoids a division by zero.
    const int count = std::max<int>(int(_days.size()), 1);
    geometry.column = geometry.plot.width() / count;
    // Numbers as often as they fit side by side: every day, else the 1st and every fifth.
    const qreal widest = metrics.horizontalAdvance(QStringLiteral("30")) + 4;
    // With a widest number of 18 px, a column of 20 px numbers every day, one of 10 px every
    // second day (18 fits in 20), and one of 8 px falls back to the step of 5.
    geometry.numberStep = widest <= geometry.column ? 1 : widest <= geometry.column * 2 ? 2 : 5;
    return geometry;
}

QRectF MonthChart::columnOf(int dayOfMonth) const
{
    if (dayOfMonth < 1 || dayOfMonth > _days.size())
        return {};
    const Geometry geometry = _geometry();
    // The column reaches down to the widget's lower edge, so it takes in the number under the bar,
    // just as dayAt() accepts points there.
    return QRectF(geometry.plot.left() + (dayOfMonth - 1) * geometry.column, geometry.plot.top(), geometry.column,
                  height() - geometry.plot.top());
}

int MonthChart::dayAt(const QPointF &point) const
{
    const Geometry geometry = _geometry();
    // The left edge is tested before the division because int() cuts towards zero: a point just
    // left of the plot would otherwise count as day 1.
    if (point.x() < geometry.plot.left() || point.y() < geometry.plot.top() || point.y() > height())
        return 0;
    // With the plot starting at 60 and columns of 18 px, x = 100 gives 40 / 18 = 2.2, cut to 2, so
    // day 3. Points right of the last column give a number past the list and end as 0.
    const int day = int((point.x() - geometry.plot.left()) / geometry.column) + 1;
    return day >= 1 && day <= _days.size() ? day : 0;
}

QList<MonthChart::Label> MonthChart::labels() const
{
    const Geometry geometry = _geometry();
    const QFontMetricsF metrics(numberFont());
    QList<Label> labels;
    const QString top = wholeRupees(geometry.top);
    labels << Label{
        top, QRectF(0, geometry.plot.top() - metrics.height() / 2, metrics.horizontalAdvance(top), metrics.height())};
    labels << Label{QStringLiteral("₹0"), QRectF(0, geometry.plot.bottom() - metrics.height() / 2,
                                                 metrics.horizontalAdvance(QStringLiteral("₹0")), metrics.height())};
    for (int day = 1; day <= _days.size(); ++day) {
        // Every day, every other day from the 1st, or the 1st and every fifth.
        const bool written = geometry.numberStep == 1   ? true
                             : geometry.numberStep == 2 ? (day - 1) % 2 == 0
                                                        : day == 1 || day % 5 == 0;
        if (!written)
            continue;
        const QString text = QString::number(day);
        const qreal width = metrics.horizontalAdvance(text);
        // Half a day back from the column's right edge is its middle: day 1 is centred half a
        // column into the plot.
        const qreal centre = geometry.plot.left() + (day - 0.5) * geometry.column;
        labels << Label{text, QRectF(centre - width / 2, geometry.plot.bottom() + 4, width, metrics.height())};
    }
    return labels;
}

void MonthChart::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Geometry geometry = _geometry();
    // The top and bottom lines, faint.
    painter.setPen(QPen(theme::withAlpha(theme::kText, 26), 1));
    painter.drawLine(QPointF(geometry.plot.left(), geometry.plot.top()),
                     QPointF(geometry.plot.right(), geometry.plot.top()));
    painter.drawLine(QPointF(geometry.plot.left(), geometry.plot.bottom()),
                     QPointF(geometry.plot.right(), geometry.plot.bottom()));
    // The gap is a fifth of the column, kept between 1 and 6 px and split over both sides. A
    // column of 20 px leaves a 16 px bar with 2 px free on either side.
    const qreal gap = std::clamp<qreal>(geometry.column * 0.2, 1, 6);
    // Pixels per paise: a plot 200 px high with a top of 100,000 paise draws a part of 50,000
    // paise 100 px high.
    const qreal scale = geometry.plot.height() / double(std::max<qint64>(geometry.top, 1));
    painter.setPen(Qt::NoPen);
    for (int day = 1; day <= _days.size(); ++day) {
        const Day &takings = _days[day - 1];
        const qreal left = geometry.plot.left() + (day - 1) * geometry.column + gap / 2;
        const qreal width = std::max<qreal>(geometry.column - gap, 1);
        const qreal bw = takings.bwPaise * scale;
        const qreal color = takings.colorPaise * scale;
        painter.setBrush(kBwBar);
        painter.drawRect(QRectF(left, geometry.plot.bottom() - bw, width, bw));
        painter.setBrush(kColorBar);
        // The colour part starts where the B/W part ends, so the bar's full height is the day's
        // sum, the same sum the top was chosen from.
        painter.drawRect(QRectF(left, geometry.plot.bottom() - bw - color, width, color));
    }
    painter.setFont(numberFont());
    painter.setPen(theme::kDimText);
    for (const Label &label : labels())
        painter.drawText(label.rect, Qt::AlignCenter | Qt::TextDontClip, label.text);
}

void MonthChart::mouseReleaseEvent(QMouseEvent *event)
{
    // A release outside the columns gives 0 and emits nothing; day 1 maps to _first itself.
    if (event->button() == Qt::LeftButton)
        if (const int day = dayAt(event->position()); day > 0)
            emit dayClicked(_first.addDays(day - 1));
    QWidget::mouseReleaseEvent(event);
}

bool MonthChart::event(QEvent *event)
{
    // The text depends on the day under the pointer, so it is made on request. Returning true in
    // both cases keeps QWidget from handling the tooltip as well.
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        if (const int day = dayAt(help->pos()); day > 0) {
            const Day &takings = _days[day - 1];
            // The locale is named outright so the month's name stays English whatever the default
            // is.
            QToolTip::showText(help->globalPos(),
                               QStringLiteral("%1\nB/W %2, colour %3")
                                   .arg(QLocale(QLocale::English, QLocale::UnitedStates)
                                            .toString(_first.addDays(day - 1), QStringLiteral("d MMMM")),
                                        rupees(takings.bwPaise), rupees(takings.colorPaise)),
                               this);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QWidget::event(event);
}

} // namespace zelmora::ui
