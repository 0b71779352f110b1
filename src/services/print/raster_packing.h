#pragma once

#include "services/print/page_image.h"

#include <QByteArray>
#include <QImage>

#include <memory>
#include <span>
#include <vector>

namespace zelmora::print {

// Packs a rendered page or decoded photo into the form a PDF image stream takes: 8-bit DeviceGray samples after the
// exact gray conversion when `gray`, else 8-bit RGB; a soft mask only when some pixel is not fully opaque; each
// plane a zlib stream, ready for /FlateDecode. CPU-heavy: call it on a worker.
CompressedRaster packRaster(const QImage &image, bool gray);

// One run of an image's rows, compressed apart from the others: raw deflate that ends on a byte boundary, with the
// Adler-32 of its bytes, so that parts compressed on different threads join into one zlib stream (joinParts).
struct PackedPart
{
    QByteArray deflate;
    quint32 adler = 1;
    qint64 length = 0;
};

// Rendered rows of `width` pixels that make up columns [left, left + width) of an image: bytes R, G, B, `rowBytes`
// a row, whose colour counts in proportion to `coverage` (one byte a pixel, `width` a row, 0 where nothing was drawn).
struct RenderedRows
{
    const uchar *rgb = nullptr;
    qsizetype rowBytes = 0;
    const uchar *coverage = nullptr;
    int left = 0;
    int width = 0;
};

// The same packing for an image that arrives in horizontal bands, top to bottom, such as a page rendered a band at
// a time: each row is converted and compressed as it comes, so neither a whole-page RGBA copy nor the page's
// uncompressed samples ever exist. Not thread-safe; one per image, or one per part of an image.
class RasterPacker
{
public:
    // Throws std::invalid_argument for an empty size.
    RasterPacker(int width, int height, bool gray);
    ~RasterPacker();
    RasterPacker(const RasterPacker &) = delete;
    RasterPacker &operator=(const RasterPacker &) = delete;

    // Throws std::invalid_argument when the band is empty, of another width, or runs past the image's height.
    void addRows(const QImage &band);
    // Rows as Poppler leaves them when it does not lay the page on paper itself, in pieces side by side that cover
    // the image's width. They are laid on white paper here, with Poppler's own arithmetic, so the samples are those
    // of a page it had finished; a row it left untouched is known blank from its coverage alone. Throws as addRows
    // does, and when the pieces do not cover the width.
    void addRowsOnWhitePaper(std::span<const RenderedRows> pieces, int rows);
    // Compresses what was added; throws std::logic_error when rows are missing and std::runtime_error when
    // compression fails. The packer is spent afterwards.
    CompressedRaster finish();
    // The rows added as one part of a larger image; `last` ends the deflate stream, as the image's last part must.
    // An image packed in parts has no soft mask: throws std::logic_error if a band brought one.
    PackedPart finishPart(bool last);

private:
    class Deflater;

    void startAlpha();
    void packWords(const quint32 *words, bool opaqueFormat);
    void packWhiteRow();

    int _width;
    int _height;
    bool _gray;
    int _rows = 0;
    bool _translucent = false;
    std::unique_ptr<Deflater> _samples;
    QByteArray _alpha; // only once a band with an alpha channel arrived
    std::vector<uchar> _row;
    std::vector<quint32> _words;
    std::vector<uchar> _white;
};

// The parts of one image, in row order, the last made with `last`, as one zlib stream.
QByteArray joinParts(const std::vector<PackedPart> &parts);

} // namespace zelmora::print
