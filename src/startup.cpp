#include "startup.h"

#include "logging.h"
#include "platform/login_item.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print/temporary_files.h"
#include "services/print_service.h"
#include "services/update_service.h"
#include "ui/app_context.h"
#include "ui/screens.h"
#include "zelmora_app.h"

#include <QCoreApplication>

namespace zelmora {

bool hasAutostartArgument(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--autostart"), Qt::CaseSensitive);
}

StartupPlan planStartup(const QStringList &arguments, const SavedSignIn &saved)
{
    StartupPlan plan;
    plan.hideWindow = hasAutostartArgument(arguments);
    plan.isLoggedIn = saved.shopId.has_value();
    plan.startJobManager = saved.shopId.has_value() && saved.apiKey.has_value();
    return plan;
}

Agent::Agent(Preferences &preferences, SecretStore &secrets, LoginItem &loginItem, UrlOpener &urlOpener,
             QString baseUrl, std::chrono::milliseconds pollInterval)
    : _signInStore(preferences, secrets), _loginItem(loginItem), _urlOpener(urlOpener), _baseUrl(std::move(baseUrl)),
      _pollInterval(pollInterval)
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
        _printService = std::make_unique<PrintService>();
        print::removeLeftoverFilesInBackground();
        _jobManager = std::make_unique<JobManager>(*_apiService, *_printService, _pollInterval);
        if (_plan.startJobManager)
            _jobManager->start();
        // Runs on its own; whatever it finds or fails at never reaches start-up.
        _updateCheck.emplace(UpdateService::checkForUpdates(_network, _urlOpener, _baseUrl));

        // The console is created hidden and shown only now, so a login-item start never flashes it.
        _window = std::make_unique<ZelmoraApp>(_plan.isLoggedIn,
                                               ui::AppContext{*_jobManager, _signInStore, _urlOpener, _loginItem},
                                               ScreenFactories{ui::makeLoginScreen, ui::makeDashboard});
        if (!_plan.hideWindow)
            _window->showWindow();
        _window->initSystemTray();
        _started = true;
    } catch (const std::exception &error) {
        qCCritical(lcStartup).noquote() << "Start-up failed: " + QString::fromUtf8(error.what());
    }
}

} // namespace zelmora
