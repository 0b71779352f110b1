/*
 * Puts an icon in the system tray through Qt, gives it a menu and passes pointer events on it to
 * one handler as names. initialise must come first, since attachMenu and setEventHandler return an
 * error without an icon; attachMenu also needs the menu from buildMenu. popUpMenu, showMessage and
 * removeIcon do nothing when what they need is absent.
 */
#include "platform/system_tray.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace zelmora {

namespace {

QString eventName(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        return QStringLiteral("click");
    case QSystemTrayIcon::Context:
        return QStringLiteral("right-click");
    case QSystemTrayIcon::DoubleClick:
        return QStringLiteral("double-click");
    case QSystemTrayIcon::MiddleClick:
        return QStringLiteral("middle-click");
    case QSystemTrayIcon::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

} // namespace

QtSystemTray::QtSystemTray() = default;
// Defined here because the header only forward-declares QMenu and QSystemTrayIcon, and unique_ptr
// needs the complete types to delete them.
QtSystemTray::~QtSystemTray() = default;

std::optional<QString> QtSystemTray::initialise(const TrayIconSettings &settings, bool &success)
{
    // On this return `success` keeps whatever value the caller gave it.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return QStringLiteral("no system tray available");
    const QIcon icon(settings.iconPath);
    _icon = std::make_unique<QSystemTrayIcon>(icon);
    _icon->setObjectName(settings.title);
    if (settings.tooltip)
        _icon->setToolTip(*settings.tooltip);
    _icon->show();
    success = !icon.isNull() && _icon->isVisible();
    return std::nullopt;
}

std::optional<QString> QtSystemTray::buildMenu(const QList<TrayMenuEntry> &entries)
{
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuEntry &entry : entries) {
        if (entry.separator) {
            menu->addSeparator();
            continue;
        }
        QAction *item = menu->addAction(entry.label);
        item->setEnabled(entry.enabled);
        // The action is copied into the lambda, so `entries` need not outlive this call. An entry
        // with an empty action does nothing when chosen.
        QObject::connect(item, &QAction::triggered, item, [action = entry.action] {
            if (action)
                action();
        });
    }
    // Replacing the menu destroys the previous one, so attachMenu has to run again for the icon to
    // get the new one.
    _menu = std::move(menu);
    return std::nullopt;
}

std::optional<QString> QtSystemTray::attachMenu()
{
    if (!_icon)
        return QStringLiteral("no tray icon");
    if (!_menu)
        return QStringLiteral("no menu");
    // Attached to the icon as well: desktops that draw the menu themselves (StatusNotifier hosts) need it there.
    _icon->setContextMenu(_menu.get());
    return std::nullopt;
}

std::optional<QString> QtSystemTray::setEventHandler(EventHandler handler)
{
    if (!_icon)
        return QStringLiteral("no tray icon");
    _handler = std::move(handler);
    QObject::connect(_icon.get(), &QSystemTrayIcon::activated, _icon.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // _handler is read at each event; a middle click, for example, calls it
                         // with "middle-click".
                         if (_handler)
                             _handler(eventName(reason));
                     });
    return std::nullopt;
}

void QtSystemTray::popUpMenu()
{
    // Some platforms already open an attached menu on a right click; opening it twice would only move it.
    if (_menu && !_menu->isVisible())
        _menu->popup(QCursor::pos());
}

void QtSystemTray::showMessage(const QString &title, const QString &text)
{
    // The 5000 is in milliseconds.
    if (_icon && QSystemTrayIcon::supportsMessages())
        _icon->showMessage(title, text, QSystemTrayIcon::Information, 5000);
}

void QtSystemTray::removeIcon()
{
    // Hiding keeps the icon object, with its menu and event connection.
    if (_icon)
        _icon->hide();
}

} // namespace zelmora
