#include "ui/gradient_button.h"

#include "ui/kit/theme.h"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace zelmora::ui {

namespace {
const QColor kAccentStart{0x6C, 0x63, 0xFF};
const QColor kAccentEnd{0x00, 0xD4, 0xFF};
const QColor kBusyGrey{0x5A, 0x5E, 0x6B};

QColor mix(const QColor &from, const QColor &to, double amount)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * amount,
                            from.greenF() + (to.greenF() - from.greenF()) * amount,
                            from.blueF() + (to.blueF() - from.blueF()) * amount);
}
} // namespace

GradientButton::GradientButton(const QString &iconName, const QString &text, QWidget *parent)
    : QAbstractButton(parent), _iconName(iconName), _colourAnimation(new QVariantAnimation(this)),
      _spinAnimation(new QVariantAnimation(this)), _shadow(new QGraphicsDropShadowEffect(this))
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(theme::uiFont(16, true));

    _colourAnimation->setDuration(200);
    connect(_colourAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _greyness = value.toDouble();
        update();
    });

    _spinAnimation->setStartValue(0.0);
    _spinAnimation->setEndValue(360.0);
    _spinAnimation->setDuration(900);
    _spinAnimation->setLoopCount(-1);
    connect(_spinAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _spinAngle = value.toDouble();
        update();
    });

    _shadow->setBlurRadius(24);
    _shadow->setOffset(0, 6);
    _shadow->setColor(QColor(0x6C, 0x63, 0xFF, 110));
    setGraphicsEffect(_shadow);
}

void GradientButton::setBusy(bool busy)
{
    if (busy == _busy)
        return;
    _busy = busy;
    // Taking the button out of use makes clicks and its own key presses do nothing while busy.
    setEnabled(!busy);
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    _shadow->setEnabled(!busy);
    _colourAnimation->stop();
    _colourAnimation->setStartValue(_greyness);
    _colourAnimation->setEndValue(busy ? 1.0 : 0.0);
    _colourAnimation->start();
    if (busy)
        _spinAnimation->start();
    else
        _spinAnimation->stop();
    update();
}

QSize GradientButton::sizeHint() const
{
    return {240, 54};
}

void GradientButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    QLinearGradient fill(area.topLeft(), area.topRight());
    fill.setColorAt(0, mix(kAccentStart, kBusyGrey, _greyness));
    fill.setColorAt(1, mix(kAccentEnd, kBusyGrey, _greyness));
    QPainterPath shape;
    shape.addRoundedRect(area, 14, 14);
    painter.fillPath(shape, fill);
    if (hasFocus() && !_busy) {
        painter.setPen(QPen(QColor(255, 255, 255, 160), 1.5));
        painter.drawPath(shape);
    }

    if (_busy) {
        const double ring = 22;
        const QRectF ringRect(area.center().x() - ring / 2, area.center().y() - ring / 2, ring, ring);
        painter.setPen(QPen(QColor(255, 255, 255, 60), 2.5));
        painter.drawEllipse(ringRect);
        painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(ringRect, int(-_spinAngle * 16), 100 * 16);
        return;
    }

    const int iconSize = 22;
    const int gap = 10;
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const int left = (width() - iconSize - gap - textWidth) / 2;
    theme::materialIcon(_iconName, Qt::white, iconSize)
        .paint(&painter, QRect(left, (height() - iconSize) / 2, iconSize, iconSize));
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(QRect(left + iconSize + gap, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}

} // namespace zelmora::ui
