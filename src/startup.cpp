#include "startup.h"

#include "logging.h"
#include "platform/login_item.h"
#include "platform/notifier.h"
#include "platform/single_instance.h"
#include "platform/system_power.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print/temporary_files.h"
#include "services/print_service.h"
#include "services/shop_notices.h"
#include "services/update_service.h"
#include "ui/app_context.h"
#include "ui/screens.h"
#include "zelmora_app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <iostream>
#include <utility>

namespace zelmora {

namespace {

// The operator decides whether a download page away from the service's own site opens. The box does not block the
// window or the polling while it waits.
QCoro::Task<bool> askToOpenDownloadPage(QUrl page)
{
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("Zelmora Agent"),
                                QStringLiteral("A newer version of Zelmora Agent is available. Its download page is on "
                                               "%1, not on the service's own site.\n\nOpen %2 in the browser?")
                                    .arg(page.host(), page.toString()),
                                QMessageBox::Yes | QMessageBox::No);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    const int answer = co_await qCoro(box, &QMessageBox::finished);
    co_return answer == QMessageBox::Yes;
}

} // namespace

bool hasAutostartArgument(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--autostart"), Qt::CaseSensitive);
}

bool hasQuitArgument(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--quit"), Qt::CaseSensitive);
}

QStringList commandLineArguments(int argc, const char *const *argv)
{
    QStringList arguments;
    // Decoded as Qt decodes them; the one argument the agent honours is plain ASCII on every platform.
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

StartupPlan planStartup(const QStringList &arguments, const SavedSignIn &saved)
{
    StartupPlan plan;
    plan.hideWindow = hasAutostartArgument(arguments);
    plan.isLoggedIn = saved.shopId.has_value();
    plan.startJobManager = saved.shopId.has_value() && saved.apiKey.has_value();
    return plan;
}

void followSystemPower(JobManager &jobs, SystemPower &power)
{
    const auto follow = [&jobs, &power] { power.setKeepAwake(jobs.isRunning()); };
    // Every start and stop announces a change; the other announcements find the state unchanged.
    QObject::connect(&jobs, &JobManager::changed, &power, follow);
    QObject::connect(&power, &SystemPower::wokeUp, &jobs, &JobManager::pollNow);
    // A night asleep moves the day without any timer noticing.
    QObject::connect(&power, &SystemPower::wokeUp, &jobs.localDay(), &LocalDay::lookAgain);
    QObject::connect(&power, &SystemPower::networkReturned, &jobs, &JobManager::pollNow);
    follow();
}

Agent::Agent(Preferences &preferences, SecretStore &secrets, LoginItem &loginItem, UrlOpener &urlOpener,
             QString baseUrl, std::chrono::milliseconds pollInterval, TrayFactory makeTray, PowerFactory makePower)
    : _signInStore(preferences, secrets), _loginItem(loginItem), _urlOpener(urlOpener), _baseUrl(std::move(baseUrl)),
      _pollInterval(pollInterval), _makeTray(std::move(makeTray)), _makePower(std::move(makePower))
{}

Agent::~Agent() = default;

QMainWindow *Agent::window() const
{
    return _window.get();
}

void Agent::showWindow()
{
    if (_window)
        _window->showWindow();
}

QCoro::Task<void> Agent::finishForQuit()
{
    if (_jobManager) {
        // A copy once begun is finished: cut off, the spooler would drop it and the next start send it whole again.
        _jobManager->stopBetweenCopies();
        // A poll that found a job goes on to print and report it, the stop notwithstanding; once stopped, no other
        // poll follows it.
        if (_jobManager->isPolling())
            co_await qCoro(_jobManager.get(), &JobManager::pollEnded);
    }
    if (_window)
        _window->removeTrayIcon();
}

void answerQuitRequests(SingleInstance &instance, Agent &agent, std::function<void(int status)> exitProcess)
{
    QObject::connect(&instance, &SingleInstance::quitRequested, &instance,
                     [&instance, &agent, exitProcess = std::move(exitProcess), quitting = false]() mutable {
                         if (std::exchange(quitting, true))
                             return;
                         qCInfo(lcStartup) << "Asked to quit: polling stops, and the copy in hand is finished first";
                         // Whoever asked waits on while the print in hand still moves, by the mark the printer
                         // timeout counts from; a print stuck in a driver stops the word, and the asker gives up.
                         auto *busy = new QTimer(&instance);
                         QObject::connect(busy, &QTimer::timeout, &instance, [&instance, &agent] {
                             if (agent.jobManager() && agent.jobManager()->printService().printMoving(kPrinterTimeout))
                                 instance.tellQuitWaitersBusy();
                         });
                         busy->start(kQuitBusyInterval);
                         [](Agent &finishing, std::function<void(int)> exit) -> QCoro::Task<void> {
                             co_await finishing.finishForQuit();
                             exit(0);
                         }(agent, exitProcess);
                     });
}

void holdUntilLockTaken(SingleInstance &instance, Agent &agent)
{
    const QString reason = instance.lockProblem();
    qCCritical(lcStartup).noquote() << "No other agent answers, but the single-instance lock cannot be taken (" +
                                           reason + "): the agent starts with printing paused until it can";
    agent.holdJobsUntil(reason, [&instance] {
        if (instance.claimPrimary() != SingleInstance::Claim::Primary)
            return false;
        qCInfo(lcStartup) << "The single-instance lock is taken: later starts hand over to this agent";
        if (!instance.listenError().isEmpty())
            qCCritical(lcStartup).noquote()
                << "Later starts cannot reach this agent (no window shown, no quit request taken): "
                << instance.listenError();
        return true;
    });
}

QString Agent::defaultBaseUrl()
{
    return ApiService::defaultBaseUrl();
}

QCoro::Task<void> Agent::start(QStringList arguments)
{
    try {
        const SavedSignIn saved = co_await _signInStore.restore();
        _plan = planStartup(arguments, saved);

        _loginItem.describe(QCoreApplication::applicationFilePath(), {QStringLiteral("--autostart")});

        _apiService = std::make_unique<ApiService>(_network, saved.apiKey, saved.shopId, saved.shopName, _baseUrl);
        _printService =
            _makeBackend ? std::make_unique<PrintService>(_makeBackend()) : std::make_unique<PrintService>();
        _printService->setShopPrinters(_signInStore.printers());
        print::removeLeftoverFilesInBackground();
        _store = std::make_unique<JobStore>(JobStore::defaultPath());
        // An older agent's journal holds the jobs of the shop signed in then, which is the one signed in now.
        const JobStore::Opened opened = co_await _store->open(saved.shopId.value_or(QString()));
        if (!opened.failure.ok())
            qCCritical(lcStartup).noquote() << "The job store could not be opened: " + opened.failure.reason + " (" +
                                                   opened.failure.detail + "); printing is paused until it can";
        if (!opened.setAsideAs.isEmpty())
            qCCritical(lcStartup).noquote()
                << "The job store could not be read (" + opened.error + "); it was set aside as " + opened.setAsideAs;
        if (opened.recovered > 0)
            qCInfo(lcStartup).noquote()
                << QStringLiteral("Read %1 jobs back from the job store that was set aside").arg(opened.recovered);
        if (opened.imported > 0)
            qCInfo(lcStartup).noquote()
                << QStringLiteral("Took over %1 jobs from the job journal of an earlier agent").arg(opened.imported);
        _jobManager = std::make_unique<JobManager>(*_apiService, *_printService, _pollInterval);
        _jobManager->setJobStore(*_store);
        // The shop's own rates and UPI id, as it last pushed them: the settings show them and jobs are priced at them.
        co_await _jobManager->loadShopPricing();
        if (_holdRetry)
            _jobManager->holdUntil(_holdReason, _holdRetry);
        _power = _makePower ? _makePower() : makePlatformSystemPower();
        followSystemPower(*_jobManager, *_power);
        if (_plan.startJobManager)
            _jobManager->start();
        // Runs on its own; whatever it finds or fails at never reaches start-up.
        _updateCheck.emplace(UpdateService::checkForUpdates(_network, _urlOpener, _baseUrl, std::chrono::seconds(30),
                                                            askToOpenDownloadPage));

        // The console is created hidden and shown only now, so a login-item start never flashes it.
        std::unique_ptr<SystemTray> tray = _makeTray ? _makeTray() : std::make_unique<QtSystemTray>();
        _window = std::make_unique<ZelmoraApp>(
            _plan.isLoggedIn, ui::AppContext{*_jobManager, _signInStore, _urlOpener, _loginItem},
            ScreenFactories{ui::makeLoginScreen, ui::makeDashboard}, std::move(tray));
        if (!_plan.hideWindow)
            _window->showWindow();
        _window->initSystemTray();
        // Nothing has waited since the job manager started, so no job has ended unheard.
        _notifier = std::make_unique<TrayNotifier>(_window->tray());
        _notices = std::make_unique<ShopNotices>(*_jobManager, *_notifier);
        if (!opened.setAsideAs.isEmpty())
            _notifier->notify(QString::fromLatin1(ShopNotices::kTitle),
                              QStringLiteral("The record of jobs was damaged and has been set aside. For the next 14 "
                                             "days each new job is first looked for in the printers' queues, so that "
                                             "none prints twice."));
        _started = true;
    } catch (const std::exception &error) {
        _failure = QString::fromUtf8(error.what());
    } catch (...) {
        // Anything else would escape a task nobody waits for and vanish with it.
    }
    if (!_started) {
        if (_failure.isEmpty())
            _failure = QStringLiteral("unknown error");
        qCCritical(lcStartup).noquote() << "Start-up failed: " + _failure;
        // Polling may already have begun; nothing may go on printing behind the error, and a job in hand is
        // finished before the process ends.
        co_await finishForQuit();
    }
}

bool hasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal") &&
           QGuiApplication::primaryScreen() != nullptr;
}

void endFailedStartup(const QString &error, bool showMessageBox, const std::function<void(int status)> &exitProcess)
{
    const QString text = QStringLiteral("Zelmora Agent could not start: ") + error;
    // Straight to standard error: a release build's log prints nothing, and this line must reach a terminal.
    std::cerr << text.toStdString() << std::endl;
    if (showMessageBox)
        QMessageBox::critical(nullptr, QStringLiteral("Zelmora Agent"), text);
    exitProcess(kStartupFailedStatus);
}

} // namespace zelmora
