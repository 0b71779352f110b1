#include "platform/preferences.h"

namespace zelmora {

Preferences::Preferences() : _settings(QSettings::NativeFormat, QSettings::UserScope, "Zelmora", "Zelmora Agent") {}

std::optional<QString> Preferences::text(const QString &key) const
{
    // An empty text is a value, distinct from no value.
    if (!_settings.contains(key))
        return std::nullopt;
    return _settings.value(key).toString();
}

void Preferences::setText(const QString &key, const QString &value)
{
    _settings.setValue(key, value);
}

void Preferences::remove(const QString &key)
{
    _settings.remove(key);
}

void Preferences::clear()
{
    _settings.clear();
}

bool Preferences::sync()
{
    _settings.sync();
    return _settings.status() == QSettings::NoError;
}

} // namespace zelmora
