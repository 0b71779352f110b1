/*
 * Chooses the power management implementation for the platform at build time and turns Qt's
 * reachability changes into networkReturned(). The watch remembers the last reported state and
 * signals on a rise between two known states.
 */
#include "platform/system_power.h"

#include "logging.h"

#include <QNetworkInformation>

#if defined(Q_OS_WIN)
#include "platform/windows/execution_state_system_power.h"
#elif defined(Q_OS_LINUX)
#include "platform/unix/logind_system_power.h"
#endif

namespace zelmora {

SystemPower::SystemPower(QObject *parent) : QObject(parent) {}

namespace {

// A rise to some network from none; the backend's first report after loading is no return.
bool isReturn(QNetworkInformation::Reachability before, QNetworkInformation::Reachability now)
{
    using R = QNetworkInformation::Reachability;
    // Relies on the enum's ascending order from Disconnected to Online. Disconnected to Online
    // counts, and so does Local to Online; Online to Site does not.
    return before != R::Unknown && now != R::Unknown && now > before;
}

} // namespace

void SystemPower::watchNetworkReturns()
{
    // The backend is shared by the whole process, so it is loaded only when no instance exists
    // yet.
    if (!QNetworkInformation::instance() &&
        !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        qCDebug(lcPower) << "No network reachability backend: a returning network is noticed at the next poll";
        return;
    }
    QNetworkInformation *information = QNetworkInformation::instance();
    // Shared so that the handler can update it between calls; it lives as long as the connection.
    auto last = std::make_shared<QNetworkInformation::Reachability>(information->reachability());
    connect(information, &QNetworkInformation::reachabilityChanged, this,
            [this, last](QNetworkInformation::Reachability now) {
                // Compared before the state is overwritten. Unknown is remembered too, so
                // Disconnected, Unknown, Online in turn signals nothing.
                const bool returned = isReturn(*last, now);
                *last = now;
                if (returned)
                    emit networkReturned();
            });
}

NullSystemPower::NullSystemPower(QObject *parent) : SystemPower(parent) {}

void NullSystemPower::setKeepAwake(bool) {}

std::unique_ptr<SystemPower> makePlatformSystemPower()
{
#if defined(Q_OS_WIN)
    return std::make_unique<ExecutionStateSystemPower>();
#elif defined(Q_OS_LINUX)
    return std::make_unique<LogindSystemPower>();
#else
    // No logind to ask (macOS, the BSDs without elogind).
    return std::make_unique<NullSystemPower>();
#endif
}

} // namespace zelmora
