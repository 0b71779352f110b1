#pragma once

#include <QByteArray>
#include <QString>

namespace zelmora {

// Replaces the file at `path` with `bytes` so that a crash or a power cut at any moment leaves either the old content
// or the new, whole, and so that once this returns success the new content stays after a power cut. The folder must
// exist. Returns the error text; empty on success.
//
// Linux and macOS: a temporary file in the same folder, fsync'ed (QSaveFile), renamed over the old one, then the
// folder fsync'ed, since the rename itself lives in the folder. Windows: the temporary file flushed with
// FlushFileBuffers, then MoveFileEx with MOVEFILE_WRITE_THROUGH, which returns only once the move is on the disk.
QString replaceFileDurably(const QString &path, const QByteArray &bytes);

} // namespace zelmora
