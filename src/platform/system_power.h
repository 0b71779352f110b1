#pragma once

#include <QObject>

#include <memory>

namespace zelmora {

// What the agent asks of the system's power management while it polls, and what it hears back from it.
class SystemPower : public QObject
{
    Q_OBJECT

public:
    // While kept awake the system does not go to sleep on its own. The display may still turn off, and a sleep the
    // user asks for still happens.
    virtual void setKeepAwake(bool keepAwake) = 0;

signals:
    // The system has resumed from sleep.
    void wokeUp();
    // The network is reachable again after it was gone.
    void networkReturned();

protected:
    explicit SystemPower(QObject *parent = nullptr);
    // Reports networkReturned() where Qt has a reachability backend on this system; elsewhere nothing.
    void watchNetworkReturns();
};

// Where the system offers nothing of this: callers need not check.
class NullSystemPower final : public SystemPower
{
    Q_OBJECT

public:
    explicit NullSystemPower(QObject *parent = nullptr);
    void setKeepAwake(bool keepAwake) override;
};

// The thread execution state and power broadcasts on Windows; logind's sleep inhibitor and its sleep signal on Linux;
// elsewhere nothing.
std::unique_ptr<SystemPower> makePlatformSystemPower();

} // namespace zelmora
