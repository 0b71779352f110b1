#pragma once

#include "platform/login_item.h"

#include <QByteArray>

#include <optional>

namespace zelmora {

// Task Manager's start-up list keeps a switch of its own for each Run value: a REG_BINARY value of the same name
// under HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run. Its first byte tells the state
// (02 or 06 enabled, 03 or 07 disabled); the bytes after it stamp when it was last switched. Windows starts a Run
// value at log-in unless that switch is off.
//
// The decisions are plain functions, so they are checked on every platform.
enum class StartupApproval
{
    Unknown, // no value, or one of a form the shell is not known to write: the Run value alone decides
    Enabled,
    Disabled,
};

inline StartupApproval decodeStartupApproval(const std::optional<QByteArray> &value)
{
    if (!value || value->isEmpty())
        return StartupApproval::Unknown;
    switch (static_cast<unsigned char>(value->at(0))) {
    case 0x02:
    case 0x06:
        return StartupApproval::Enabled;
    case 0x03:
    case 0x07:
        return StartupApproval::Disabled;
    default:
        return StartupApproval::Unknown;
    }
}

// Whether Windows starts the agent at log-in.
inline bool startsAtLogIn(bool runValuePresent, StartupApproval approval)
{
    return runValuePresent && approval != StartupApproval::Disabled;
}

// What the shell itself writes for an item switched on: 02, then eleven zero bytes (no time stamp).
inline QByteArray startupApprovedEnabledValue()
{
    QByteArray value(12, '\0');
    value[0] = 0x02;
    return value;
}

// A value "Zelmora Agent" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, and its StartupApproved switch:
// switched off in Task Manager it reads as off, and switching it on here switches it on there too.
class RunKeyLoginItem : public LoginItem
{
public:
    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;
};

} // namespace zelmora
