#pragma once

#include "platform/login_item.h"

namespace zelmora {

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

} // namespace zelmora
