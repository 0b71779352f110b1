#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace zelmora {

// The command the operating system runs when the user logs in. Describing it changes nothing on the system;
// only setEnabled does.
class LoginItem
{
public:
    virtual ~LoginItem() = default;

    void describe(QString program, QStringList arguments);
    const QString &program() const { return _program; }
    const QStringList &arguments() const { return _arguments; }

    virtual bool isEnabled() const = 0;
    // False, with nothing changed, when the system would not take it (or nothing was described yet).
    virtual bool setEnabled(bool enabled) = 0;

protected:
    QString _program;
    QStringList _arguments;
};

// An XDG autostart entry, "zelmora-agent.desktop" in $XDG_CONFIG_HOME/autostart (Linux desktops).
class XdgAutostartLoginItem : public LoginItem
{
public:
    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;
    QString entryPath() const;
    // The Exec value: each argument quoted where the desktop-entry rules need it.
    static QString execLine(const QString &program, const QStringList &arguments);
};

#ifdef Q_OS_WIN
// A value "Zelmora Agent" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
class RunKeyLoginItem : public LoginItem
{
public:
    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;
};
#endif

std::unique_ptr<LoginItem> makePlatformLoginItem();

} // namespace zelmora
