#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

#include <algorithm>
#include <limits>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace zelmora {

namespace {
const QByteArray kShow = "show\n";
const QByteArray kQuit = "quit\n";
// From an agent asked to quit, while the print in hand still moves.
const QByteArray kBusy = "busy\n";
// A listening agent accepts at once; waiting longer only delays the answer when none listens.
constexpr int kConnectTimeoutMs = 2000;

QString lockDirectory()
{
    // The per-user application data folder (%LOCALAPPDATA% on Windows), not the home folder, where a stray file shows
    // among the user's documents.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!dir.isEmpty() && QDir().mkpath(dir))
        return dir;
    return QDir::tempPath();
}

int milliseconds(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}
} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), _name(std::move(name))
{
    // Only this OS user may connect: another user's start must not be able to raise or end this agent.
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

QString SingleInstance::lockFilePath() const
{
    return lockDirectory() + '/' + _name + QStringLiteral(".lock");
}

bool SingleInstance::tryBecomePrimary()
{
    _lock = std::make_unique<QLockFile>(lockFilePath());
    // QLockFile recognises the lock of a crashed agent by its dead process id and takes it over.
    _lock->setStaleLockTime(0);
    if (!_lock->tryLock(0)) {
        _lock.reset();
        return false;
    }
    // A socket left by a crashed agent would block listen().
    QLocalServer::removeServer(_name);
    if (_server.listen(_name))
        _listenError.clear();
    else
        _listenError = _server.errorString();
    return true;
}

bool SingleInstance::askPrimaryToShow(int timeoutMs)
{
#ifdef Q_OS_WIN
    // Windows lets only the process the user just started bring a window to the front, and the running agent is not
    // that process: this one lends it the right before handing over, or the window would only flash in the taskbar.
    qint64 pid = 0;
    QString host;
    QString application;
    const bool known = QLockFile(lockFilePath()).getLockInfo(&pid, &host, &application) && pid > 0;
    ::AllowSetForegroundWindow(known ? DWORD(pid) : ASFW_ANY);
#endif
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

SingleInstance::QuitOutcome SingleInstance::askRunningAgentToQuit(std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(std::min(kConnectTimeoutMs, milliseconds(deadline)))) {
        // Nobody listens: either no agent runs, or one runs that could not listen and so cannot be asked.
        return anotherAgentHoldsTheLock() ? QuitOutcome::StillRunning : QuitOutcome::NotRunning;
    }
    socket.write(kQuit);
    socket.waitForBytesWritten(milliseconds(deadline));
    // The agent keeps the connection open until its process ends; the system closes it then, however it ends. While
    // it finishes a long print, it says so now and then, and each word gives it the whole time again.
    QDeadlineTimer patience = deadline;
    while (socket.state() != QLocalSocket::UnconnectedState) {
        if (patience.hasExpired())
            return QuitOutcome::StillRunning;
        socket.waitForReadyRead(std::min(kConnectTimeoutMs, milliseconds(patience)));
        if (socket.readAll().contains(kBusy))
            patience = QDeadlineTimer(timeout);
    }
    return QuitOutcome::Ended;
}

void SingleInstance::tellQuitWaitersBusy()
{
    for (const QPointer<QLocalSocket> &socket : _quitWaiters)
        if (socket && socket->state() == QLocalSocket::ConnectedState) {
            socket->write(kBusy);
            socket->flush();
        }
}

bool SingleInstance::anotherAgentHoldsTheLock() const
{
    QLockFile lock(lockFilePath());
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        lock.unlock();
        return false;
    }
    return lock.error() == QLockFile::LockFailedError;
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const auto readRequests = [this, socket] {
            while (socket->canReadLine()) {
                const QByteArray request = socket->readLine();
                if (request == kShow)
                    emit showRequested();
                else if (request == kQuit) {
                    // The connection stays open: its end tells the asking process that this one has ended.
                    _quitWaiters << QPointer<QLocalSocket>(socket);
                    emit quitRequested();
                }
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, readRequests);
        if (socket->bytesAvailable() > 0)
            readRequests();
    }
}

} // namespace zelmora
