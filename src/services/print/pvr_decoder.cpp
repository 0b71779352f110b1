/*
 * Recognises a PVR v3 texture by its magic number and turns its first surface into a
 * four-bytes-a-pixel QImage. Decoding reads fixed little-endian header fields, derives the channel
 * order from the pixel format, checks the size against the limit and the bytes present, and only
 * then allocates the image and copies pixels. Every refusal is an exception whose text starts with
 * the same prefix, so no partly filled image is returned.
 */
#include "services/print/pvr_decoder.h"

#include <QtEndian>

#include <array>
#include <stdexcept>

namespace zelmora::print {

namespace {

constexpr quint32 kPvrMagic = 0x03525650; // "PVR\x03" read as a little-endian word
constexpr qsizetype kHeaderSize = 52;
constexpr quint32 kFlagPremultiplied = 0x02;
// Channel types whose 8-bit samples map straight to 0..255.
constexpr quint32 kUnsignedByteNormalised = 0;
constexpr quint32 kUnsignedByte = 2;

// Works at any alignment but checks no bounds: the caller must have made sure that four bytes
// exist at the offset.
quint32 word(const QByteArray &data, qsizetype offset)
{
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

std::runtime_error pvrError(const QString &text)
{
    return std::runtime_error(("PVR image: " + text).toStdString());
}

} // namespace

bool isPvrData(const QByteArray &data)
{
    return data.size() >= 4 && word(data, 0) == kPvrMagic;
}

QImage decodePvr(const QByteArray &data, qint64 maxPixels)
{
    if (!isPvrData(data))
        throw pvrError("not a PVR v3 texture");
    // Must come before the field reads below, the last of which takes bytes 48 to 51 of the
    // 52-byte header.
    if (data.size() < kHeaderSize)
        throw pvrError("the header is truncated");

    const quint32 flags = word(data, 4);
    const quint32 channelNames = word(data, 8);
    const quint32 channelBits = word(data, 12);
    const quint32 channelType = word(data, 20);
    const qint64 height = word(data, 24);
    const qint64 width = word(data, 28);
    const qint64 depth = word(data, 32);
    const qint64 metadataSize = word(data, 48);

    // With the upper half of the format zero, the lower half names a compression scheme rather than channels.
    if (channelBits == 0)
        throw pvrError(
            QString("PVR texture compression (PVRTC/ETC/DXT/ASTC...) is not supported (format %1)").arg(channelNames));
    if (channelType != kUnsignedByteNormalised && channelType != kUnsignedByte)
        throw pvrError(QString("channel type %1 is not supported; only 8-bit unsigned channels are").arg(channelType));

    // The lowest byte describes the first channel in memory, and a pair of zero name and zero bits
    // ends the list. Names "bgr" with bits 8, 8, 8, 0 give three channels, so three bytes a pixel.
    std::array<char, 4> names{};
    int channels = 0;
    for (int i = 0; i < 4; ++i) {
        const char name = char((channelNames >> (8 * i)) & 0xff);
        const int bits = int((channelBits >> (8 * i)) & 0xff);
        if (name == 0 && bits == 0)
            break;
        if (bits != 8 || QByteArrayView("rgbal").indexOf(name) < 0)
            throw pvrError("only uncompressed formats with 8-bit r, g, b, a or l channels are supported");
        names[channels++] = name;
    }
    if (channels == 0)
        throw pvrError("the pixel format names no channel");

    // Also keeps the divisions by height and by rowBytes below from dividing by zero.
    if (width <= 0 || height <= 0)
        throw pvrError("the texture has no pixels");
    // Each side may be up to 2^32 - 1, so their product could overflow; this compares the same without multiplying.
    if (width > maxPixels / height)
        throw pvrError(QString("the image is too large (%1 x %2 pixels, at most %3 megapixels)")
                           .arg(width)
                           .arg(height)
                           .arg(maxPixels / 1'000'000));
    // A depth of 0 passes and is treated like 1.
    if (depth > 1)
        throw pvrError("volume textures are not supported");

    // The top mip level of the first surface and face comes first after the metadata.
    const qint64 offset = kHeaderSize + metadataSize;
    const qint64 rowBytes = width * channels;
    // Rows are taken as tightly packed. Dividing rounds down, so a partial last row counts as
    // missing: 100 x 100 pixels of three channels need 30000 bytes, and 29999 / 300 gives 99 rows,
    // which is refused.
    if (offset > data.size() || (data.size() - offset) / rowBytes < height)
        throw pvrError("the pixel data is truncated");

    const bool premultiplied = (flags & kFlagPremultiplied) != 0;
    // The flag only selects how Qt interprets the colours; the samples are copied unchanged either
    // way.
    QImage image(int(width), int(height),
                 premultiplied ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBA8888);
    if (image.isNull())
        throw pvrError("out of memory");

    const auto *source = reinterpret_cast<const uchar *>(data.constData() + offset);
    for (int y = 0; y < height; ++y) {
        const uchar *in = source + y * rowBytes;
        uchar *out = image.scanLine(y);
        for (int x = 0; x < width; ++x, in += channels, out += 4) {
            // Channels a texture leaves out read as black and opaque.
            out[0] = out[1] = out[2] = 0;
            out[3] = 255;
            // Each byte goes to the slot its name selects: "bgra" bytes 10, 20, 30, 255 become 30,
            // 20, 10, 255.
            for (int c = 0; c < channels; ++c) {
                switch (names[c]) {
                case 'r':
                    out[0] = in[c];
                    break;
                case 'g':
                    out[1] = in[c];
                    break;
                case 'b':
                    out[2] = in[c];
                    break;
                case 'a':
                    out[3] = in[c];
                    break;
                case 'l':
                    out[0] = out[1] = out[2] = in[c];
                    break;
                }
            }
        }
    }
    return image;
}

} // namespace zelmora::print
