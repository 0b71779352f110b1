#pragma once

#include "services/print/page_image.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QTemporaryFile>

namespace zelmora::print {

// A job's compressed pages parked in a temporary file while the rest are produced and until the output document is
// written, so that a long document costs disk space instead of memory. Stored pages are read back by the document
// writer on a worker; both sides may use one spool because reads and writes are serialised.
class PageSpool
{
public:
    // Throws std::runtime_error when no temporary file can be made.
    PageSpool();
    PageSpool(const PageSpool &) = delete;
    PageSpool &operator=(const PageSpool &) = delete;

    // Writes the page's compressed data to the file and hands back where it lies. Throws std::runtime_error when the
    // file cannot take it (a full disk), so the job fails instead of printing a page short.
    SpooledRaster store(const CompressedRaster &page);
    // The bytes of a stored range; throws std::runtime_error when they cannot be read back whole.
    QByteArray read(qint64 offset, qint64 size) const;

private:
    SpoolRange append(const QByteArray &data);

    mutable QMutex _mutex;
    mutable QTemporaryFile _file;
    qint64 _end = 0;
};

} // namespace zelmora::print
