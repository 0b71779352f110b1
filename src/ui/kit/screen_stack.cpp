#include "ui/kit/screen_stack.h"

#include "ui/kit/theme.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QTimer>
#include <QVariantAnimation>

#include <functional>

namespace zelmora::ui {

namespace {
constexpr int kNoticeSlideMs = 200;
} // namespace

class ScreenStack::Private
{
public:
    enum class Motion
    {
        SlideIn,  // `moving` comes in from the right edge
        SlideOut, // `moving` leaves through the right edge, uncovering the screen below
        FadeIn,   // `moving` fades in over what was shown
    };

    explicit Private(ScreenStack &stack) : q(stack) {}

    // Completes the running transition at once, so a second navigation never finds screens half-way.
    void finishTransition()
    {
        if (!finish)
            return;
        const std::function<void()> done = std::move(finish);
        finish = nullptr;
        done();
    }

    void transition(QWidget *newTop, QWidget *moving, Motion motion, const QList<QWidget *> &hide,
                    const QList<QWidget *> &remove, int durationMs)
    {
        finishTransition();
        for (QWidget *screen : hide + remove)
            screen->setEnabled(false); // no second click on a screen that is on its way out
        newTop->setEnabled(true);
        newTop->setGeometry(q.rect());
        newTop->show();
        if (motion == Motion::SlideOut) {
            newTop->lower();
            moving->raise();
        } else {
            moving->raise();
        }
        notice->raise();
        if (QWidget *focus = newTop->focusWidget())
            focus->setFocus(Qt::OtherFocusReason);
        else
            newTop->setFocus(Qt::OtherFocusReason);

        QPointer<QWidget> movingGuard(moving);
        QList<QPointer<QWidget>> hideGuards(hide.begin(), hide.end());
        QList<QPointer<QWidget>> removeGuards(remove.begin(), remove.end());
        QPointer<QAbstractAnimation> animationGuard;

        if (motion == Motion::FadeIn) {
            auto *effect = new QGraphicsOpacityEffect(moving);
            effect->setOpacity(0.0);
            moving->setGraphicsEffect(effect);
            auto *fade = new QPropertyAnimation(effect, "opacity", &q);
            fade->setStartValue(0.0);
            fade->setEndValue(1.0);
            fade->setEasingCurve(QEasingCurve::Linear);
            fade->setDuration(durationMs);
            animationGuard = fade;
        } else {
            const int width = q.width();
            auto *slide = new QVariantAnimation(&q);
            slide->setStartValue(motion == Motion::SlideIn ? width : 0);
            slide->setEndValue(motion == Motion::SlideIn ? 0 : width);
            slide->setEasingCurve(motion == Motion::SlideIn ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
            slide->setDuration(durationMs);
            moving->move(motion == Motion::SlideIn ? width : 0, 0);
            QObject::connect(slide, &QVariantAnimation::valueChanged, moving,
                             [moving](const QVariant &x) { moving->move(x.toInt(), 0); });
            animationGuard = slide;
        }

        finish = [this, movingGuard, motion, hideGuards, removeGuards, animationGuard] {
            if (animationGuard) {
                animationGuard->stop();
                animationGuard->deleteLater();
            }
            if (movingGuard) {
                if (motion == Motion::FadeIn)
                    movingGuard->setGraphicsEffect(nullptr); // an effect left on would repaint through a buffer
                else
                    movingGuard->move(0, 0);
            }
            for (const QPointer<QWidget> &screen : hideGuards) {
                if (screen)
                    screen->hide();
            }
            for (const QPointer<QWidget> &screen : removeGuards) {
                if (screen) {
                    screen->hide();
                    screen->deleteLater();
                }
            }
            animation.clear();
        };
        animation = animationGuard;
        if (durationMs <= 0) {
            finishTransition();
            return;
        }
        QObject::connect(animationGuard, &QAbstractAnimation::finished, &q, [this, animationGuard] {
            if (animation == animationGuard)
                finishTransition();
        });
        animationGuard->start();
    }

    void placeNotice(bool shown)
    {
        const int height = notice->heightForWidth(q.width());
        notice->setGeometry(0, shown ? q.height() - height : q.height(), q.width(), height);
    }

    ScreenStack &q;
    QPointer<QAbstractAnimation> animation;
    std::function<void()> finish;
    QLabel *notice = nullptr;
    QColor noticeColor;
    QTimer noticeTimer;
    QPointer<QPropertyAnimation> noticeSlide;
};

ScreenStack::ScreenStack(QWidget *parent) : QWidget(parent), _d(new Private(*this))
{
    setAutoFillBackground(true);

    _d->notice = new QLabel(this);
    _d->notice->setObjectName(QStringLiteral("noticeBar"));
    // Notices repeat the service's messages: never rendered as HTML.
    _d->notice->setTextFormat(Qt::PlainText);
    _d->notice->setWordWrap(true);
    _d->notice->setFont(theme::uiFont(14));
    _d->notice->setContentsMargins(24, 14, 24, 14);
    _d->notice->hide();
    _d->noticeTimer.setSingleShot(true);
    connect(&_d->noticeTimer, &QTimer::timeout, this, [this] {
        auto *slide = new QPropertyAnimation(_d->notice, "pos", this);
        slide->setDuration(kNoticeSlideMs);
        slide->setEndValue(QPoint(0, height()));
        connect(slide, &QPropertyAnimation::finished, _d->notice, &QWidget::hide);
        _d->noticeSlide = slide;
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

ScreenStack::~ScreenStack()
{
    if (_d->animation)
        _d->animation->stop();
    if (_d->noticeSlide)
        _d->noticeSlide->stop();
    delete _d;
}

void ScreenStack::push(QWidget *screen)
{
    QWidget *previous = top();
    screen->setParent(this);
    _screens.append(screen);
    _d->transition(screen, screen, Private::Motion::SlideIn, previous ? QList<QWidget *>{previous} : QList<QWidget *>{},
                   {}, previous ? 300 : 0);
    emit topChanged(screen);
}

void ScreenStack::replace(QWidget *screen, Transition transition, int durationMs)
{
    QWidget *previous = top();
    if (!previous) {
        push(screen);
        return;
    }
    screen->setParent(this);
    _screens.removeLast();
    _screens.append(screen);
    _d->transition(screen, screen, transition == Transition::Fade ? Private::Motion::FadeIn : Private::Motion::SlideIn,
                   {}, {previous}, durationMs);
    emit topChanged(screen);
}

void ScreenStack::pushAndRemoveAll(QWidget *screen)
{
    const QList<QWidget *> removed = _screens;
    screen->setParent(this);
    _screens = {screen};
    _d->transition(screen, screen, Private::Motion::SlideIn, {}, removed, removed.isEmpty() ? 0 : 300);
    emit topChanged(screen);
}

bool ScreenStack::back()
{
    if (_screens.size() < 2)
        return false;
    QWidget *leaving = _screens.takeLast();
    QWidget *uncovered = _screens.last();
    _d->transition(uncovered, leaving, Private::Motion::SlideOut, {}, {leaving}, 300);
    emit topChanged(uncovered);
    return true;
}

QWidget *ScreenStack::top() const
{
    return _screens.isEmpty() ? nullptr : _screens.last();
}

bool ScreenStack::contains(const QWidget *screen) const
{
    return std::find(_screens.begin(), _screens.end(), screen) != _screens.end();
}

void ScreenStack::showNotice(const QString &text, const QColor &background, int durationMs)
{
    if (_d->noticeSlide)
        _d->noticeSlide->stop();
    _d->noticeColor = background;
    _d->notice->setText(text);
    const QColor foreground = background.lightnessF() > 0.6 ? QColor(Qt::black) : QColor(Qt::white);
    _d->notice->setStyleSheet(QStringLiteral("QLabel#noticeBar { background-color: %1; color: %2; }")
                                  .arg(background.name(QColor::HexArgb), foreground.name()));
    _d->placeNotice(false);
    _d->notice->show();
    _d->notice->raise();

    auto *slide = new QPropertyAnimation(_d->notice, "pos", this);
    slide->setDuration(kNoticeSlideMs);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->setEndValue(QPoint(0, height() - _d->notice->height()));
    _d->noticeSlide = slide;
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    _d->noticeTimer.start(durationMs);
}

QString ScreenStack::noticeText() const
{
    return _d->notice->isVisibleTo(this) ? _d->notice->text() : QString();
}

QColor ScreenStack::noticeColor() const
{
    return _d->notice->isVisibleTo(this) ? _d->noticeColor : QColor();
}

ScreenStack *ScreenStack::of(const QWidget *screen)
{
    // The stack holds the screen itself, not the widget asking, which may sit anywhere inside it.
    for (const QWidget *widget = screen; widget; widget = widget->parentWidget()) {
        auto *stack = qobject_cast<ScreenStack *>(widget->parentWidget());
        if (stack)
            return stack->contains(widget) ? stack : nullptr;
    }
    return nullptr;
}

void ScreenStack::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A running slide keeps its own x; everything else fills the stack.
    for (QWidget *screen : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (screen == _d->notice)
            continue;
        screen->resize(size());
        if (!_d->animation)
            screen->move(0, 0);
    }
    if (_d->notice->isVisible() && !_d->noticeSlide)
        _d->placeNotice(true);
}

} // namespace zelmora::ui
