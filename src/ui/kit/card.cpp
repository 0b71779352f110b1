#include "ui/kit/card.h"

#include "ui/kit/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace zelmora::ui {

Card::Card(QWidget *parent) : QFrame(parent)
{
    setFrameShape(QFrame::NoFrame);
    setContentsMargins(20, 20, 20, 20);
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so the 1 px border lands on whole pixels instead of blurring over two.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(bounds, theme::kCardRadius, theme::kCardRadius);
    painter.fillPath(outline, theme::kCard);
    painter.setPen(QPen(theme::kCardBorder, 1));
    painter.drawPath(outline);
}

} // namespace zelmora::ui
