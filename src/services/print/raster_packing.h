#pragma once

#include "services/print/page_image.h"

#include <QByteArray>
#include <QImage>

#include <vector>

namespace zelmora::print {

// Packs a rendered page or decoded photo into the form a PDF image stream takes: 8-bit DeviceGray samples after the
// exact gray conversion when `gray`, else 8-bit RGB; a soft mask only when some pixel is not fully opaque; each
// plane a zlib stream, ready for /FlateDecode. CPU-heavy: call it on a worker.
CompressedRaster packRaster(const QImage &image, bool gray);

// The same packing for an image that arrives in horizontal bands, top to bottom, such as a page rendered a band at
// a time: each band is packed as it comes, so no whole-page RGBA copy ever exists. Not thread-safe; one per image.
class RasterPacker
{
public:
    // Throws std::invalid_argument for an empty size.
    RasterPacker(int width, int height, bool gray);

    // Throws std::invalid_argument when the band is empty, of another width, or runs past the image's height.
    void addRows(const QImage &band);
    // Compresses what was added; throws std::logic_error when rows are missing and std::runtime_error when
    // compression fails. The packer is spent afterwards.
    CompressedRaster finish();

private:
    void startAlpha();

    int _width;
    int _height;
    bool _gray;
    int _rows = 0;
    bool _translucent = false;
    QByteArray _samples;
    QByteArray _alpha; // only once a band with an alpha channel arrived
    std::vector<uchar> _row;
};

} // namespace zelmora::print
