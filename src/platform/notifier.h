#pragma once

#include <QString>

namespace zelmora {

class SystemTray;

// Short notices for the shop owner that reach them while the window is hidden: the tray's balloon, a toast on
// Windows, a desktop notification on Linux.
class Notifier
{
public:
    virtual ~Notifier() = default;
    virtual void notify(const QString &title, const QString &text) = 0;
};

// Where there is nowhere to show a notice: callers need not check.
class NullNotifier final : public Notifier
{
public:
    void notify(const QString &title, const QString &text) override;
};

// Shows notices on the tray icon. Without a tray (none on the desktop, or its set-up failed) they go nowhere.
class TrayNotifier final : public Notifier
{
public:
    explicit TrayNotifier(SystemTray &tray);
    void notify(const QString &title, const QString &text) override;

private:
    SystemTray &_tray;
};

} // namespace zelmora
