#include "services/print/raster_packing.h"

#include "services/print/gray.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <stdexcept>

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

// 0xAARRGGBB words (how Poppler renders, as RGB32) to bytes R, G, B, A; RGB32 leaves the top byte undefined.
void wordsToRgba(const QRgb *words, uchar *rgba, int width, bool opaqueFormat)
{
    const quint32 forcedAlpha = opaqueFormat ? 0xff000000u : 0u;
    for (int x = 0; x < width; ++x) {
        const quint32 word = words[x] | forcedAlpha;
        rgba[4 * x] = uchar(word >> 16);
        rgba[4 * x + 1] = uchar(word >> 8);
        rgba[4 * x + 2] = uchar(word);
        rgba[4 * x + 3] = uchar(word >> 24);
    }
}

// Whether a row of 0xAARRGGBB words is opaque white throughout, tested sixteen words at a time so that the compiler
// vectorises it and a row of print stops within its first inked block.
bool isOpaqueWhite(const QRgb *words, int width, bool opaqueFormat)
{
    const quint32 forcedAlpha = opaqueFormat ? 0xff000000u : 0u;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        quint32 all = 0xffffffffu;
        for (int k = 0; k < 16; ++k)
            all &= words[x + k] | forcedAlpha;
        if (all != 0xffffffffu)
            return false;
    }
    for (; x < width; ++x) {
        if ((words[x] | forcedAlpha) != 0xffffffffu)
            return false;
    }
    return true;
}

} // namespace

RasterPacker::RasterPacker(int width, int height, bool gray) : _width(width), _height(height), _gray(gray)
{
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("cannot pack an empty image");
    }
    _samples = QByteArray(qsizetype(width) * height * (gray ? 1 : 3), Qt::Uninitialized);
    _row.resize(size_t(width) * 4);
}

void RasterPacker::startAlpha()
{
    // The rows packed so far came from bands without an alpha channel: opaque.
    _alpha = QByteArray(qsizetype(_width) * _height, Qt::Uninitialized);
    std::memset(_alpha.data(), 0xff, size_t(_width) * size_t(_rows));
}

void RasterPacker::addRows(const QImage &band)
{
    if (band.isNull() || band.width() != _width || band.height() > _height - _rows) {
        throw std::invalid_argument("an image band does not fit the image being packed");
    }
    // Poppler renders 0xAARRGGBB words (RGB32); those rows are reordered on the fly, which spares a converted copy
    // of the page. Other formats go through Qt's conversion first.
    const bool argbWords = band.format() == QImage::Format_RGB32 || band.format() == QImage::Format_ARGB32;
    const QImage rgba =
        argbWords || band.format() == QImage::Format_RGBA8888 ? band : band.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) {
        throw std::runtime_error("converting a page raster to RGBA failed");
    }
    // An image without an alpha channel is opaque by its format: no mask plane to gather.
    const bool mayBeTranslucent = rgba.hasAlphaChannel();
    if (mayBeTranslucent && _alpha.isEmpty()) {
        startAlpha();
    }
    const int channels = _gray ? 1 : 3;
    const bool opaqueFormat = rgba.format() == QImage::Format_RGB32;
    auto *samplesOut = reinterpret_cast<uchar *>(_samples.data()) + qsizetype(_rows) * _width * channels;
    auto *alphaOut = reinterpret_cast<uchar *>(_alpha.data()) + qsizetype(_rows) * _width;
    // One row at a time, so the converted row is still in cache when it is packed.
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *source = rgba.constScanLine(y);
        // Most rows of a printed page are blank paper, and white stays white in gray (0.299 + 0.587 + 0.114 = 1):
        // such a row is written without converting it.
        if (argbWords && isOpaqueWhite(reinterpret_cast<const QRgb *>(source), _width, opaqueFormat)) {
            std::memset(samplesOut, 0xff, size_t(_width) * size_t(channels));
            samplesOut += qsizetype(_width) * channels;
            if (!_alpha.isEmpty()) {
                std::memset(alphaOut, 0xff, size_t(_width));
                alphaOut += _width;
            }
            continue;
        }
        if (argbWords && _gray && _alpha.isEmpty()) {
            convertWordsToGray(reinterpret_cast<const quint32 *>(source), samplesOut, _width);
            samplesOut += _width;
            continue;
        }
        if (argbWords) {
            wordsToRgba(reinterpret_cast<const QRgb *>(source), _row.data(), _width, opaqueFormat);
            source = _row.data();
        }
        if (_gray) {
            convertToGray(source, _row.data(), qsizetype(_width) * 4);
            source = _row.data();
            for (int x = 0; x < _width; ++x) {
                samplesOut[x] = source[4 * x]; // R = G = B after the conversion
            }
        } else {
            for (int x = 0; x < _width; ++x) {
                samplesOut[3 * x] = source[4 * x];
                samplesOut[3 * x + 1] = source[4 * x + 1];
                samplesOut[3 * x + 2] = source[4 * x + 2];
            }
        }
        samplesOut += qsizetype(_width) * channels;
        if (!_alpha.isEmpty()) {
            for (int x = 0; x < _width; ++x) {
                const uchar alpha = mayBeTranslucent ? source[4 * x + 3] : uchar(255);
                _translucent |= alpha != 255;
                alphaOut[x] = alpha;
            }
            alphaOut += _width;
        }
    }
    _rows += rgba.height();
}

CompressedRaster RasterPacker::finish()
{
    if (_rows != _height) {
        throw std::logic_error("an image was packed without all of its rows");
    }
    const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kCompressionLevel));
    if (!compressor) {
        throw std::runtime_error("out of memory for the page compressor");
    }
    CompressedRaster raster;
    raster.width = _width;
    raster.height = _height;
    raster.gray = _gray;
    raster.pixels = zlibCompress(compressor.get(), _samples);
    _samples = QByteArray();
    if (_translucent) {
        raster.alpha = zlibCompress(compressor.get(), _alpha);
    }
    _alpha = QByteArray();
    return raster;
}

CompressedRaster packRaster(const QImage &image, bool gray)
{
    if (image.isNull()) {
        throw std::invalid_argument("cannot pack an empty image");
    }
    RasterPacker packer(image.width(), image.height(), gray);
    packer.addRows(image);
    return packer.finish();
}

} // namespace zelmora::print
