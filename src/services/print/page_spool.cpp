#include "services/print/page_spool.h"

#include "platform/held_file.h"
#include "services/print/temporary_files.h"

#include <QMutexLocker>

#include <stdexcept>

namespace zelmora::print {

PageSpool::PageSpool() : _file(pageSpoolTemplate())
{
    if (!_file.open())
        throw std::runtime_error("No temporary file for the pages could be made: " + _file.errorString().toStdString());
    // Marks the file as this running agent's, so that the start-up sweep of another agent leaves it alone. Should the
    // mark fail, the job goes on: at worst the file is swept early, and an open file keeps working without its name.
    holdOpenFile(_file);
}

SpooledRaster PageSpool::store(const CompressedRaster &page)
{
    SpooledRaster spooled;
    spooled.width = page.width;
    spooled.height = page.height;
    spooled.gray = page.gray;
    spooled.pixels = append(page.pixels);
    spooled.alpha = append(page.alpha);
    spooled.spool = this;
    return spooled;
}

SpoolRange PageSpool::append(const QByteArray &data)
{
    QMutexLocker lock(&_mutex);
    if (data.isEmpty())
        return {_end, 0};
    if (!_file.seek(_end) || _file.write(data) != data.size() || !_file.flush())
        throw std::runtime_error("The pages could not be stored in a temporary file: " +
                                 _file.errorString().toStdString());
    const SpoolRange range{_end, data.size()};
    _end += data.size();
    return range;
}

QByteArray PageSpool::read(qint64 offset, qint64 size) const
{
    QMutexLocker lock(&_mutex);
    QByteArray data;
    if (size > 0 && _file.seek(offset))
        data = _file.read(size);
    if (data.size() != size)
        throw std::runtime_error("A stored page could not be read back: " + _file.errorString().toStdString());
    return data;
}

} // namespace zelmora::print
