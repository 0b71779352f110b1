#include "services/print/temporary_files.h"

#include "logging.h"
#include "platform/held_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

namespace zelmora::print {

namespace {

QString temporaryTemplate(const char *kind, const char *suffix)
{
    return QDir::tempPath() + QStringLiteral("/zelmora-%1-%2-XXXXXX.%3")
                                  .arg(QLatin1String(kind))
                                  .arg(QCoreApplication::applicationPid())
                                  .arg(QLatin1String(suffix));
}

} // namespace

QString pageSpoolTemplate()
{
    return temporaryTemplate("pages", "spool");
}

QString outputDocumentTemplate()
{
    return temporaryTemplate("print", "pdf");
}

QStringList removeLeftoverFiles(const QString &directory)
{
    // QTemporaryFile fills the six X with letters and digits.
    static const QRegularExpression name(
        QStringLiteral("^zelmora-(?:pages-(\\d+)-[A-Za-z0-9]{6}\\.spool|print-(\\d+)-[A-Za-z0-9]{6}\\.pdf)$"));
    const QString ownPid = QString::number(QCoreApplication::applicationPid());
    QStringList removed;
    const QDir dir(directory);
    const QStringList candidates =
        dir.entryList({QStringLiteral("zelmora-*")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &candidate : candidates) {
        const QRegularExpressionMatch match = name.match(candidate);
        if (!match.hasMatch())
            continue;
        const QString pid = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
        // This process's files are in use by it, even in the moment between making one and holding it.
        if (pid == ownPid)
            continue;
        if (removeUnlessHeld(dir.filePath(candidate)))
            removed << candidate;
    }
    return removed;
}

void removeLeftoverFilesInBackground()
{
    // Listing the temporary folder can take a while when it is full; start-up does not wait for it.
    static_cast<void>(QtConcurrent::run([directory = QDir::tempPath()] {
        const QStringList removed = removeLeftoverFiles(directory);
        if (!removed.isEmpty())
            qCInfo(lcPrint).noquote() << "Removed files left by an earlier run: " + removed.join(QStringLiteral(", "));
    }));
}

} // namespace zelmora::print
