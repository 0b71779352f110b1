#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace zelmora {

// One agent per OS user: a login-item start and a hand start would otherwise both poll and print every job twice.
// The first agent holds a lock file and listens on a local socket; a later start finds the lock taken and asks the
// running agent to show its window instead of building services of its own.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // `name` tells apart independent groups of agents (tests); the default is one per OS user.
    explicit SingleInstance(QString name = defaultName(), QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultName();

    // True when no other agent of this user runs; this one then listens for later starts.
    bool tryBecomePrimary();
    // From a later start: asks the running agent to show its window. False when it could not be reached in time.
    bool askPrimaryToShow(int timeoutMs = 2000);
    // True when another agent already runs, so this process must end without building anything; that agent is
    // asked to show its window when `showWindow` (a login-item start asks nothing). False: this one is the agent.
    bool handOffToRunningAgent(bool showWindow);

signals:
    void showRequested();

private:
    void onConnection();

    QString _name;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
};

} // namespace zelmora
