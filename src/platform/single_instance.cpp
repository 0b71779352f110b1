#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace zelmora {

namespace {
const QByteArray kShow = "show\n";

QString lockDirectory()
{
    // The runtime dir is per user and private on Linux; elsewhere the per-user temp dir serves.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}
} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), _name(std::move(name))
{
    // Only this OS user may connect: another user's start must not be able to raise this agent's window.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultName()
{
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = qEnvironmentVariable("USERNAME");
    const QByteArray hash = QCryptographicHash::hash(user.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("zelmora-agent-") + QString::fromLatin1(hash);
}

bool SingleInstance::tryBecomePrimary()
{
    _lock = std::make_unique<QLockFile>(lockDirectory() + '/' + _name + QStringLiteral(".lock"));
    // QLockFile recognises the lock of a crashed agent by its dead process id and takes it over.
    _lock->setStaleLockTime(0);
    if (!_lock->tryLock(0)) {
        _lock.reset();
        return false;
    }
    // A socket left by a crashed agent would block listen().
    QLocalServer::removeServer(_name);
    _server.listen(_name);
    return true;
}

bool SingleInstance::askPrimaryToShow(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kShow);
    const bool written = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return written;
}

bool SingleInstance::handOffToRunningAgent(bool showWindow)
{
    if (tryBecomePrimary())
        return false;
    if (showWindow)
        askPrimaryToShow();
    return true;
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->canReadLine() && socket->readLine() == kShow)
                emit showRequested();
        });
    }
}

} // namespace zelmora
