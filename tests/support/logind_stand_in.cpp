/*
 * Starts a dbus-daemon from a configuration written to a temporary folder, points the process at
 * it and registers this object there under logind's name and path. A client's Inhibit call gets
 * the write end of a new pipe while the read end stays in the list, and polling the read ends
 * later tells which locks are still held. The constructor only brings up the bus: check isValid()
 * first, then call appear() before clients expect an answer.
 */
#include "support/logind_stand_in.h"

#include <QDBusMessage>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
} // namespace

LogindStandIn::LogindStandIn() : _connectionName(QStringLiteral("logind-stand-in"))
{
    QFile config(_dir.filePath("system.conf"));
    if (!_dir.isValid() || !config.open(QIODevice::WriteOnly)) {
        _error = QStringLiteral("no directory for the bus");
        return;
    }
    config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)")
                     .arg(_dir.filePath("bus"))
                     .toUtf8());
    config.close();
    _daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                  QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    QByteArray address;
    // The address can arrive in pieces, so reading goes on to the line end. The wait also fails
    // after 10 s without output or when the daemon exits, which ends the loop.
    while (!address.contains('\n') && _daemon.waitForReadyRead(10000))
        address += _daemon.readAllStandardOutput();
    address = address.trimmed();
    if (address.isEmpty()) {
        _error =
            QStringLiteral("dbus-daemon gave no address: ") + QString::fromLocal8Bit(_daemon.readAllStandardError());
        return;
    }
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    const QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(address), _connectionName);
    if (!bus.isConnected())
        _error = QStringLiteral("cannot reach the private bus: ") + bus.lastError().message();
    else if (!bus.connectionCapabilities().testFlag(QDBusConnection::UnixFileDescriptorPassing))
        _error = QStringLiteral("the private bus passes no file descriptors");
}

LogindStandIn::~LogindStandIn()
{
    QDBusConnection::disconnectFromBus(_connectionName);
    for (const Inhibitor &inhibitor : std::as_const(_inhibitors))
        ::close(inhibitor.readEnd);
    _daemon.kill();
    _daemon.waitForFinished();
}

bool LogindStandIn::appear()
{
    QDBusConnection bus(_connectionName);
    // The object goes first: a client that sees the name appear may call at once.
    return bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots) && bus.registerService(kService);
}

void LogindStandIn::disappear()
{
    QDBusConnection bus(_connectionName);
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
}

int LogindStandIn::held() const
{
    int count = 0;
    for (const Inhibitor &inhibitor : _inhibitors) {
        // Asks without waiting. With three locks handed out and one closed everywhere, that one
        // reports POLLHUP and the count is 2.
        pollfd end{inhibitor.readEnd, POLLIN, 0};
        // The read end of a pipe hangs up once no write end is open anywhere.
        if (::poll(&end, 1, 0) == 0 || !(end.revents & POLLHUP))
            ++count;
    }
    return count;
}

void LogindStandIn::prepareForSleep(bool goingToSleep)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.login1.Manager"), "PrepareForSleep");
    signal << goingToSleep;
    QDBusConnection(_connectionName).send(signal);
}

QDBusUnixFileDescriptor LogindStandIn::Inhibit(const QString &what, const QString &who, const QString &why,
                                               const QString &mode)
{
    int ends[2];
    // Close-on-exec keeps programs started later from inheriting an end, which would make a
    // released lock look held.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    _inhibitors.append({what, who, why, mode, ends[0]});
    // The answer carries its own copy; ours goes at once, so only the caller's copies keep the lock.
    const QDBusUnixFileDescriptor lock(ends[1]);
    ::close(ends[1]);
    return lock;
}
