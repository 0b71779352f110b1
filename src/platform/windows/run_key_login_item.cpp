#include "platform/windows/run_key_login_item.h"

#include <QDir>
#include <QSettings>

#include <windows.h>

namespace zelmora {

namespace {
const char kRunKey[] = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kValueName[] = "Zelmora Agent";
const wchar_t kApprovedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
const wchar_t kApprovedValueName[] = L"Zelmora Agent";

QString commandLine(const QString &program, const QStringList &arguments)
{
    QStringList parts{'"' + QDir::toNativeSeparators(program) + '"'};
    for (const QString &argument : arguments)
        parts << (argument.contains(' ') ? '"' + argument + '"' : argument);
    return parts.join(' ');
}

// QSettings reads REG_BINARY as text, which mangles it: the registry API reads the bytes as they are.
std::optional<QByteArray> readApproval()
{
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, kApprovedValueName, RRF_RT_REG_BINARY, nullptr, nullptr,
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    QByteArray value(qsizetype(size), '\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, kApprovedValueName, RRF_RT_REG_BINARY, nullptr, value.data(),
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.truncate(qsizetype(size));
    return value;
}

bool writeApproval(const QByteArray &value)
{
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kApprovedValueName, REG_BINARY, value.constData(),
                             DWORD(value.size())) == ERROR_SUCCESS;
}

bool removeApproval()
{
    const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kApprovedValueName);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}
} // namespace

bool RunKeyLoginItem::isEnabled() const
{
    return startsAtLogIn(QSettings(kRunKey, QSettings::NativeFormat).contains(kValueName),
                         decodeStartupApproval(readApproval()));
}

bool RunKeyLoginItem::setEnabled(bool enabled)
{
    QSettings run(kRunKey, QSettings::NativeFormat);
    if (!enabled) {
        run.remove(kValueName);
        run.sync();
        // Task Manager's switch goes with the value it belonged to.
        return run.status() == QSettings::NoError && removeApproval();
    }
    if (_program.isEmpty())
        return false;
    run.setValue(kValueName, commandLine(_program, _arguments));
    run.sync();
    // Switched off in Task Manager, the Run value alone would still not start the agent.
    return run.status() == QSettings::NoError && writeApproval(startupApprovedEnabledValue());
}

} // namespace zelmora
