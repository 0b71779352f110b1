#include "platform/default_printer_mode.h"

#ifdef Q_OS_WIN
#include <QOperatingSystemVersion>
#include <QSettings>
#endif

namespace zelmora {

bool windowsMovesDefaultPrinter(std::optional<quint32> legacyDefaultPrinterMode, bool windows10OrLater)
{
    if (!windows10OrLater)
        return false;
    // Not set is Windows' own default: it manages the default printer.
    return !legacyDefaultPrinterMode || *legacyDefaultPrinterMode == 0;
}

bool systemMovesDefaultPrinter()
{
#ifdef Q_OS_WIN
    const QSettings windows(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows"),
        QSettings::NativeFormat);
    std::optional<quint32> mode;
    if (const QVariant value = windows.value(QStringLiteral("LegacyDefaultPrinterMode")); value.isValid()) {
        bool isNumber = false;
        const uint read = value.toUInt(&isNumber);
        // A value of another type than a number is not Windows' own: the default is taken as fixed.
        mode = isNumber ? read : 1u;
    }
    return windowsMovesDefaultPrinter(mode, QOperatingSystemVersion::current() >= QOperatingSystemVersion::Windows10);
#else
    return false;
#endif
}

} // namespace zelmora
