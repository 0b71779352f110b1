#include "services/print/raster_packing.h"

#include "services/print/gray.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelmora::print {

// Rows are compressed one at a time, straight after they are packed, while they are still in the cache; the page's
// samples are never held uncompressed. Level 1: higher levels buy little on scanned-looking pages and cost several
// times as much. Gray pages look for runs of one byte only (zlib's RLE strategy), which is as fast as any other
// setting on text and twice as fast on photographs; colour pages repeat every third byte, which only the full
// search finds.
class RasterPacker::Deflater
{
public:
    Deflater(bool gray, qint64 expectedBytes)
    {
        if (deflateInit2(&_stream, 1, Z_DEFLATED, -MAX_WBITS, 8, gray ? Z_RLE : Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("out of memory for the page compressor");
        // Room for the stored worst case, which costs nothing until it is written: untouched pages stay unbacked.
        _out = QByteArray(qsizetype(deflateBound(&_stream, uLong(expectedBytes)) + 64), Qt::Uninitialized);
    }
    ~Deflater() { deflateEnd(&_stream); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    void add(const uchar *bytes, size_t length)
    {
        _adler = adler32_z(_adler, bytes, length);
        _length += qint64(length);
        run(bytes, length, Z_NO_FLUSH);
    }

    // A part that is not last ends with an empty stored block, on a byte boundary, so that the next part's blocks
    // can follow it; the last ends the stream.
    PackedPart finish(bool last)
    {
        run(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH);
        PackedPart part;
        _out.truncate(qsizetype(_stream.total_out));
        _out.squeeze();
        part.deflate = std::move(_out);
        part.adler = quint32(_adler);
        part.length = _length;
        return part;
    }

private:
    void run(const uchar *bytes, size_t length, int flush)
    {
        _stream.next_in = const_cast<Bytef *>(bytes);
        _stream.avail_in = uInt(length);
        for (;;) {
            const qsizetype used = qsizetype(_stream.total_out);
            if (_out.size() - used < 64)
                _out.resize(_out.size() + std::max<qsizetype>(_out.size() / 2, 1 << 16));
            _stream.next_out = reinterpret_cast<Bytef *>(_out.data()) + used;
            _stream.avail_out = uInt(std::min<qsizetype>(_out.size() - used, 1 << 30));
            const int result = deflate(&_stream, flush);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                throw std::runtime_error("compressing a page raster failed");
            const bool drained = _stream.avail_in == 0 && _stream.avail_out != 0;
            if (flush == Z_FINISH ? result == Z_STREAM_END : drained)
                return;
        }
    }

    z_stream _stream{};
    QByteArray _out;
    uLong _adler = adler32(0, nullptr, 0);
    qint64 _length = 0;
};

namespace {

// Poppler's rounding of x / 255, for x up to 255 * 255.
inline quint32 div255(quint32 x)
{
    return (x + (x >> 8) + 0x80) >> 8;
}

// Rendered colours (bytes R, G, B) laid on white paper in proportion to how much of each pixel was covered, as
// Poppler does when it finishes a page (its compositeBackground): untouched is paper, covered is the colour, between
// is a mix of both. Out come 0xffRRGGBB words.
void layOnWhite(const uchar *rgb, const uchar *coverage, quint32 *out, int width)
{
    for (int x = 0; x < width; ++x, rgb += 3) {
        const quint32 a = coverage[x];
        if (a == 255) {
            out[x] = 0xff000000u | quint32(rgb[0]) << 16 | quint32(rgb[1]) << 8 | rgb[2];
        } else if (a == 0) {
            out[x] = 0xffffffffu;
        } else {
            const quint32 paper = (255 - a) * 255;
            out[x] = 0xff000000u | div255(paper + a * rgb[0]) << 16 | div255(paper + a * rgb[1]) << 8 |
                     div255(paper + a * rgb[2]);
        }
    }
}

// Whether nothing was drawn anywhere in a row, tested 64 bytes at a time so that the compiler vectorises it and a
// row of print stops within its first inked block.
bool untouched(const uchar *coverage, int width)
{
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        quint64 any = 0;
        for (int k = 0; k < 64; k += 8) {
            quint64 eight;
            std::memcpy(&eight, coverage + x + k, 8);
            any |= eight;
        }
        if (any)
            return false;
    }
    for (; x < width; ++x) {
        if (coverage[x])
            return false;
    }
    return true;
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

QByteArray zlibHeader()
{
    // Deflate, 32 KiB window, fastest level; the check bits make the two bytes a multiple of 31.
    return QByteArray("\x78\x01", 2);
}

QByteArray bigEndian(quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

} // namespace

QByteArray joinParts(const std::vector<PackedPart> &parts)
{
    qsizetype size = 6;
    for (const PackedPart &part : parts)
        size += part.deflate.size();
    QByteArray stream = zlibHeader();
    stream.reserve(size);
    uLong adler = adler32(0, nullptr, 0);
    for (const PackedPart &part : parts) {
        stream += part.deflate;
        // z_off_t is 32 bits on Windows; a part is a band of at most a few hundred megabytes.
        adler = adler32_combine(adler, part.adler, z_off_t(part.length));
    }
    stream += bigEndian(quint32(adler));
    return stream;
}

RasterPacker::RasterPacker(int width, int height, bool gray) : _width(width), _height(height), _gray(gray)
{
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("cannot pack an empty image");
    }
    const int channels = gray ? 1 : 3;
    _samples = std::make_unique<Deflater>(gray, qint64(width) * height * channels);
    _row.resize(size_t(width) * 4);
    _words.resize(size_t(width));
    _white.assign(size_t(width) * size_t(channels), 0xff);
}

RasterPacker::~RasterPacker() = default;

void RasterPacker::startAlpha()
{
    // The rows packed so far came from bands without an alpha channel: opaque.
    _alpha = QByteArray(qsizetype(_width) * _height, Qt::Uninitialized);
    std::memset(_alpha.data(), 0xff, size_t(_width) * size_t(_rows));
}

void RasterPacker::packWhiteRow()
{
    // White stays white in gray (0.299 + 0.587 + 0.114 = 1).
    _samples->add(_white.data(), _white.size());
    if (!_alpha.isEmpty())
        std::memset(_alpha.data() + qsizetype(_rows) * _width, 0xff, size_t(_width));
    ++_rows;
}

// One row of 0xAARRGGBB words of an image without an alpha plane so far.
void RasterPacker::packWords(const quint32 *words, bool opaqueFormat)
{
    if (isOpaqueWhite(reinterpret_cast<const QRgb *>(words), _width, opaqueFormat)) {
        packWhiteRow();
        return;
    }
    if (_gray) {
        convertWordsToGray(words, _row.data(), _width);
        _samples->add(_row.data(), size_t(_width));
    } else {
        for (int x = 0; x < _width; ++x) {
            _row[size_t(3 * x)] = uchar(words[x] >> 16);
            _row[size_t(3 * x + 1)] = uchar(words[x] >> 8);
            _row[size_t(3 * x + 2)] = uchar(words[x]);
        }
        _samples->add(_row.data(), size_t(_width) * 3);
    }
    ++_rows;
}

void RasterPacker::addRowsOnWhitePaper(std::span<const RenderedRows> pieces, int rows)
{
    if (rows <= 0 || rows > _height - _rows) {
        throw std::invalid_argument("an image band does not fit the image being packed");
    }
    int covered = 0;
    for (const RenderedRows &piece : pieces) {
        if (piece.left != covered || piece.width <= 0 || piece.rowBytes < qsizetype(piece.width) * 3)
            throw std::invalid_argument("the pieces of an image band do not fit side by side");
        covered += piece.width;
    }
    if (covered != _width) {
        throw std::invalid_argument("the pieces of an image band do not cover its width");
    }
    for (int y = 0; y < rows; ++y) {
        // Most rows of a printed page are blank paper.
        const bool blank = std::all_of(pieces.begin(), pieces.end(), [y](const RenderedRows &piece) {
            return untouched(piece.coverage + qsizetype(y) * piece.width, piece.width);
        });
        if (blank) {
            packWhiteRow();
            continue;
        }
        for (const RenderedRows &piece : pieces)
            layOnWhite(piece.rgb + y * piece.rowBytes, piece.coverage + qsizetype(y) * piece.width,
                       _words.data() + piece.left, piece.width);
        packWords(_words.data(), true);
    }
}

void RasterPacker::addRows(const QImage &band)
{
    if (band.isNull() || band.width() != _width || band.height() > _height - _rows) {
        throw std::invalid_argument("an image band does not fit the image being packed");
    }
    // Poppler's 0xAARRGGBB words (RGB32) are packed as they lie, which spares a converted copy of the page. Other
    // formats go through Qt's conversion first.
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
    const bool opaqueFormat = rgba.format() == QImage::Format_RGB32;
    const int channels = _gray ? 1 : 3;
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *source = rgba.constScanLine(y);
        if (argbWords && _alpha.isEmpty()) {
            packWords(reinterpret_cast<const quint32 *>(source), opaqueFormat);
            continue;
        }
        if (argbWords && isOpaqueWhite(reinterpret_cast<const QRgb *>(source), _width, opaqueFormat)) {
            packWhiteRow();
            continue;
        }
        // Rows with an alpha plane: pictures with transparency, rare and small next to pages.
        if (argbWords) {
            wordsToRgba(reinterpret_cast<const QRgb *>(source), _row.data(), _width, opaqueFormat);
            source = _row.data();
        }
        if (_gray) {
            convertToGray(source, _row.data(), qsizetype(_width) * 4);
            source = _row.data();
        }
        auto *alphaOut = reinterpret_cast<uchar *>(_alpha.data()) + qsizetype(_rows) * _width;
        for (int x = 0; x < _width; ++x) {
            const uchar alpha = mayBeTranslucent ? source[4 * x + 3] : uchar(255);
            _translucent |= alpha != 255;
            alphaOut[x] = alpha;
        }
        auto *packed = reinterpret_cast<uchar *>(_words.data()); // four bytes a pixel, room for three
        for (int x = 0; x < _width; ++x) {
            for (int c = 0; c < channels; ++c)
                packed[channels * x + c] = source[4 * x + c];
        }
        _samples->add(packed, size_t(_width) * size_t(channels));
        ++_rows;
    }
}

PackedPart RasterPacker::finishPart(bool last)
{
    if (_rows != _height) {
        throw std::logic_error("an image was packed without all of its rows");
    }
    if (_translucent) {
        throw std::logic_error("an image packed in parts cannot carry a soft mask");
    }
    return _samples->finish(last);
}

CompressedRaster RasterPacker::finish()
{
    if (_rows != _height) {
        throw std::logic_error("an image was packed without all of its rows");
    }
    CompressedRaster raster;
    raster.width = _width;
    raster.height = _height;
    raster.gray = _gray;
    raster.pixels = joinParts({_samples->finish(true)});
    _samples.reset();
    if (_translucent) {
        Deflater mask(true, _alpha.size());
        mask.add(reinterpret_cast<const uchar *>(_alpha.constData()), size_t(_alpha.size()));
        raster.alpha = joinParts({mask.finish(true)});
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
