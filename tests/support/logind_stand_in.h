#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private system bus (its own dbus-daemon) with a stand-in of logind's Manager on it: Inhibit hands out the write
// end of a pipe, as logind hands out a lock's file descriptor, so the stand-in sees a lock released when every copy
// of that end is closed. The constructor points this process at the bus (DBUS_SYSTEM_BUS_ADDRESS), so it must run
// before the system bus is first used.
class LogindStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    struct Inhibitor
    {
        QString what;
        QString who;
        QString why;
        QString mode;
        int readEnd = -1;
    };

    LogindStandIn();
    ~LogindStandIn() override;

    bool isValid() const { return _error.isEmpty(); }
    const QString &error() const { return _error; }

    // Owns the name "org.freedesktop.login1" and answers on it; without it the bus has no logind.
    bool appear();
    void disappear();

    const QList<Inhibitor> &inhibitors() const { return _inhibitors; }
    // Locks handed out whose descriptor someone still holds open.
    int held() const;
    // What logind sends before a sleep (true) and after the resume (false).
    void prepareForSleep(bool goingToSleep);

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode);

private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QString _error;
    QString _connectionName;
    QList<Inhibitor> _inhibitors;
};
