#pragma once

#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>

namespace zelmora {

// One agent per OS user: a login-item start and a hand start would otherwise both poll and print every job twice.
// The first agent holds a lock file and listens on a local socket; a later start finds the lock taken and asks the
// running agent to show its window instead of building services of its own. The same channel carries a request to
// quit, which an installer sends before it replaces the agent's files.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // How a request to quit ended. The values are the exit statuses of "zelmora-agent --quit".
    enum class QuitOutcome
    {
        Ended = 0,        // an agent ran and has ended
        NotRunning = 1,   // no agent of this user ran
        StillRunning = 2, // an agent runs and did not end in time (or could not be reached)
    };

    // `name` tells apart independent groups of agents (tests); the default is one per OS user.
    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultName();
    // The lock file: in the per-user application data folder, which the application's names select.
    QString lockFilePath() const;
    // Where the running agent listens: on Unix a socket in the user's runtime folder, which no other user can write
    // into (a name in the shared temporary folder could be taken first by anyone); on Windows a named pipe.
    QString channelName() const;

    // What the system says of the process at the other end of a channel.
    struct Peer
    {
        bool known = false;    // the system named the process
        qint64 processId = 0;  // its process id
        bool sameUser = false; // it runs as this process's user
    };
    // Whether the listener on the channel is the agent that holds the lock: a request goes only to it, never to a
    // process that got hold of the channel's name. `lockHolder` is the process id the lock file names (0 when none).
    static bool isRunningAgent(const Peer &peer, qint64 lockHolder);

    // What a start found of the lock.
    enum class Claim
    {
        Primary,         // this process holds the lock and listens for later starts
        AnotherAgent,    // a live process holds it: another agent of this user runs
        LockUnavailable, // the lock file cannot be made or taken (full disk, no access, ...); lockProblem() says why
    };
    // Takes the lock when it is free or its holder has ended; this one then listens for later starts. Only a live
    // holder means another agent: a lock that cannot be had for any other reason is no sign of one.
    Claim claimPrimary();
    // True when this process now holds the lock (claimPrimary() gave Primary).
    bool tryBecomePrimary() { return claimPrimary() == Claim::Primary; }
    // Why the last claim found the lock unavailable, in words for the shop ("the agent's data folder cannot be
    // written: No space left on device"); empty otherwise.
    const QString &lockProblem() const { return _lockProblem; }
    // Why the primary could not listen for later starts (they can then neither show it nor ask it to quit); empty
    // while it listens.
    const QString &listenError() const { return _listenError; }
    // From a later start: asks the running agent to show its window. False when it could not be reached in time.
    bool askPrimaryToShow(int timeoutMs = 2000);
    // A start decides what it is. AnotherAgent: another agent already runs, so this process must end without
    // building anything; that agent was asked to show its window when `showWindow` (a login-item start asks nothing).
    // Primary: this one is the agent. LockUnavailable: the lock cannot be had and no agent answers on the channel;
    // this one is the agent, but must not print until it holds the lock (claimPrimary() again), or it might print
    // beside another agent.
    Claim claimOrHandOff(bool showWindow);
    // Asks the running agent to quit and waits until its process has ended, at most `timeout` past the agent's last
    // word that the work in hand still moves (tellQuitWaitersBusy()). Never becomes the agent itself.
    QuitOutcome askRunningAgentToQuit(std::chrono::milliseconds timeout);
    // From the agent that was asked to quit: the work in hand still moves, so whoever waits for the end waits on.
    void tellQuitWaitersBusy();

signals:
    void showRequested();
    // Answered by quitting; the asking process waits until this one has ended.
    void quitRequested();

private:
    void onConnection();
    bool anotherAgentHoldsTheLock() const;
    // Connects to the channel and checks who listens there; false (and no connection) unless it is the agent.
    bool connectToAgent(class QLocalSocket &socket, int timeoutMs) const;

    QString _name;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
    QString _listenError;
    QString _lockProblem;
    QList<QPointer<QLocalSocket>> _quitWaiters;
};

} // namespace zelmora
