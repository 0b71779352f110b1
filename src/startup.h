#pragma once

#include "platform/system_tray.h"
#include "services/sign_in_store.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QMainWindow;

namespace zelmora {

class ApiService;
class JobStore;
class PrinterBackend;
class JobManager;
class LoginItem;
class Notifier;
class Preferences;
class PrintService;
class SecretStore;
class ShopNotices;
class SingleInstance;
class SystemPower;
class UrlOpener;
class ZelmoraApp;

// Only an argument that equals "--autostart" exactly counts, wherever it stands.
bool hasAutostartArgument(const QStringList &arguments);
// "--quit", counted as "--autostart" is: asks this user's running agent to quit, waits for it to end and never starts
// an agent. The exit status tells how it went (SingleInstance::QuitOutcome). Installers use it before they replace
// or remove the agent's files.
bool hasQuitArgument(const QStringList &arguments);
// How long "--quit" waits for the agent past its last word that the print in hand still moves: enough for the copy in
// hand to finish and the job to be reported.
constexpr std::chrono::seconds kQuitTimeout{60};
// How often an agent asked to quit tells the asker that the print in hand still moves.
constexpr std::chrono::seconds kQuitBusyInterval{10};

// The arguments exactly as the process was given them, program path excluded. To be read before QApplication exists:
// it takes its own options out together with their values, so "-style --autostart" would lose "--autostart".
QStringList commandLineArguments(int argc, const char *const *argv);

// The exit status of a process whose start-up could not finish.
constexpr int kStartupFailedStatus = 1;

// A start-up that could not finish leaves neither window nor tray: nobody could see the agent or end it. The error
// goes to standard error and, where there is a display to show it on, into a message box; then `exitProcess` ends the
// process with kStartupFailedStatus.
void endFailedStartup(const QString &error, bool showMessageBox, const std::function<void(int status)> &exitProcess);
// Whether the window toolkit puts windows where someone can see them (not the offscreen or minimal platform).
bool hasDisplay();

struct StartupPlan
{
    bool hideWindow = false;      // started by the login item
    bool isLoggedIn = false;      // a shop id was saved: the console opens on the dashboard
    bool startJobManager = false; // shop id and api key were both saved: polling starts at once
};

StartupPlan planStartup(const QStringList &arguments, const SavedSignIn &saved);

// Keeps the system awake exactly while `jobs` runs, and has it poll at once when the system wakes or the network
// comes back; on a wake the local day is looked at again too.
void followSystemPower(JobManager &jobs, SystemPower &power);

// The process's long-lived parts, built once by start-up and kept until the process ends.
class Agent
{
public:
    // The tray of the desktop unless told otherwise.
    using TrayFactory = std::function<std::unique_ptr<SystemTray>()>;
    // The system's power management unless told otherwise.
    using PowerFactory = std::function<std::unique_ptr<SystemPower>()>;

    Agent(Preferences &preferences, SecretStore &secrets, LoginItem &loginItem, UrlOpener &urlOpener,
          QString baseUrl = defaultBaseUrl(), std::chrono::milliseconds pollInterval = std::chrono::seconds(5),
          TrayFactory makeTray = {}, PowerFactory makePower = {});
    ~Agent();

    // Printing is held from the moment the job manager is made until `retry` returns true (asked at each poll), and
    // `reason` is what the shop is told: something outside the job store keeps jobs from being recorded safely.
    // Given before start().
    void holdJobsUntil(QString reason, std::function<bool()> retry)
    {
        _holdReason = std::move(reason);
        _holdRetry = std::move(retry);
    }
    // The printer system jobs go to; the platform's own unless told otherwise before start().
    void setPrinterBackendFactory(std::function<std::unique_ptr<PrinterBackend>()> make)
    {
        _makeBackend = std::move(make);
    }

    // Start-up after the window toolkit exists: restore the sign-in, describe the login item, build the services and
    // the console (hidden under "--autostart"), then set up the tray. `arguments` excludes the program path. Never
    // throws: a failure leaves started() false and its text in failure().
    QCoro::Task<void> start(QStringList arguments);

    ApiService *apiService() const { return _apiService.get(); }
    // The agent's observable state, which every screen reads.
    JobManager *jobManager() const { return _jobManager.get(); }
    // The start-up update check, which runs on its own; done once it has ended.
    bool updateCheckDone() const { return !_updateCheck || _updateCheck->isReady(); }
    // Brings the window back, e.g. when a second start of the agent asks for it.
    void showWindow();
    // Gets ready for the process to end when asked to quit: polling stops, the job in hand (download, print and
    // report) finishes, and the tray icon goes. Whatever start-up had not built yet is skipped.
    QCoro::Task<void> finishForQuit();
    QMainWindow *window() const;
    ZelmoraApp *app() const { return _window.get(); }
    SignInStore &signInStore() { return _signInStore; }
    const StartupPlan &plan() const { return _plan; }
    bool started() const { return _started; }
    // Why start-up could not finish; empty unless it failed.
    const QString &failure() const { return _failure; }

private:
    static QString defaultBaseUrl();

    SignInStore _signInStore;
    LoginItem &_loginItem;
    UrlOpener &_urlOpener;
    QString _baseUrl;
    std::chrono::milliseconds _pollInterval;
    TrayFactory _makeTray;
    PowerFactory _makePower;
    std::function<std::unique_ptr<PrinterBackend>()> _makeBackend;
    QNetworkAccessManager _network;
    StartupPlan _plan;
    std::unique_ptr<ApiService> _apiService;
    std::unique_ptr<PrintService> _printService;
    std::unique_ptr<JobStore> _store;
    std::unique_ptr<JobManager> _jobManager;
    std::unique_ptr<SystemPower> _power;
    // After the services: its screens hold on to them, so it goes first.
    std::unique_ptr<ZelmoraApp> _window;
    // Through the window's tray, so they go before it.
    std::unique_ptr<Notifier> _notifier;
    std::unique_ptr<ShopNotices> _notices;
    std::optional<QCoro::Task<void>> _updateCheck;
    QString _holdReason;
    std::function<bool()> _holdRetry;
    bool _started = false;
    QString _failure;
};

// A start that could not have the single-instance lock, with no agent answering on the channel
// (SingleInstance::Claim::LockUnavailable): `agent` runs, but prints nothing until the lock is taken, or it might print
// beside another agent; once it holds the lock it listens for later starts as a first agent does. Before start().
void holdUntilLockTaken(SingleInstance &instance, Agent &agent);

// Lets later starts ask `agent` to quit ("--quit"): it finishes for quitting, then `exitProcess(0)` ends the process.
// Repeated requests while it finishes change nothing.
void answerQuitRequests(SingleInstance &instance, Agent &agent, std::function<void(int status)> exitProcess);

} // namespace zelmora
