#pragma once

#include "platform/system_tray.h"
#include "ui/app_context.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QCloseEvent;

namespace zelmora {

namespace ui {
class ScreenStack;
}

// Creates one of the console's top-level screens.
using ScreenFactory = std::function<QWidget *(ui::AppContext &)>;

struct ScreenFactories
{
    ScreenFactory loginScreen;
    ScreenFactory dashboard;
};

// The application root and main window: title, dark look, English (United States), the first screen and the tray.
//
// Closing the window (left open by the design): with the tray up it only hides the window, which the tray brings
// back, and says so once in a tray message; without a tray nothing could bring it back, so closing ends the agent
// through the same path as the tray's "Exit".
class ZelmoraApp : public QMainWindow
{
    Q_OBJECT

public:
    using ExitFunction = std::function<void(int status)>;

    static constexpr const char *kTitle = "Zelmora Agent";
    static constexpr const char *kTrayTitle = "Zelmora";
    static constexpr const char *kIconPath = "assets/app_icon.ico"; // beside the executable

    // Created hidden; the first screen is the dashboard when `isLoggedIn`, else the login screen.
    ZelmoraApp(bool isLoggedIn, ui::AppContext context, ScreenFactories screens,
               std::unique_ptr<SystemTray> tray = std::make_unique<QtSystemTray>(),
               ExitFunction exitProcess = endProcessNow, QWidget *parent = nullptr);
    ~ZelmoraApp() override;

    // Icon, menu, menu on the icon, event handler: each step after the one before. A failing step ends the set-up
    // with "System tray init failed: " and the error on standard output; the window keeps its state.
    void initSystemTray();
    // Every set-up step went through: tray events are handled from now on.
    bool trayReady() const { return _trayReady; }

    bool isLoggedIn() const { return _isLoggedIn; }
    ui::AppContext &context() { return _context; }
    ui::ScreenStack *screens() const { return _stack; }
    SystemTray &tray() const { return *_tray; }

    // The tray's window requests.
    void showWindow();
    void hideWindow();
    // Before the process ends: the tray icon of a process that is simply ended stays drawn on Windows.
    void removeTrayIcon();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void _handleTrayEvent(const QString &eventName);
    void _endProcess(int status);

    const bool _isLoggedIn;
    ui::AppContext _context;
    ui::ScreenStack *_stack = nullptr;
    std::unique_ptr<SystemTray> _tray;
    ExitFunction _exitProcess;
    bool _trayReady = false;
    bool _toldStillRunning = false;
};

} // namespace zelmora
