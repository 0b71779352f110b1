#pragma once

#include "ui/kit/theme.h"

#include <QColor>
#include <QString>

class QFrame;
class QHBoxLayout;
class QToolButton;
class QWidget;

namespace zelmora::ui {

// A round, borderless button of the given diameter showing a 24 px Material icon, lit on hover.
QToolButton *roundIconButton(const QString &objectName, const QString &iconName, const QString &toolTip,
                             QWidget *parent, int diameter = 44, const QColor &iconColour = theme::kText);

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
