#include "platform/held_file.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zelmora {

bool holdOpenFile(QFileDevice &file)
{
    // flock() locks belong to the open file description, so even a second open in this same process sees the mark.
    return file.isOpen() && ::flock(file.handle(), LOCK_SH | LOCK_NB) == 0;
}

bool removeUnlessHeld(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Removed while the exclusive lock is held, so a holder cannot appear in between.
    const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(native.constData()) == 0;
    ::close(fd);
    return removed;
}

} // namespace zelmora
