#include "platform/held_file.h"

#include <QFile>

namespace zelmora {

bool holdOpenFile(QFileDevice &file)
{
    return file.isOpen();
}

bool removeUnlessHeld(const QString &path)
{
    // Fails with a sharing violation while any process has the file open.
    return QFile::remove(path);
}

} // namespace zelmora
