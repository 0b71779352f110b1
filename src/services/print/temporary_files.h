#pragma once

#include <QString>
#include <QStringList>

namespace zelmora::print {

// The print pipeline's temporary files, named so that an agent can recognise them as its own:
// "zelmora-pages-<pid>-XXXXXX.spool" for the pages of a job and "zelmora-print-<pid>-XXXXXX.pdf" for its output
// document, in the system's temporary folder, <pid> being the process that made them. The maker holds each one (see
// platform/held_file.h) for as long as it uses it. (On Linux QTemporaryFile makes them without a name where the file
// system allows, and the system drops them with the process; the names matter where it cannot, and on Windows.)
QString pageSpoolTemplate();
QString outputDocumentTemplate();

// Removes the pipeline's files that an agent left in `directory` when it crashed or was ended in the middle of a job.
// Files of this process, and files some running process still holds, stay. Returns the names removed.
QStringList removeLeftoverFiles(const QString &directory);

// The same for the system's temporary folder, on a worker and without waiting: for start-up.
void removeLeftoverFilesInBackground();

} // namespace zelmora::print
