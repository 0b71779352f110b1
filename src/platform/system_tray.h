#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace zelmora {

// One entry of the tray's context menu: a label item, or a separator (which has no label and no action).
struct TrayMenuEntry
{
    bool separator = false;
    QString label;
    bool enabled = true;
    std::function<void()> action;
};

struct TrayIconSettings
{
    // The tray facilities we use have no title of their own; the value is kept as the icon's identity.
    QString title;
    QString iconPath;
    std::optional<QString> tooltip;
};

// The system-tray facility. Each set-up step answers with the error's text when it fails, none when it went through.
// Pointer events on the icon reach the handler as names: "click", "right-click", "double-click", "middle-click".
class SystemTray
{
public:
    using EventHandler = std::function<void(const QString &eventName)>;

    virtual ~SystemTray() = default;
    // `success` is the facility's own flag (false, e.g., when the icon file cannot be read), distinct from an error.
    virtual std::optional<QString> initialise(const TrayIconSettings &settings, bool &success) = 0;
    virtual std::optional<QString> buildMenu(const QList<TrayMenuEntry> &entries) = 0;
    virtual std::optional<QString> attachMenu() = 0;
    virtual std::optional<QString> setEventHandler(EventHandler handler) = 0;
    virtual void popUpMenu() = 0;
    virtual void showMessage(const QString &title, const QString &text) = 0;
    // Takes the icon out of the tray. Due before the process ends at once: Windows leaves the icon of a process
    // that did not remove it in the tray until the pointer passes over it.
    virtual void removeIcon() {}
};

// QSystemTrayIcon. Where the desktop has no tray at all, initialisation fails with "no system tray available".
class QtSystemTray : public SystemTray
{
public:
    QtSystemTray();
    ~QtSystemTray() override;

    std::optional<QString> initialise(const TrayIconSettings &settings, bool &success) override;
    std::optional<QString> buildMenu(const QList<TrayMenuEntry> &entries) override;
    std::optional<QString> attachMenu() override;
    std::optional<QString> setEventHandler(EventHandler handler) override;
    void popUpMenu() override;
    void showMessage(const QString &title, const QString &text) override;
    void removeIcon() override;

private:
    std::unique_ptr<QMenu> _menu; // outlives the icon it is attached to
    std::unique_ptr<QSystemTrayIcon> _icon;
    EventHandler _handler;
};

// Ends the process at once with `status`: no event loop, no destructors, nothing saved or stopped. A tray icon must be
// removed first (SystemTray::removeIcon).
[[noreturn]] void endProcessNow(int status);

} // namespace zelmora
