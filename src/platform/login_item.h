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

// The XDG autostart entry on Linux, the Run key on Windows.
std::unique_ptr<LoginItem> makePlatformLoginItem();

} // namespace zelmora
