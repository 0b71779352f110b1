#include "platform/windows/run_key_login_item.h"

#include <QDir>
#include <QSettings>

namespace zelmora {

namespace {
const char kRunKey[] = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kValueName[] = "Zelmora Agent";

QString commandLine(const QString &program, const QStringList &arguments)
{
    QStringList parts{'"' + QDir::toNativeSeparators(program) + '"'};
    for (const QString &argument : arguments)
        parts << (argument.contains(' ') ? '"' + argument + '"' : argument);
    return parts.join(' ');
}
} // namespace

bool RunKeyLoginItem::isEnabled() const
{
    return QSettings(kRunKey, QSettings::NativeFormat).contains(kValueName);
}

bool RunKeyLoginItem::setEnabled(bool enabled)
{
    QSettings run(kRunKey, QSettings::NativeFormat);
    if (!enabled) {
        run.remove(kValueName);
    } else {
        if (_program.isEmpty())
            return false;
        run.setValue(kValueName, commandLine(_program, _arguments));
    }
    run.sync();
    return run.status() == QSettings::NoError;
}

} // namespace zelmora
