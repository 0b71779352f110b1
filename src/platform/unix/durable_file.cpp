#include "platform/durable_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelmora {

QString replaceFileDurably(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    // The commit fsyncs the temporary file before it renames it over the old one.
    if (!file.commit())
        return file.errorString();
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int handle = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        return QStringLiteral("Cannot open the folder %1: %2")
            .arg(QFile::decodeName(folder), QString::fromLocal8Bit(std::strerror(errno)));
    const bool synced = ::fsync(handle) == 0;
    const int error = errno;
    ::close(handle);
    if (!synced)
        return QStringLiteral("Cannot flush the folder %1: %2")
            .arg(QFile::decodeName(folder), QString::fromLocal8Bit(std::strerror(error)));
    return {};
}

} // namespace zelmora
