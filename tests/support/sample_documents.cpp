/*
 * Builds test documents and pictures as bytes in memory: well-formed ones, and ones whose headers
 * claim more than they hold or whose page tree is broken. Formats laid out by hand are appended
 * field by field, so the order of the calls is the file's layout. channelBytes supplies the pixels
 * behind the PSD and TGA headers, while encodeImage lets Qt write a picture, which some functions
 * then patch at fixed offsets. The PDFs with odd page trees go through pdfFromObjects, which works
 * out the offset table. The noise in photos has a fixed seed, so their pixels repeat from run to
 * run.
 */
#include "support/sample_documents.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <QtEndian>

#include <OpenEXR/ImfRgbaFile.h>
#include <poppler-qt6.h>
#include <zlib.h>

#include <algorithm>
#include <array>

QByteArray makePdf(int pages, const QColor &fill)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 72 dots an inch one painter unit is one PDF point.
    writer.setResolution(72);
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        // The writer opens with a page already there, so three pages need two calls of newPage().
        if (page > 0)
            writer.newPage();
        painter.fillRect(QRect(50, 50, 400, 300), fill);
        painter.drawText(QPoint(60, 500), QStringLiteral("Page %1").arg(page + 1));
    }
    // Ending the painter makes the writer finish the file; before that the bytes are no complete
    // PDF.
    painter.end();
    return bytes;
}

QByteArray encodeImage(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, 90))
        qFatal("could not write a %s fixture", format);
    return bytes;
}

QByteArray makeJpeg(int width, int height, const QColor &fill)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(fill);
    return encodeImage(image, "JPG");
}

QImage makePhoto(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(2024);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Noise runs from -32 to 31 over a smooth gradient. Halfway across a 100 pixel wide
            // picture red is 127 plus noise, so 95 to 158; the clamp matters near the edges.
            const int noise = int(random.bounded(64)) - 32;
            row[x] = qRgb(std::clamp(x * 255 / width + noise, 0, 255), std::clamp(y * 255 / height + noise, 0, 255),
                          std::clamp(128 + noise, 0, 255));
        }
    }
    return image;
}

QByteArray makePhotoJpeg(int width, int height)
{
    return encodeImage(makePhoto(width, height), "JPG");
}

QByteArray jpegWithExifOrientation(const QByteArray &jpeg, quint16 orientation)
{
    // The explicit size keeps the zero byte, at which a plain C string would end.
    QByteArray tiff("II*\0", 4);
    auto appendLe = [&tiff](auto value) {
        char raw[sizeof(value)];
        qToLittleEndian(value, raw);
        tiff.append(raw, sizeof(value));
    };
    appendLe(quint32(8));      // first IFD right after the header
    appendLe(quint16(1));      // one entry
    appendLe(quint16(0x0112)); // Orientation
    appendLe(quint16(3));      // SHORT
    appendLe(quint32(1));
    appendLe(orientation);
    // The value field is four bytes wide and a SHORT fills only the first two.
    appendLe(quint16(0));
    appendLe(quint32(0)); // no further IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xff\xe1", 2);
    // The segment length is big-endian, unlike the TIFF data inside, and counts its own two bytes:
    // 6 + 26 bytes of payload give 34, written as 0x00 0x22.
    segment.append(char((payload.size() + 2) >> 8)).append(char((payload.size() + 2) & 0xff)).append(payload);
    // The segment goes between the two-byte start marker and the rest of the JPEG.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QByteArray makePngClaiming(quint32 width, quint32 height)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png = encodeImage(image, "PNG");
    char *ihdr = png.data() + 12; // signature (8), length (4), then "IHDR" + 13 data bytes + CRC
    qToBigEndian(width, ihdr + 4);
    qToBigEndian(height, ihdr + 8);
    // The checksum covers the type and the 13 data bytes. Left as it was, it would let a reader
    // reject the header as corrupt before it looks at the claimed size; the pixel data stays that
    // of a 4 x 4 picture.
    qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef *>(ihdr), 17)), ihdr + 17);
    return png;
}

int pdfPageCount(const QByteArray &pdf)
{
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    // -1 tells a document that does not load from one with zero pages.
    return document ? document->numPages() : -1;
}

QByteArray encodePsd(const QImage &image)
{
    QByteArray out("8BPS");
    appendBe<quint16>(out, 1);
    out.append(6, '\0');
    appendBe<quint16>(out, 3); // channels
    appendBe<quint32>(out, quint32(image.height()));
    appendBe<quint32>(out, quint32(image.width()));
    appendBe<quint16>(out, 8); // bits a channel
    appendBe<quint16>(out, 3); // RGB
    appendBe<quint32>(out, 0); // colour mode data
    appendBe<quint32>(out, 0); // image resources
    appendBe<quint32>(out, 0); // layers and masks
    appendBe<quint16>(out, 0); // raw image data
    // PSD keeps its channels apart: the whole red plane, then green, then blue, hence one call for
    // each.
    for (const char *channel : {"r", "g", "b"})
        out.append(channelBytes(image, channel));
    return out;
}

QByteArray encodeTga(const QImage &image, bool footer)
{
    QByteArray out;
    out.append(char(0)).append(char(0)).append(char(2));
    out.append(5, '\0'); // no colour map
    appendLe<quint16>(out, 0);
    appendLe<quint16>(out, 0);
    appendLe<quint16>(out, quint16(image.width()));
    appendLe<quint16>(out, quint16(image.height()));
    // 24 bits a pixel, and a first row at the top, which is the order channelBytes writes. Without
    // that flag the picture would be read upside down.
    out.append(char(24)).append(char(0x20));
    out.append(channelBytes(image, "bgr"));
    if (footer)
        out.append(8, '\0').append("TRUEVISION-XFILE.", 18);
    return out;
}

QByteArray encodePvr(QByteArray channelNames, quint32 channelBits, quint32 width, quint32 height,
                     const QByteArray &pixels, quint32 flags, const QByteArray &metadata)
{
    QByteArray out;
    appendLe<quint32>(out, 0x03525650);
    appendLe<quint32>(out, flags);
    // The name field is exactly four bytes: "rgb" gets a zero appended, and a longer name is cut.
    channelNames.resize(4, '\0');
    out.append(channelNames);
    appendLe<quint32>(out, channelBits);
    appendLe<quint32>(out, 0); // linear colour space
    appendLe<quint32>(out, 0); // unsigned normalised bytes
    appendLe<quint32>(out, height);
    appendLe<quint32>(out, width);
    appendLe<quint32>(out, 1); // depth
    appendLe<quint32>(out, 1); // surfaces
    appendLe<quint32>(out, 1); // faces
    appendLe<quint32>(out, 1); // mip levels
    appendLe<quint32>(out, quint32(metadata.size()));
    return out + metadata + pixels;
}

// Gives the pixels row by row from the top without padding, one byte for each letter of `order`; a
// 2 x 1 picture with "bgr" gives 6 bytes. Letters other than r, g, b and l (gray) yield alpha.
QByteArray channelBytes(const QImage &image, const char *order)
{
    QByteArray out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            for (const char *c = order; *c; ++c)
                out.append(char(*c == 'r'   ? qRed(p)
                                : *c == 'g' ? qGreen(p)
                                : *c == 'b' ? qBlue(p)
                                : *c == 'l' ? qGray(p)
                                            : qAlpha(p)));
        }
    return out;
}

QByteArray encodeExr(const std::vector<Imf::Rgba> &pixels, int width, int height)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.exr"));
    {
        // The block closes the file before it is read back, since the destructor completes it.
        Imf::RgbaOutputFile file(path.toLocal8Bit().constData(), width, height, Imf::WRITE_RGBA);
        // Strides count pixels, so `pixels` must hold width * height of them with no gap between
        // rows.
        file.setFrameBuffer(pixels.data(), 1, size_t(width));
        file.writePixels(height);
    }
    QFile in(path);
    in.open(QIODevice::ReadOnly);
    return in.readAll();
}

// Objects are numbered from 1 by their place in the list, and the first must be the catalog,
// because the trailer names object 1 as the root.
QByteArray pdfFromObjects(const QList<QByteArray> &objects)
{
    QByteArray out("%PDF-1.4\n");
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // A table entry must be exactly 20 bytes. The first object follows the 9-byte header, so its
    // offset is written as 0000000009.
    for (const qsizetype offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

namespace {

// A 300 x 300 point page's content: a dark square, so a page that renders shows it.
const QByteArray kSquare = "<< /Length 25 >>\nstream\n0.2 g 50 50 200 200 re f\n\nendstream";

} // namespace

QByteArray pdfWithPageTree(PageTree kind)
{
    const QByteArray catalog = "<< /Type /Catalog /Pages 2 0 R >>";
    // These references fix the list order below: catalog 1, page tree 2, content 3, page 4.
    const QByteArray page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 3 0 R >>";
    switch (kind) {
    case PageTree::Empty:
        return pdfFromObjects({catalog, "<< /Type /Pages /Count 0 /Kids [] >>"});
    case PageTree::PagesOfWrongType:
        return pdfFromObjects({catalog, "[ 4 0 R ]", kSquare, page});
    case PageTree::KeyThatIsNoName:
        // The page count's key written as a text: the parser drops the pair, and the tree has no /Count.
        return pdfFromObjects({catalog, "<< /Type /Pages (Count) 1 /Kids [ 4 0 R ] >>", kSquare, page});
    case PageTree::DirectPages:
        return pdfFromObjects({catalog, "<< /Type /Pages /Count 2 /Kids [ " + page + " " + page + " ] >>", kSquare});
    }
    return {};
}

QByteArray withLengthPastEnd(const char *format)
{
    const QByteArray which(format);
    const QImage image = makePhoto(16, 16);
    if (which == "PNG") {
        // The signature and header, then a text chunk claiming 1 GiB with 16 bytes of it present: 57 bytes.
        QByteArray png = encodeImage(image, "PNG").left(33);
        appendBe<quint32>(png, 1u << 30);
        png += "tEXt" + QByteArray(16, 'a');
        return png;
    }
    if (which == "JPEG") {
        // An application segment right after the start marker claims 65533 bytes of a small file.
        const QByteArray jpeg = encodeImage(image, "JPG");
        return jpeg.left(2) + QByteArray("\xff\xe1\xff\xff", 4) + "Exif" + jpeg.mid(2);
    }
    if (which == "WEBP") {
        // The first chunk (the picture data) claims 1 GiB; the container's size is made to cover the file.
        QByteArray webp = encodeImage(image, "WEBP");
        // "RIFF", the container's size, "WEBP" and the chunk's tag take bytes 0 to 15, so the
        // chunk's length is at 16.
        qToLittleEndian(quint32(1u << 30), webp.data() + 16);
        return webp;
    }
    if (which == "TIFF") {
        // Little-endian, one uncompressed 16 x 16 gray strip whose byte count claims 1 GiB.
        QByteArray tiff("II*\0", 4);
        appendLe<quint32>(tiff, 8);
        // Rows are tag, type and value, in the ascending tag order TIFF asks for. The strip starts
        // at 8 + 2 + 108 + 4 = 122, just behind the directory, where the 256 bytes really present
        // are appended.
        const QList<std::array<quint32, 3>> entries{{256, 3, 16}, {257, 3, 16}, {258, 3, 8},
                                                    {259, 3, 1},  {262, 3, 1},  {273, 4, 8 + 2 + 9 * 12 + 4},
                                                    {277, 3, 1},  {278, 3, 16}, {279, 4, 1u << 30}};
        appendLe<quint16>(tiff, quint16(entries.size()));
        for (const auto &[tag, type, value] : entries) {
            appendLe<quint16>(tiff, quint16(tag));
            appendLe<quint16>(tiff, quint16(type));
            appendLe<quint32>(tiff, 1);
            if (type == 3) {
                appendLe<quint16>(tiff, quint16(value));
                appendLe<quint16>(tiff, 0);
            } else {
                appendLe<quint32>(tiff, value);
            }
        }
        appendLe<quint32>(tiff, 0); // no next directory
        return tiff + QByteArray(256, '\x80');
    }
    qFatal("no fixture with a length past the end for %s", format);
}

// The repeated entries all point at the same two tables, so a small file describes a lot of table
// data. With 1000 repeats and 1000 strips it is 32114 bytes, yet reading the tables anew for each
// entry takes 8 MB. Use at least 2 strips: a single LONG is stored in the entry itself, not behind
// an offset.
QByteArray tiffWithRepeatedStripTables(int repeats, int strips)
{
    struct Entry
    {
        quint16 tag;
        quint16 type;
        quint32 count;
        quint32 value;
    };
    const qint64 entryCount = 7 + 2 * qint64(repeats);
    // With one repeat and 4 strips there are 9 entries: offsets start at 122, sizes at 138 and
    // pixels at 154.
    const quint32 offsetsAt = quint32(8 + 2 + entryCount * 12 + 4);
    const quint32 sizesAt = offsetsAt + quint32(strips) * 4;
    QList<Entry> entries{{256, 3, 1, 16}, {257, 3, 1, quint32(strips)}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1}};
    for (int i = 0; i < repeats; ++i)
        entries.append({273, 4, quint32(strips), offsetsAt});
    entries.append({277, 3, 1, 1});
    entries.append({278, 3, 1, 1});
    for (int i = 0; i < repeats; ++i)
        entries.append({279, 4, quint32(strips), sizesAt});

    QByteArray tiff("II*\0", 4);
    appendLe<quint32>(tiff, 8);
    // The count has 16 bits, which limits `repeats` to 32764.
    appendLe<quint16>(tiff, quint16(entries.size()));
    for (const Entry &entry : entries) {
        appendLe<quint16>(tiff, entry.tag);
        appendLe<quint16>(tiff, entry.type);
        appendLe<quint32>(tiff, entry.count);
        if (entry.type == 3) {
            appendLe<quint16>(tiff, quint16(entry.value));
            appendLe<quint16>(tiff, 0);
        } else {
            appendLe<quint32>(tiff, entry.value);
        }
    }
    appendLe<quint32>(tiff, 0); // no next directory
    const quint32 pixelsAt = sizesAt + quint32(strips) * 4;
    for (int i = 0; i < strips; ++i)
        appendLe<quint32>(tiff, pixelsAt + quint32(i) * 16);
    // Each strip claims 1 MiB, though only the first one's 16 bytes follow.
    for (int i = 0; i < strips; ++i)
        appendLe<quint32>(tiff, 1u << 20);
    return tiff + QByteArray(16, '\x80');
}
