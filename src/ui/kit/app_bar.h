#pragma once

#include <QString>

class QFrame;
class QHBoxLayout;
class QToolButton;
class QWidget;

namespace zelmora::ui {

// A 44 px round, borderless button showing a Material icon, lit on hover.
QToolButton *roundIconButton(const QString &objectName, const QString &iconName, const QString &toolTip,
                             QWidget *parent);

// The 60 px bar along the top of a screen that was pushed on the window's stack: a back button ("backButton") that
// takes `screen`'s stack back, then the title. `row` is the bar's layout, for what a screen adds at its right end
// after a stretch.
struct AppBar
{
    QFrame *frame = nullptr;
    QHBoxLayout *row = nullptr;
};
AppBar backAppBar(QWidget *screen, const QString &title, QWidget *parent);

} // namespace zelmora::ui
