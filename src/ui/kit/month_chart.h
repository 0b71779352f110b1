#pragma once

#include <QDate>
#include <QList>
#include <QRectF>
#include <QString>
#include <QWidget>

namespace zelmora::ui {

// A month's takings at a glance: a bar for each day, its B/W and colour takings stacked, the days numbered below and
// the tallest day's amount beside the top. A click on a day's bar tells which day.
class MonthChart : public QWidget
{
    Q_OBJECT

public:
    struct Day
    {
        qint64 bwPaise = 0;
        qint64 colorPaise = 0;
    };
    // A text as it is drawn, with the room it was given.
    struct Label
    {
        QString text;
        QRectF rect;
    };

    explicit MonthChart(QWidget *parent = nullptr);

    // The month of `first`, one entry a day from the 1st.
    void setMonth(const QDate &first, QList<Day> days);
    const QDate &month() const { return _first; }
    const QList<Day> &days() const { return _days; }
    // The column of a day (its bar and its number), in the widget's coordinates; empty past the month.
    QRectF columnOf(int dayOfMonth) const;
    // The day of the month whose column holds `point`, else 0.
    int dayAt(const QPointF &point) const;
    // Every text the chart draws, where it draws it.
    QList<Label> labels() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void dayClicked(const QDate &day);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct Geometry
    {
        QRectF plot;        // where the bars stand
        qreal column = 0;   // the width of a day's column
        int numberStep = 1; // every how many days a number is written
        qint64 top = 0;     // paise the plot's height stands for
    };
    Geometry _geometry() const;

    QDate _first;
    QList<Day> _days;
};

} // namespace zelmora::ui
