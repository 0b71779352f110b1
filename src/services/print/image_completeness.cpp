#include "services/print/image_completeness.h"

#include <algorithm>
#include <cstring>

namespace zelmora::print {

namespace {

const QString kCutShort = QStringLiteral("The %1 image is cut short: its data ends before the picture does");

QString cutShort(const char *format)
{
    return kCutShort.arg(QLatin1String(format));
}

uint be16(const uchar *p)
{
    return uint(p[0]) << 8 | p[1];
}

uint le16(const uchar *p)
{
    return uint(p[1]) << 8 | p[0];
}

quint32 le32(const uchar *p)
{
    return quint32(le16(p + 2)) << 16 | le16(p);
}

quint32 be32(const uchar *p)
{
    return quint32(be16(p)) << 16 | be16(p + 2);
}

bool isFrameMarker(uchar marker)
{
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Sub-blocks of a GIF extension or picture, each a length byte and that many bytes, up to an empty one. Returns the
// position after them, or -1 when the data ends first.
qint64 skipGifSubBlocks(const uchar *p, qint64 size, qint64 pos)
{
    while (pos < size) {
        const uchar length = p[pos++];
        if (length == 0)
            return pos;
        pos += length;
    }
    return -1;
}

QString gifDamage(const uchar *p, qint64 size)
{
    if (size < 13)
        return cutShort("GIF");
    const auto colourTable = [](uchar flags) { return (flags & 0x80) ? qint64(3) << ((flags & 7) + 1) : 0; };
    qint64 pos = 13 + colourTable(p[10]);
    while (pos < size) {
        const uchar block = p[pos++];
        if (block == 0x21) { // extension: label, then sub-blocks
            pos = pos < size ? skipGifSubBlocks(p, size, pos + 1) : -1;
        } else if (block == 0x2c) { // picture: descriptor, local colour table, code size, then sub-blocks
            if (pos + 9 > size)
                return cutShort("GIF");
            pos += 9 + colourTable(p[pos + 8]) + 1;
            return pos <= size && skipGifSubBlocks(p, size, pos) >= 0 ? QString() : cutShort("GIF");
        } else if (block == 0x3b) {
            return QStringLiteral("The GIF image holds no picture");
        } else {
            return QStringLiteral("The GIF image is damaged: an unknown block at byte %1").arg(pos - 1);
        }
        if (pos < 0)
            return cutShort("GIF");
    }
    return cutShort("GIF");
}

QString bmpDamage(const uchar *p, qint64 size)
{
    if (size < 18 || p[0] != 'B' || p[1] != 'M')
        return {};
    const qint64 offset = le32(p + 10);
    const quint32 headerSize = le32(p + 14);
    qint64 width = 0;
    qint64 height = 0;
    uint bits = 0;
    quint32 compression = 0;
    if (headerSize == 12) {
        if (size < 26)
            return cutShort("BMP");
        width = le16(p + 18);
        height = le16(p + 20);
        bits = le16(p + 24);
    } else if (headerSize >= 40) {
        if (size < 34)
            return cutShort("BMP");
        width = qint32(le32(p + 18));
        height = qint32(le32(p + 22));
        bits = le16(p + 28);
        compression = le32(p + 30);
    } else {
        return {};
    }
    if (compression == 0 || compression == 3 || compression == 6) { // uncompressed rows, padded to 4 bytes
        const qint64 row = (qAbs(width) * bits + 31) / 32 * 4;
        // Sizes past what any budget allows are the decoder's to refuse; this only asks whether the rows are there.
        if (row > 0 && qAbs(height) > (qint64(1) << 40) / row)
            return {};
        return offset + row * qAbs(height) <= size ? QString() : cutShort("BMP");
    }
    if (compression == 1 || compression == 2) { // run-length coded, up to the end-of-bitmap escape
        for (qint64 pos = offset; pos + 2 <= size;) {
            const uchar count = p[pos];
            const uchar code = p[pos + 1];
            pos += 2;
            if (count > 0 || code == 0)
                continue;
            if (code == 1)
                return {};
            if (code == 2) {
                pos += 2;
                continue;
            }
            const qint64 bytes = compression == 1 ? code : (code + 1) / 2;
            pos += bytes + (bytes & 1);
        }
        return cutShort("BMP");
    }
    return {};
}

QString tgaDamage(const uchar *p, qint64 size)
{
    if (size < 18)
        return cutShort("TGA");
    const uint type = p[2];
    const qint64 width = le16(p + 12);
    const qint64 height = le16(p + 14);
    const qint64 pixelBytes = (p[16] + 7) / 8;
    const qint64 colourMap = p[1] ? qint64(le16(p + 5)) * ((p[7] + 7) / 8) : 0;
    qint64 pos = 18 + p[0] + colourMap;
    const qint64 pixels = width * height;
    if (type == 1 || type == 2 || type == 3)
        return pos + pixels * pixelBytes <= size ? QString() : cutShort("TGA");
    if (type == 9 || type == 10 || type == 11) {
        for (qint64 done = 0; done < pixels;) {
            if (pos >= size)
                return cutShort("TGA");
            const uchar packet = p[pos++];
            const qint64 count = (packet & 0x7f) + 1;
            pos += (packet & 0x80) ? pixelBytes : count * pixelBytes;
            done += count;
        }
        return pos <= size ? QString() : cutShort("TGA");
    }
    return {};
}

QString psdDamage(const uchar *p, qint64 size)
{
    if (size < 26)
        return cutShort("PSD");
    const qint64 channels = be16(p + 12);
    const qint64 height = be32(p + 14);
    const qint64 width = be32(p + 18);
    const qint64 depth = be16(p + 22);
    qint64 pos = 26;
    for (int section = 0; section < 3; ++section) { // colour mode data, image resources, layers and masks
        if (pos + 4 > size)
            return cutShort("PSD");
        pos += 4 + qint64(be32(p + pos));
    }
    if (pos + 2 > size)
        return cutShort("PSD");
    const uint compression = be16(p + pos);
    pos += 2;
    const qint64 rows = channels * height;
    if (compression == 0) {
        const qint64 row = (width * depth + 7) / 8;
        if (row > 0 && rows > (qint64(1) << 40) / row)
            return {};
        return pos + rows * row <= size ? QString() : cutShort("PSD");
    }
    if (compression == 1) { // PackBits: a table of each row's byte count, then the rows
        if (pos + rows * 2 > size)
            return cutShort("PSD");
        qint64 data = 0;
        for (qint64 i = 0; i < rows; ++i)
            data += be16(p + pos + 2 * i);
        return pos + rows * 2 + data <= size ? QString() : cutShort("PSD");
    }
    return {};
}

// A length field that claims more bytes than the file holds makes some decoders reserve that much memory before they
// find the data missing (libpng takes 1 GB for an ancillary chunk that claims it), so such a file is refused here.
QString lengthPastEnd(const char *format, const char *part, qint64 at)
{
    return QStringLiteral(
               "The %1 image is cut short or damaged: its %2 at byte %3 claims more data than the file holds")
        .arg(QLatin1String(format), QLatin1String(part))
        .arg(at);
}

// Chunks of length, type, data and checksum, up to IEND. A file that stops between two chunks is left to libpng, which
// reports missing picture data itself; only a chunk reaching past the end is refused here.
QString pngDamage(const uchar *p, qint64 size)
{
    for (qint64 pos = 8; pos + 8 <= size;) {
        const qint64 length = be32(p + pos);
        if (length > 0x7fffffff || pos + 12 + length > size)
            return lengthPastEnd("PNG", "chunk", pos);
        if (std::memcmp(p + pos + 4, "IEND", 4) == 0)
            return {};
        pos += 12 + length;
    }
    return {};
}

// RIFF: the container's own size, then chunks of four-letter name, size and data padded to an even length.
QString webpDamage(const uchar *p, qint64 size)
{
    if (size < 12)
        return cutShort("WebP");
    const qint64 end = 8 + qint64(le32(p + 4));
    if (end > size)
        return lengthPastEnd("WebP", "RIFF header", 0);
    for (qint64 pos = 12; pos + 8 <= end;) {
        const qint64 length = le32(p + pos + 4);
        if (pos + 8 + length > end)
            return lengthPastEnd("WebP", "chunk", pos);
        pos += 8 + length + (length & 1);
    }
    return {};
}

// The first directory, the one printed: its entry table, and the strips or tiles its picture is stored in. Other
// entries are libtiff's to judge; it reads large ones piece by piece rather than trusting their counts.
QString tiffDamage(const uchar *p, qint64 size)
{
    if (size < 8)
        return cutShort("TIFF");
    const bool little = p[0] == 'I';
    const auto u16 = [p, little](qint64 at) { return little ? le16(p + at) : be16(p + at); };
    const auto u32 = [p, little](qint64 at) { return little ? le32(p + at) : be32(p + at); };
    if (u16(2) != 42) // BigTIFF and anything else are left to libtiff
        return {};
    const qint64 directory = u32(4);
    if (directory < 8 || directory + 2 > size)
        return lengthPastEnd("TIFF", "directory offset", 4);
    const qint64 entries = u16(directory);
    if (directory + 2 + entries * 12 > size)
        return lengthPastEnd("TIFF", "directory", directory);

    // The pieces' tables, as one entry each: libtiff takes the first of a tag that a directory repeats, and a file can
    // repeat one 65535 times, each pointing at the same large table.
    struct Table
    {
        qint64 entry = -1; // where the directory entry is; -1 when the directory has none
        qint64 at = 0;     // where its values are
        qint64 count = 0;
        qint64 width = 0; // bytes per value: 2 or 4
    };
    Table strips[2]; // StripOffsets (273), StripByteCounts (279)
    Table tiles[2];  // TileOffsets (324), TileByteCounts (325)
    for (qint64 i = 0; i < entries; ++i) {
        const qint64 entry = directory + 2 + i * 12;
        const uint tag = u16(entry);
        Table *table = tag == 273   ? &strips[0]
                       : tag == 279 ? &strips[1]
                       : tag == 324 ? &tiles[0]
                       : tag == 325 ? &tiles[1]
                                    : nullptr;
        if (!table || table->entry >= 0)
            continue;
        const uint type = u16(entry + 2);
        table->entry = entry;
        table->count = u32(entry + 4);
        table->width = type == 3 ? 2 : type == 4 || type == 16 ? 4 : 0; // SHORT or LONG
        if (table->width == 0)
            continue;
        table->at = table->count * table->width <= 4 ? entry + 8 : qint64(u32(entry + 8));
        if (table->at + table->count * table->width > size)
            return lengthPastEnd("TIFF", tag == 273 || tag == 324 ? "piece offset table" : "piece size table", entry);
    }
    // The values are read where they lie, never copied: a count is the file's word, and a table that fits in the
    // file still holds a quarter as many values as the file has bytes. Past kMaxPieces the rest is libtiff's.
    constexpr qint64 kMaxPieces = qint64(1) << 20;
    for (const Table *pair : {strips, tiles}) {
        const Table &offsets = pair[0];
        const Table &byteCounts = pair[1];
        if (offsets.width == 0 || byteCounts.width == 0)
            continue;
        const qint64 pieces = std::min({offsets.count, byteCounts.count, kMaxPieces});
        for (qint64 i = 0; i < pieces; ++i) {
            const auto value = [&](const Table &table) {
                return table.width == 2 ? qint64(u16(table.at + 2 * i)) : qint64(u32(table.at + 4 * i));
            };
            const qint64 offset = value(offsets);
            if (offset + value(byteCounts) > size)
                return lengthPastEnd("TIFF", "strip or tile", offset);
        }
    }
    return {};
}

} // namespace

JpegStructure readJpegStructure(const QByteArray &data)
{
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    const qint64 size = data.size();
    JpegStructure jpeg;
    if (size < 2 || p[0] != 0xff || p[1] != 0xd8)
        return jpeg;
    jpeg.isJpeg = true;
    const auto damaged = [&jpeg](const QString &why) {
        jpeg.damage = QStringLiteral("The JPEG image is damaged: ") + why;
        return jpeg;
    };
    const auto cut = [&jpeg] {
        jpeg.damage = cutShort("JPEG");
        return jpeg;
    };

    bool frame = false;
    bool scanned = false;
    qint64 pos = 2;
    while (true) {
        if (pos >= size)
            return cut();
        if (p[pos] != 0xff)
            return damaged(QStringLiteral("stray data between its segments at byte %1").arg(pos));
        while (pos < size && p[pos] == 0xff) // fill bytes may precede a marker
            ++pos;
        if (pos >= size)
            return cut();
        const uchar marker = p[pos++];
        if (marker == 0xd9) {
            if (!scanned)
                return damaged(QStringLiteral("it ends before any picture data"));
            return jpeg;
        }
        if (marker == 0x00 || marker == 0xd8)
            return damaged(QStringLiteral("a misplaced marker at byte %1").arg(pos - 2));
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) // markers without a segment
            continue;

        if (pos + 2 > size)
            return cut();
        const qint64 length = be16(p + pos);
        if (length < 2)
            return damaged(QStringLiteral("a segment of impossible length at byte %1").arg(pos - 2));
        if (pos + length > size)
            return cut();
        const uchar *body = p + pos + 2;
        const qint64 bodyLength = length - 2;
        if (isFrameMarker(marker)) {
            if (bodyLength < 6 || bodyLength != 6 + 3 * qint64(body[5]))
                return damaged(QStringLiteral("a malformed frame header"));
            if (!frame) {
                jpeg.frameType = marker;
                jpeg.precision = body[0];
                jpeg.height = int(be16(body + 1));
                jpeg.width = int(be16(body + 3));
                jpeg.components = body[5];
                frame = true;
            }
        } else if (marker == 0xee && bodyLength >= 5 && std::memcmp(body, "Adobe", 5) == 0) {
            jpeg.adobe = true;
        }
        pos += length;
        if (marker != 0xda)
            continue;

        if (!frame)
            return damaged(QStringLiteral("picture data before its frame header"));
        if (bodyLength < 1 || bodyLength != 4 + 2 * qint64(body[0]))
            return damaged(QStringLiteral("a malformed scan header"));
        // The entropy-coded data runs to the next marker; inside it 0xff is followed by a stuffed zero or is a
        // restart marker.
        while (true) {
            const void *found = pos < size ? std::memchr(p + pos, 0xff, size_t(size - pos)) : nullptr;
            if (!found)
                return cut();
            qint64 next = static_cast<const uchar *>(found) - p + 1;
            while (next < size && p[next] == 0xff)
                ++next;
            if (next >= size)
                return cut();
            if (p[next] == 0x00 || (p[next] >= 0xd0 && p[next] <= 0xd7)) {
                pos = next + 1;
                continue;
            }
            pos = next - 1; // the 0xff before the marker
            break;
        }
        scanned = true;
    }
}

QString incompleteImageData(const QByteArray &data, QByteArrayView format)
{
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    const qint64 size = data.size();
    const QByteArray name = format.toByteArray().toLower();
    if (name == "jpeg" || name == "jpg")
        return readJpegStructure(data).damage;
    if (name == "gif")
        return gifDamage(p, size);
    if (name == "bmp")
        return bmpDamage(p, size);
    if (name == "tga")
        return tgaDamage(p, size);
    if (name == "psd")
        return psdDamage(p, size);
    if (name == "png")
        return pngDamage(p, size);
    if (name == "webp")
        return webpDamage(p, size);
    if (name == "tif" || name == "tiff")
        return tiffDamage(p, size);
    return {};
}

} // namespace zelmora::print
