#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>
#include <limits>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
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
    // among the user's documents. Always there, even when it cannot be made: a start that put its lock elsewhere
    // (the temporary folder) would not see the lock of an agent that had its folder, and both would print.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dir.isEmpty())
        return QDir::tempPath();
    QDir().mkpath(dir);
    return dir;
}

// Whether process `pid` of this machine still runs (a process of another user counts).
bool processRuns(qint64 pid)
{
#ifdef Q_OS_WIN
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
#else
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#endif
}

// The system's words for why nothing can be written where the lock file goes; empty when a write there works.
QString whyNotWritable(const QString &lockPath)
{
    QFile probe(lockPath + QStringLiteral(".probe"));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return probe.errorString();
    // A full disk may still make an empty file and refuse only its first bytes.
    const bool written = probe.write(QByteArray(512, '\n')) == 512 && probe.flush();
    const QString error = probe.errorString();
    probe.close();
    probe.remove();
    return written ? QString() : error;
}

// After a failed tryLock: empty when a live process holds the lock (another agent), else why it could not be had.
QString lockProblemOf(const QLockFile &lock, const QString &path)
{
    const QString folder = QStringLiteral("the agent's data folder cannot be written: ");
    if (lock.error() != QLockFile::LockFailedError) {
        // No lock file could be made at all: a full disk, no access, a folder that cannot be made.
        const QString words = whyNotWritable(path);
        return folder + (words.isEmpty() ? QStringLiteral("its lock file could not be made") : words);
    }
    qint64 holder = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&holder, &host, &application) || holder <= 0)
        return QStringLiteral("the agent's lock file cannot be read: ") + QDir::toNativeSeparators(path);
    // Another machine's process (a shared profile folder) cannot be looked at from here: it counts as running.
    if ((!host.isEmpty() && host != QSysInfo::machineHostName()) || processRuns(holder))
        return {};
    // Its holder has ended, yet the lock could not be taken over: the folder does not let the file go.
    const QString words = whyNotWritable(path);
    return folder + (words.isEmpty() ? QStringLiteral("the lock file of an ended agent cannot be removed") : words);
}

int milliseconds(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

// The process at the other end of a connected channel, as the system reports it.
SingleInstance::Peer peerOf(const QLocalSocket &socket)
{
    SingleInstance::Peer peer;
#ifdef Q_OS_WIN
    // The pipe's handle; the server end belongs to the process that created that pipe instance.
    ULONG pid = 0;
    if (::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(socket.socketDescriptor()), &pid)) {
        peer.known = true;
        peer.processId = qint64(pid);
        // The lock file that names the process lives in this user's own folder, so a matching id is this user's.
        peer.sameUser = true;
    }
#else
    struct ucred credentials = {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
        size == sizeof credentials) {
        peer.known = true;
        peer.processId = credentials.pid;
        peer.sameUser = credentials.uid == ::geteuid();
    }
#endif
    return peer;
}

[[maybe_unused]] QString runtimeDirectory()
{
    // Qt makes sure the folder belongs to this user and is closed to everyone else (mode 0700), and makes a private
    // one when the session names none.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!dir.isEmpty() && QDir().mkpath(dir))
        return dir;
    return lockDirectory();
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

QString SingleInstance::channelName() const
{
#ifdef Q_OS_WIN
    return _name;
#else
    return runtimeDirectory() + '/' + _name + QStringLiteral(".socket");
#endif
}

bool SingleInstance::isRunningAgent(const Peer &peer, qint64 lockHolder)
{
    return peer.known && peer.sameUser && lockHolder > 0 && peer.processId == lockHolder;
}

bool SingleInstance::connectToAgent(QLocalSocket &socket, int timeoutMs) const
{
    socket.connectToServer(channelName());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    qint64 lockHolder = 0;
    QString host;
    QString application;
    if (!QLockFile(lockFilePath()).getLockInfo(&lockHolder, &host, &application))
        lockHolder = 0;
    if (isRunningAgent(peerOf(socket), lockHolder))
        return true;
    // Whoever listens there is not the agent: it hears nothing, not even that someone asked.
    socket.abort();
    return false;
}

SingleInstance::Claim SingleInstance::claimPrimary()
{
    if (_lock && _lock->isLocked())
        return Claim::Primary;
    const QString path = lockFilePath();
    _lock = std::make_unique<QLockFile>(path);
    // QLockFile recognises the lock of a crashed agent by its dead process id and takes it over.
    _lock->setStaleLockTime(0);
    if (!_lock->tryLock(0)) {
        _lockProblem = lockProblemOf(*_lock, path);
        _lock.reset();
        return _lockProblem.isEmpty() ? Claim::AnotherAgent : Claim::LockUnavailable;
    }
    _lockProblem.clear();
    // A socket left by a crashed agent would block listen().
    QLocalServer::removeServer(channelName());
    if (_server.listen(channelName()))
        _listenError.clear();
    else
        _listenError = _server.errorString();
    return Claim::Primary;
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
    if (!connectToAgent(socket, timeoutMs))
        return false;
    socket.write(kShow);
    const bool written = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return written;
}

SingleInstance::Claim SingleInstance::claimOrHandOff(bool showWindow)
{
    const Claim claim = claimPrimary();
    if (claim == Claim::Primary)
        return claim;
    if (claim == Claim::LockUnavailable) {
        // No lock says whether an agent runs: the channel does, if the agent there proves itself its lock's holder.
        QLocalSocket socket;
        if (!connectToAgent(socket, kConnectTimeoutMs))
            return claim;
        socket.abort();
    }
    if (showWindow)
        askPrimaryToShow();
    return Claim::AnotherAgent;
}

SingleInstance::QuitOutcome SingleInstance::askRunningAgentToQuit(std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    if (!connectToAgent(socket, std::min(kConnectTimeoutMs, milliseconds(deadline)))) {
        // Nobody listens, or not the agent: either no agent runs, or one runs that cannot be asked.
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
    const QString path = lockFilePath();
    QLockFile lock(path);
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        lock.unlock();
        return false;
    }
    return lockProblemOf(lock, path).isEmpty();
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
