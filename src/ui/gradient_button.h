#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

class QGraphicsDropShadowEffect;
class QVariantAnimation;

namespace zelmora::ui {

// The login screen's sign-in button: an icon and a text on the accent gradient. While busy it keeps its place and
// size, turns grey, drops its shadow and shows a spinning ring instead of its content; it then reacts to nothing.
class GradientButton : public QAbstractButton
{
    Q_OBJECT

public:
    GradientButton(const QString &iconName, const QString &text, QWidget *parent = nullptr);

    void setBusy(bool busy);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _iconName;
    bool _busy = false;
    // 0 is the accent gradient, 1 the busy grey; only the colour change is animated, the content changes at once.
    double _greyness = 0.0;
    double _spinAngle = 0.0;
    QVariantAnimation *_colourAnimation;
    QVariantAnimation *_spinAnimation;
    QGraphicsDropShadowEffect *_shadow;
};

} // namespace zelmora::ui
