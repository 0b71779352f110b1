#include "services/print/raster_packing.h"

#include "services/print/gray.h"

#include <libdeflate.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace zelmora::print {

namespace {

// Level 1 keeps compression well below the cost of rendering a page; higher levels buy little on scanned-looking
// pages and cost several times as much.
constexpr int kCompressionLevel = 1;

struct CompressorDeleter
{
    void operator()(libdeflate_compressor *compressor) const { libdeflate_free_compressor(compressor); }
};

// A zlib-format stream (header and Adler-32 included), which is what /FlateDecode reads.
QByteArray zlibCompress(libdeflate_compressor *compressor, const QByteArray &data)
{
    const size_t bound = libdeflate_zlib_compress_bound(compressor, size_t(data.size()));
    QByteArray compressed(qsizetype(bound), Qt::Uninitialized);
    const size_t written =
        libdeflate_zlib_compress(compressor, data.constData(), size_t(data.size()), compressed.data(), bound);
    if (written == 0) {
        throw std::runtime_error("compressing a page raster failed");
    }
    compressed.truncate(qsizetype(written));
    compressed.squeeze();
    return compressed;
}

} // namespace

CompressedRaster packRaster(const QImage &image, bool gray)
{
    if (image.isNull()) {
        throw std::invalid_argument("cannot pack an empty image");
    }
    // Poppler renders 0xAARRGGBB words (RGB32); those rows are reordered on the fly, which spares a 35 MB converted
    // copy of the page and its page faults. Other formats go through Qt's conversion first.
    const bool argbWords = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
    const QImage rgba =
        argbWords || image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        throw std::runtime_error("converting a page raster to RGBA failed");
    }
    const int width = rgba.width();
    const int height = rgba.height();
    const int channels = gray ? 1 : 3;

    QByteArray samples(qsizetype(width) * height * channels, Qt::Uninitialized);
    // An image without an alpha channel is opaque by its format: no mask plane to gather.
    const bool mayBeTranslucent = rgba.hasAlphaChannel();
    QByteArray alpha(mayBeTranslucent ? qsizetype(width) * height : 0, Qt::Uninitialized);
    auto *samplesOut = reinterpret_cast<uchar *>(samples.data());
    auto *alphaOut = reinterpret_cast<uchar *>(alpha.data());
    bool translucent = false;
    // One row at a time, so the converted row is still in cache when it is packed.
    std::vector<uchar> row(size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
        const uchar *source = rgba.constScanLine(y);
        if (argbWords) {
            const auto *words = reinterpret_cast<const QRgb *>(source);
            const bool opaqueFormat = rgba.format() == QImage::Format_RGB32; // its top byte is undefined
            for (int x = 0; x < width; ++x) {
                row[4 * x] = uchar(qRed(words[x]));
                row[4 * x + 1] = uchar(qGreen(words[x]));
                row[4 * x + 2] = uchar(qBlue(words[x]));
                row[4 * x + 3] = opaqueFormat ? uchar(255) : uchar(qAlpha(words[x]));
            }
            source = row.data();
        }
        if (gray) {
            convertToGray(source, row.data(), qsizetype(width) * 4);
            source = row.data();
        }
        for (int x = 0; x < width; ++x) {
            const uchar *pixel = source + 4 * x;
            if (gray) {
                *samplesOut++ = pixel[0]; // R = G = B after the conversion
            } else {
                *samplesOut++ = pixel[0];
                *samplesOut++ = pixel[1];
                *samplesOut++ = pixel[2];
            }
            if (mayBeTranslucent) {
                translucent |= pixel[3] != 255;
                *alphaOut++ = pixel[3];
            }
        }
    }

    const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kCompressionLevel));
    if (!compressor) {
        throw std::runtime_error("out of memory for the page compressor");
    }
    CompressedRaster raster;
    raster.width = width;
    raster.height = height;
    raster.gray = gray;
    raster.pixels = zlibCompress(compressor.get(), samples);
    if (translucent) {
        raster.alpha = zlibCompress(compressor.get(), alpha);
    }
    return raster;
}

} // namespace zelmora::print
