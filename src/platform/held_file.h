#pragma once

#include <QFileDevice>
#include <QString>

namespace zelmora {

// Lets a process tell a temporary file that another process is still working on from one that was left behind when
// its process ended. On Linux and macOS an open file can be deleted, so the holder takes a shared flock() on it, which
// the system drops when the process ends, however it ends; on Windows a file that any process has open cannot be
// deleted at all (Qt opens its files without delete sharing), so holding it open is the mark.

// Marks `file`, which this process has open, as in use until it is closed. False when the mark could not be made.
bool holdOpenFile(QFileDevice &file);

// Removes the file at `path` unless some open of it holds it, this process's own included; true when it was removed.
// A symbolic link is never followed.
bool removeUnlessHeld(const QString &path);

} // namespace zelmora
