#include "platform/unix/logind_system_power.h"

#include "logging.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace zelmora {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

LogindSystemPower::LogindSystemPower(QObject *parent) : SystemPower(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(_prepareForSleep(bool)));
    watchNetworkReturns();
}

LogindSystemPower::~LogindSystemPower()
{
    _release();
}

void LogindSystemPower::setKeepAwake(bool keepAwake)
{
    _wanted = keepAwake;
    if (!keepAwake)
        _release();
    else if (_inhibitor < 0 && !_asking)
        _askForInhibitor();
}

void LogindSystemPower::_askForInhibitor()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        _sayUnavailable(QStringLiteral("no system bus"));
        return;
    }
    // Block, not delay: a delay inhibitor only holds a sleep back for a few seconds. The lock lasts as long as the
    // file descriptor of the answer stays open.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Zelmora Agent") << QStringLiteral("Polling for print jobs")
         << QStringLiteral("block");
    // Asynchronous: the window must not wait on the system bus. A callback rather than a pending-call watcher: the
    // answer, and the copy of the lock's descriptor inside it, is freed as soon as the callback returns.
    _asking =
        bus.callWithCallback(call, this, SLOT(_inhibitorGiven(QDBusMessage)), SLOT(_inhibitorRefused(QDBusError)));
    if (!_asking)
        _sayUnavailable(bus.lastError().message());
}

void LogindSystemPower::_inhibitorGiven(const QDBusMessage &answer)
{
    _asking = false;
    const QVariant lock = answer.arguments().value(0);
    const int given =
        lock.canConvert<QDBusUnixFileDescriptor>() ? lock.value<QDBusUnixFileDescriptor>().fileDescriptor() : -1;
    // The lock must go with this process: a child (the browser the agent opens) must not inherit it.
    const int kept = given >= 0 ? ::fcntl(given, F_DUPFD_CLOEXEC, 0) : -1;
    if (kept < 0) {
        _sayUnavailable(QStringLiteral("no file descriptor in logind's answer"));
        return;
    }
    if (_wanted && _inhibitor < 0)
        _inhibitor = kept;
    else
        ::close(kept); // released while logind was answering
}

void LogindSystemPower::_inhibitorRefused(const QDBusError &error)
{
    _asking = false;
    _sayUnavailable(error.message());
}

void LogindSystemPower::_release()
{
    if (_inhibitor >= 0) {
        ::close(_inhibitor);
        _inhibitor = -1;
    }
}

void LogindSystemPower::_sayUnavailable(const QString &why)
{
    if (std::exchange(_saidUnavailable, true))
        return;
    qCDebug(lcPower).noquote() << "The system may sleep while the agent runs: no sleep inhibitor from logind (" + why +
                                      ")";
}

void LogindSystemPower::_prepareForSleep(bool goingToSleep)
{
    if (!goingToSleep)
        emit wokeUp();
}

} // namespace zelmora
