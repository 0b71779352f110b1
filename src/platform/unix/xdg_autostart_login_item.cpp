#include "platform/unix/xdg_autostart_login_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zelmora {

QString XdgAutostartLoginItem::entryPath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/zelmora-agent.desktop");
}

QString XdgAutostartLoginItem::execLine(const QString &program, const QStringList &arguments)
{
    // Desktop-entry Exec rules: an argument with reserved characters is double-quoted, and inside the quotes
    // '"', '`', '$' and '\' take a backslash. The value itself is a string, whose own escaping then doubles every
    // backslash, and '%' starts a field code, so a literal one is written "%%".
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    auto quote = [](const QString &argument) {
        bool needsQuotes = argument.isEmpty();
        for (QChar c : argument)
            needsQuotes = needsQuotes || reserved.contains(c);
        QString out;
        for (QChar c : argument) {
            if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
                out += '\\';
            out += c;
        }
        if (needsQuotes)
            out = '"' + out + '"';
        return out.replace('\\', QStringLiteral("\\\\")).replace('%', QStringLiteral("%%"));
    };
    QStringList parts{quote(program)};
    for (const QString &argument : arguments)
        parts << quote(argument);
    return parts.join(' ');
}

bool XdgAutostartLoginItem::isEnabled() const
{
    return QFile::exists(entryPath());
}

bool XdgAutostartLoginItem::setEnabled(bool enabled)
{
    if (!enabled)
        return !QFile::exists(entryPath()) || QFile::remove(entryPath());
    if (_program.isEmpty())
        return false;
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Zelmora Agent\n"
                                         "Comment=Prints the shop's scan-and-print jobs\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execLine(_program, _arguments));
    file.write(entry.toUtf8());
    return file.commit();
}

} // namespace zelmora
