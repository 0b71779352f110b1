#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

namespace zelmora::ui {

// The window's one stack of screens. The stack owns its screens: a screen taken off the stack is deleted (later),
// which releases its text holders and animation drivers.
class ScreenStack : public QWidget
{
    Q_OBJECT

public:
    enum class Transition
    {
        Slide, // the usual screen transition
        Fade,  // the new screen fades in linearly over the old one
    };

    explicit ScreenStack(QWidget *parent = nullptr);
    ~ScreenStack() override;

    // Puts a screen on top, above the current one.
    void push(QWidget *screen);
    // Takes the top screen off and puts `screen` in its place.
    void replace(QWidget *screen, Transition transition = Transition::Slide, int durationMs = 300);
    // Puts `screen` on top and removes every other screen, so nothing leads back.
    void pushAndRemoveAll(QWidget *screen);
    // Takes the top screen off; false (and nothing changes) when it is the only one.
    bool back();

    QWidget *top() const;
    const QList<QWidget *> &screens() const { return _screens; }
    // True while `screen` is on the stack; screens check this after every wait before they touch themselves.
    bool contains(const QWidget *screen) const;

    // A transient notice bar at the bottom of the window.
    void showNotice(const QString &text, const QColor &background, int durationMs = 4000);
    // The notice on show, or the empty text when none is; and its background.
    QString noticeText() const;
    QColor noticeColor() const;

    // The stack that holds `screen`, or null.
    static ScreenStack *of(const QWidget *screen);

signals:
    void topChanged(QWidget *top);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<QWidget *> _screens;
    class Private;
    Private *_d = nullptr;
};

} // namespace zelmora::ui
