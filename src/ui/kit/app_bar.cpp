/*
 * Builds the top bar of a pushed screen and the round icon buttons such a bar uses. backAppBar
 * fills a frame's row with a back button and the title and returns both pointers, so the caller
 * can go on adding to the row. The widgets belong to their Qt parents, not to the returned struct.
 */
#include "ui/kit/app_bar.h"

#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace zelmora::ui {

QToolButton *roundIconButton(const QString &objectName, const QString &iconName, const QString &toolTip,
                             QWidget *parent, int diameter, const QColor &iconColour)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(theme::materialIcon(iconName, iconColour, 24));
    button->setIconSize(QSize(24, 24));
    button->setToolTip(toolTip);
    button->setFixedSize(diameter, diameter);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    // Half the fixed size as radius makes the hover fill a circle: 44 px gives 22 px.
    button->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: %1px; }"
                                         " QToolButton:hover { background: rgba(255, 255, 255, 20); }"
                                         " QToolButton:disabled { background: transparent; }")
                              .arg(diameter / 2));
    return button;
}

AppBar backAppBar(QWidget *screen, const QString &title, QWidget *parent)
{
    AppBar bar;
    bar.frame = new QFrame(parent);
    bar.frame->setObjectName(QStringLiteral("appBar"));
    bar.frame->setFixedHeight(60);
    bar.frame->setStyleSheet(QStringLiteral("#appBar { background: %1; }").arg(theme::kWindow.name()));
    bar.row = new QHBoxLayout(bar.frame);
    bar.row->setContentsMargins(8, 0, 16, 0);
    bar.row->setSpacing(8);
    QToolButton *back =
        roundIconButton(QStringLiteral("backButton"), QStringLiteral("arrow_back"), QStringLiteral("Back"), bar.frame);
    // The stack is looked up at the click, so the bar can be built before its screen is pushed.
    // With the screen as context object, Qt drops the connection when the screen is destroyed.
    QObject::connect(back, &QToolButton::clicked, screen, [screen] {
        if (ScreenStack *stack = ScreenStack::of(screen))
            stack->back();
    });
    bar.row->addWidget(back);
    bar.row->addWidget(theme::textLabel(title, theme::uiFont(20, true), theme::kText, bar.frame));
    bar.row->addStretch(1);
    return bar;
}

} // namespace zelmora::ui
