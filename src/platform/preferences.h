#pragma once

#include <QSettings>
#include <QString>

#include <optional>

namespace zelmora {

// The plain per-user preferences store: QSettings in the platform's native place (the registry under
// HKCU\Software\Zelmora\Zelmora Agent on Windows, ~/.config/Zelmora/Zelmora Agent.conf on Linux).
class Preferences
{
public:
    Preferences();

    std::optional<QString> text(const QString &key) const;
    void setText(const QString &key, const QString &value);
    void remove(const QString &key);
    void clear();
    // Writes pending changes out; false when the store could not be written.
    bool sync();
    QString location() const { return _settings.fileName(); }

private:
    mutable QSettings _settings;
};

} // namespace zelmora
