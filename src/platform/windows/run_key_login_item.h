#pragma once

#include "platform/login_item.h"

namespace zelmora {

// A value "Zelmora Agent" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
class RunKeyLoginItem : public LoginItem
{
public:
    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;
};

} // namespace zelmora
