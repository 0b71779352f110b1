#include "startup.h"

#include "logging.h"
#include "platform/login_item.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/update_service.h"

#include <QCoreApplication>
#include <QMainWindow>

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
{
}

Agent::~Agent() = default;

void Agent::showWindow()
{
    if (!_window)
        return;
    _window->show();
    _window->raise();
    _window->activateWindow();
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

        // The window exists, hidden, before anything is shown, so a login-item start never flashes it.
        _window = std::make_unique<QMainWindow>();
        _window->setWindowTitle(QStringLiteral("Zelmora Agent"));
        _window->resize(960, 680);
        _window->hide();

        _apiService = std::make_unique<ApiService>(_network, saved.apiKey, saved.shopId, saved.shopName, _baseUrl);
        _printService = std::make_unique<PrintService>();
        _jobManager = std::make_unique<JobManager>(*_apiService, *_printService, _pollInterval);
        if (_plan.startJobManager)
            _jobManager->start();
        // Runs on its own; whatever it finds or fails at never reaches start-up.
        _updateCheck.emplace(UpdateService::checkForUpdates(_network, _urlOpener, _baseUrl));

        if (!_plan.hideWindow)
            _window->show();
        _started = true;
    } catch (const std::exception &error) {
        qCCritical(lcStartup).noquote() << "Start-up failed: " + QString::fromUtf8(error.what());
    }
}

} // namespace zelmora
