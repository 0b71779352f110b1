#pragma once

#include "platform/system_power.h"

#include <QDBusError>
#include <QDBusMessage>

namespace zelmora {

// logind on the system bus: a "sleep" inhibitor in block mode keeps the system awake for as long as its file
// descriptor is open, and PrepareForSleep(false) tells of a resume. Without a system bus or logind (a container)
// it keeps nothing awake and hears of no resume.
class LogindSystemPower final : public SystemPower
{
    Q_OBJECT

public:
    explicit LogindSystemPower(QObject *parent = nullptr);
    ~LogindSystemPower() override;

    void setKeepAwake(bool keepAwake) override;
    // An inhibitor is held right now (its answer has come and it was not released since).
    bool holdsInhibitor() const { return _inhibitor >= 0; }

private slots:
    void _prepareForSleep(bool goingToSleep);
    void _inhibitorGiven(const QDBusMessage &answer);
    void _inhibitorRefused(const QDBusError &error);

private:
    void _askForInhibitor();
    void _release();
    void _sayUnavailable(const QString &why);

    bool _wanted = false;
    bool _asking = false;
    bool _saidUnavailable = false;
    int _inhibitor = -1;
};

} // namespace zelmora
