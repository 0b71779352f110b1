#pragma once

#include "services/print/page_image.h"

#include <QImage>

namespace zelmora::print {

// Packs a rendered page or decoded photo into the form a PDF image stream takes: 8-bit DeviceGray samples after the
// exact gray conversion when `gray`, else 8-bit RGB; a soft mask only when some pixel is not fully opaque; each
// plane a zlib stream, ready for /FlateDecode. CPU-heavy: call it on a worker.
CompressedRaster packRaster(const QImage &image, bool gray);

} // namespace zelmora::print
