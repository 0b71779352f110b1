#include "services/print/image_decoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QTest>

#include "support/sample_documents.h"
#include <QtEndian>

#include <zlib.h>

#include <array>
#include <stdexcept>

using zelmora::print::decodeImage;

namespace {

// Left half one colour, right half another: a decoder that swaps channels, mirrors or drops a row shows it.
constexpr QRgb kLeft = 0xffe01010;
constexpr QRgb kRight = 0xff1030d0;

QImage halves(QSize size = QSize(16, 8))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(kRight);
    QPainter(&image).fillRect(0, 0, size.width() / 2, size.height(), QColor::fromRgb(kLeft));
    return image;
}

// Two pixels of linear 1.0 / 0.5 / 0 and an over-range 4.0, which clamps.
QByteArray twoPixelExr()
{
    return encodeExr({Imf::Rgba(1.0f, 0.5f, 0.0f, 1.0f), Imf::Rgba(0.0f, 0.0f, 4.0f, 1.0f)}, 2, 1);
}

// Two pixels wide, one high: left kLeft, right kRight, in the channel order named.
QByteArray pvrPixels(const char *order)
{
    return channelBytes(halves(QSize(2, 1)), order);
}

// Inserts an Exif segment carrying only an orientation tag right after the JPEG's start marker.
QByteArray withExifOrientation(const QByteArray &jpeg, quint16 orientation)
{
    QByteArray tiff("II*\0", 4);
    appendLe<quint32>(tiff, 8);
    appendLe<quint16>(tiff, 1);
    appendLe<quint16>(tiff, 0x0112); // Orientation, SHORT, one value
    appendLe<quint16>(tiff, 3);
    appendLe<quint32>(tiff, 1);
    appendLe<quint16>(tiff, orientation);
    appendLe<quint16>(tiff, 0);
    appendLe<quint32>(tiff, 0);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xff\xe1", 2);
    appendBe<quint16>(segment, quint16(payload.size() + 2));
    return jpeg.left(2) + segment + payload + jpeg.mid(2);
}

// Run-length coded forms of halves(): each row is a run of kLeft then a run of kRight, as the encoders of these
// formats would write such a picture. Widths up to 128.
// BMP, 8-bit palette, RLE8: rows bottom-up, each ended by an end-of-line escape, the last by end-of-bitmap.
QByteArray rleBmp(QSize size = QSize(16, 8))
{
    QByteArray runs;
    const char half = char(size.width() / 2);
    for (int y = 0; y < size.height(); ++y)
        runs.append(half).append('\0').append(half).append('\1').append(2, '\0');
    runs.append('\0').append('\1');
    QByteArray out("BM");
    appendLe<quint32>(out, quint32(14 + 40 + 8 + runs.size()));
    appendLe<quint32>(out, 0);
    appendLe<quint32>(out, 14 + 40 + 8);
    appendLe<quint32>(out, 40);
    appendLe<qint32>(out, size.width());
    appendLe<qint32>(out, size.height());
    appendLe<quint16>(out, 1);
    appendLe<quint16>(out, 8);
    appendLe<quint32>(out, 1); // RLE8
    appendLe<quint32>(out, quint32(runs.size()));
    appendLe<quint32>(out, 2835);
    appendLe<quint32>(out, 2835);
    appendLe<quint32>(out, 2); // palette entries
    appendLe<quint32>(out, 0);
    for (const QRgb colour : {kLeft, kRight})
        out.append(char(qBlue(colour))).append(char(qGreen(colour))).append(char(qRed(colour))).append('\0');
    return out + runs;
}

// TGA, 24-bit, run-length coded (type 10), top-down.
QByteArray rleTga(QSize size = QSize(16, 8))
{
    QByteArray out;
    out.append('\0').append('\0').append(char(10)).append(5, '\0');
    appendLe<quint16>(out, 0);
    appendLe<quint16>(out, 0);
    appendLe<quint16>(out, quint16(size.width()));
    appendLe<quint16>(out, quint16(size.height()));
    out.append(char(24)).append(char(0x20));
    for (int y = 0; y < size.height(); ++y)
        for (const QRgb colour : {kLeft, kRight})
            out.append(char(0x80 | (size.width() / 2 - 1)))
                .append(char(qBlue(colour)))
                .append(char(qGreen(colour)))
                .append(char(qRed(colour)));
    return out;
}

// Photoshop, 8-bit RGB, PackBits (compression 1): the table of each row's byte count, then the rows.
QByteArray rlePsd(QSize size = QSize(16, 8))
{
    QByteArray out = encodePsd(QImage(size, QImage::Format_RGB32)).left(26 + 12);
    appendBe<quint16>(out, 1);
    for (int row = 0; row < 3 * size.height(); ++row)
        appendBe<quint16>(out, 4);
    const char repeat = char(257 - size.width() / 2); // a run of width / 2 copies of the next byte
    for (int channel = 0; channel < 3; ++channel) {
        const auto part = [channel](QRgb colour) {
            return char(channel == 0 ? qRed(colour) : channel == 1 ? qGreen(colour) : qBlue(colour));
        };
        for (int y = 0; y < size.height(); ++y)
            out.append(repeat).append(part(kLeft)).append(repeat).append(part(kRight));
    }
    return out;
}

// GIF of 128 palette colours, row y in colour y % 128, the picture data in many sub-blocks: the codes are written 8
// bits wide with a clear code after every 126, so the code width never grows.
QByteArray stripedGif(int width, int height)
{
    QByteArray out("GIF89a");
    appendLe<quint16>(out, quint16(width));
    appendLe<quint16>(out, quint16(height));
    out.append(char(0xf6)).append('\0').append('\0');
    for (int i = 0; i < 128; ++i)
        out.append(char(i * 2)).append(char(255 - i * 2)).append(char(100));
    out.append(',');
    appendLe<quint16>(out, 0);
    appendLe<quint16>(out, 0);
    appendLe<quint16>(out, quint16(width));
    appendLe<quint16>(out, quint16(height));
    out.append('\0').append(char(7));
    QByteArray codes(1, char(128));
    for (int i = 0, sinceClear = 0; i < width * height; ++i, ++sinceClear) {
        if (sinceClear == 126) {
            codes.append(char(128));
            sinceClear = 0;
        }
        codes.append(char((i / width) % 128));
    }
    codes.append(char(129));
    for (qsizetype i = 0; i < codes.size(); i += 255) {
        const QByteArray block = codes.mid(i, 255);
        out.append(char(block.size())).append(block);
    }
    return out.append('\0').append(';');
}

// The JPEG with a stretch of its picture data taken out, its markers all intact: a decoder runs into the end marker
// before the picture is complete.
QByteArray withGapInScan(const QByteArray &jpeg)
{
    qsizetype cut = jpeg.size() / 2;
    while (uchar(jpeg[cut - 1]) == 0xff)
        ++cut;
    return jpeg.left(cut) + jpeg.mid(cut + 400);
}

bool near(QRgb actual, QRgb expected, int tolerance)
{
    return std::abs(qRed(actual) - qRed(expected)) <= tolerance &&
           std::abs(qGreen(actual) - qGreen(expected)) <= tolerance &&
           std::abs(qBlue(actual) - qBlue(expected)) <= tolerance &&
           std::abs(qAlpha(actual) - qAlpha(expected)) <= tolerance;
}

} // namespace

// A 16 x 16 gray TIFF in one strip, left half 0x20 and right half 0xd0, whose directory repeats its StripByteCounts
// entry `copies` times after the real one. libtiff takes the first of a repeated tag; each later copy names a table
// of 1000 sizes that lies past the end of the file.
QByteArray tiffRepeatingItsByteCounts(int copies)
{
    const QList<std::array<quint32, 3>> first{{256, 3, 16}, {257, 3, 16}, {258, 3, 8},  {259, 3, 1},  {262, 3, 1},
                                              {273, 4, 0},  {277, 3, 1},  {278, 3, 16}, {279, 4, 256}};
    const qint64 entries = first.size() + copies;
    const quint32 pixelsAt = quint32(8 + 2 + entries * 12 + 4);
    QByteArray tiff("II*\0", 4);
    appendLe<quint32>(tiff, 8);
    appendLe<quint16>(tiff, quint16(entries));
    const auto entry = [&tiff](quint16 tag, quint16 type, quint32 count, quint32 value) {
        appendLe<quint16>(tiff, tag);
        appendLe<quint16>(tiff, type);
        appendLe<quint32>(tiff, count);
        if (type == 3) {
            appendLe<quint16>(tiff, quint16(value));
            appendLe<quint16>(tiff, 0);
        } else {
            appendLe<quint32>(tiff, value);
        }
    };
    for (const auto &[tag, type, value] : first)
        entry(quint16(tag), quint16(type), 1, tag == 273 ? pixelsAt : value);
    for (int i = 0; i < copies; ++i)
        entry(279, 4, 1000, 0xfffff000u);
    appendLe<quint32>(tiff, 0); // no next directory
    for (int row = 0; row < 16; ++row)
        tiff += QByteArray(8, '\x20') + QByteArray(8, '\xd0');
    return tiff;
}

class TestImageDecoder : public QObject
{
    Q_OBJECT

private slots:
    void decodes_data();
    void decodes();
    void refuses_data();
    void refuses();
};

void TestImageDecoder::decodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRgb>("left");  // at the middle of the left edge
    QTest::addColumn<QRgb>("right"); // at the middle of the right edge
    QTest::addColumn<int>("tolerance");

    const QImage image = halves();
    const QSize size = image.size();
    for (const char *format : {"PNG", "BMP", "PPM", "TIFF", "ICO"})
        QTest::newRow(format) << encodeImage(image, format) << size << kLeft << kRight << 0;
    QTest::newRow("JPEG") << encodeImage(image, "JPEG") << size << kLeft << kRight << 40;
    QTest::newRow("WebP") << encodeImage(image, "WEBP") << size << kLeft << kRight << 40;
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("PGM") << encodeImage(gray, "PGM") << size << gray.pixel(0, 0) << gray.pixel(size.width() - 1, 0)
                         << 0;
    QTest::newRow("TGA 2") << encodeTga(image, true) << size << kLeft << kRight << 0;
    QTest::newRow("TGA 1, no footer") << encodeTga(image, false) << size << kLeft << kRight << 0;
    QTest::newRow("PSD") << encodePsd(image) << size << kLeft << kRight << 0;

    // A 1 x 1 GIF (Qt writes none): palette entry 0 is red.
    QTest::newRow("GIF") << QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00,\x00\x00\x00\x00"
                                       "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                                       35)
                         << QSize(1, 1) << qRgb(255, 0, 0) << qRgb(255, 0, 0) << 0;

    QTest::newRow("GIF in many sub-blocks")
        << stripedGif(64, 64) << QSize(64, 64) << qRgb(64, 191, 100) << qRgb(64, 191, 100) << 0;
    QTest::newRow("BMP run-length coded") << rleBmp() << size << kLeft << kRight << 0;
    QTest::newRow("TGA run-length coded") << rleTga() << size << kLeft << kRight << 0;
    QTest::newRow("PSD run-length coded") << rlePsd() << size << kLeft << kRight << 0;
    // Some cameras write a second picture after the first one's end marker; only the first is shown.
    QTest::newRow("JPEG followed by more data")
        << encodeImage(image, "JPEG") + QByteArray(64, '\x5a') << size << kLeft << kRight << 40;

    // Only the first of a repeated tag counts, as libtiff reads it; the copies are neither followed nor kept.
    QTest::newRow("TIFF repeating its strip sizes")
        << tiffRepeatingItsByteCounts(3) << QSize(16, 16) << qRgb(0x20, 0x20, 0x20) << qRgb(0xd0, 0xd0, 0xd0) << 0;

    // Linear 0.5 is 0.7354 in sRGB, 187.5 of 255, rounded to 188; 4.0 clamps to white.
    QTest::newRow("OpenEXR") << twoPixelExr() << QSize(2, 1) << qRgb(255, 188, 0) << qRgb(0, 0, 255) << 0;

    QTest::newRow("PVR RGBA8888") << encodePvr("rgba", 0x08080808, 2, 1, pvrPixels("rgba")) << QSize(2, 1) << kLeft
                                  << kRight << 0;
    QTest::newRow("PVR BGRA8888") << encodePvr("bgra", 0x08080808, 2, 1, pvrPixels("bgra")) << QSize(2, 1) << kLeft
                                  << kRight << 0;
    QTest::newRow("PVR RGB888 after metadata")
        << encodePvr("rgb", 0x080808, 2, 1, pvrPixels("rgb"), 0, QByteArray(15, '\x7f')) << QSize(2, 1) << kLeft
        << kRight << 0;
    QTest::newRow("PVR luminance") << encodePvr("l", 0x08, 2, 1, QByteArray("\x20\xd0", 2)) << QSize(2, 1)
                                   << qRgb(0x20, 0x20, 0x20) << qRgb(0xd0, 0xd0, 0xd0) << 0;
    QTest::newRow("PVR luminance-alpha") << encodePvr("la", 0x0808, 2, 1, QByteArray("\x20\xff\xd0\x80", 4))
                                         << QSize(2, 1) << qRgba(0x20, 0x20, 0x20, 0xff)
                                         << qRgba(0xd0, 0xd0, 0xd0, 0x80) << 0;

    // Stored a quarter turn anticlockwise, 16 x 8; orientation 6 turns it back clockwise to 8 x 16 with kLeft on the
    // left. Without the turn the size differs; turned the wrong way, the sides swap.
    const QImage wide = halves(QSize(8, 16)).transformed(QTransform().rotate(-90));
    QTest::newRow("JPEG with EXIF orientation 6")
        << withExifOrientation(encodeImage(wide, "JPEG"), 6) << QSize(8, 16) << kLeft << kRight << 40;
}

void TestImageDecoder::decodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    QFETCH(QRgb, left);
    QFETCH(QRgb, right);
    QFETCH(int, tolerance);

    const QImage image = decodeImage(bytes);
    QCOMPARE(image.size(), size);
    const int y = image.height() / 2;
    QVERIFY2(near(image.pixel(0, y), left, tolerance), qPrintable(QString::number(image.pixel(0, y), 16)));
    QVERIFY2(near(image.pixel(image.width() - 1, y), right, tolerance),
             qPrintable(QString::number(image.pixel(image.width() - 1, y), 16)));
}

void TestImageDecoder::refuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    const QString unrecognised = "not an image in a recognised format";
    QTest::newRow("empty") << QByteArray() << "empty";
    QTest::newRow("garbage") << QByteArray("this is not an image at all, only some text") << unrecognised;
    QTest::newRow("%PDF alone") << QByteArray("%PDF") << unrecognised;
    QTest::newRow("a PDF") << QByteArray("%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n") << unrecognised;
    QTest::newRow("XPM, which Qt reads but no job sends") << encodeImage(halves(), "XPM") << unrecognised;
    QTest::newRow("PNG claiming 30000 x 30000") << makePngClaiming(30000, 30000) << "too large";
    QTest::newRow("truncated PNG") << encodeImage(halves(), "PNG").left(60) << "could not be decoded";
    QTest::newRow("PSD claiming 20000 x 20000")
        << encodePsd(halves()).replace(14, 8, QByteArray("\0\0\x4e\x20\0\0\x4e\x20", 8)) << "too large";
    QTest::newRow("PSD header cut") << encodePsd(halves()).left(20) << "PSD";
    QTest::newRow("PSD of no rows") << encodePsd(halves()).replace(14, 4, QByteArray(4, '\0')) << "no pixels";
    QTest::newRow("PSD of no columns") << encodePsd(halves()).replace(18, 4, QByteArray(4, '\0')) << "no pixels";
    QTest::newRow("truncated EXR") << twoPixelExr().left(100) << "EXR";
    QTest::newRow("PVRTC 4bpp") << encodePvr(QByteArray("\x03", 1), 0, 4, 4, QByteArray(8, '\0'))
                                << "PVR texture compression";
    QTest::newRow("PVR ETC1") << encodePvr(QByteArray("\x06", 1), 0, 4, 4, QByteArray(8, '\0'))
                              << "PVR texture compression";
    QTest::newRow("PVR RGB565") << encodePvr("rgb", 0x050605, 2, 1, QByteArray(4, '\0')) << "8-bit";
    QTest::newRow("PVR pixels truncated") << encodePvr("rgba", 0x08080808, 2, 2, pvrPixels("rgba")) << "truncated";
    QTest::newRow("PVR claiming 65536 x 65536")
        << encodePvr("rgba", 0x08080808, 65536, 65536, pvrPixels("rgba")) << "too large";
    QTest::newRow("PVR claiming 4294967295 x 4294967295, past 64-bit pixel counts")
        << encodePvr("rgba", 0x08080808, 0xffffffff, 0xffffffff, pvrPixels("rgba")) << "too large";
    QTest::newRow("PVR header cut") << encodePvr("rgba", 0x08080808, 2, 1, {}).left(30) << "truncated";

    // Files cut short, as by a download that stopped: several decoders would fill in the rest and report success.
    const QByteArray jpeg = makePhotoJpeg(400, 300);
    const QImage photo = makePhoto(64, 48);
    const QString cut = "cut short";
    QTest::newRow("JPEG cut short in its picture data") << jpeg.left(2000) << cut;
    QTest::newRow("JPEG cut short in a segment") << jpeg.left(30) << cut;
    QTest::newRow("JPEG without its end marker") << jpeg.chopped(2) << cut;
    QTest::newRow("JPEG with stray bytes between its segments") << jpeg.left(2) + "stray" + jpeg.mid(2) << "damaged";
    QTest::newRow("JPEG with a gap in its picture data") << withGapInScan(jpeg) << "damaged";
    QTest::newRow("GIF cut short") << stripedGif(64, 64).left(3000) << cut;
    QTest::newRow("GIF without its last sub-blocks") << stripedGif(64, 64).chopped(2) << cut;
    QTest::newRow("BMP cut short") << encodeImage(photo, "BMP").chopped(100) << cut;
    QTest::newRow("BMP run-length coded, cut short") << rleBmp().chopped(6) << cut;
    QTest::newRow("TGA 2 cut short") << encodeTga(photo, true).chopped(100) << cut;
    QTest::newRow("TGA 1 cut short") << encodeTga(photo, false).chopped(10) << cut;
    QTest::newRow("TGA run-length coded, cut short") << rleTga().chopped(4) << cut;
    QTest::newRow("PSD cut short") << encodePsd(photo).chopped(10) << cut;
    QTest::newRow("PSD run-length coded, cut short") << rlePsd().chopped(3) << cut;
    QTest::newRow("PNG cut short in its picture data") << encodeImage(photo, "PNG").chopped(30) << "PNG";
    QTest::newRow("TIFF cut short") << encodeImage(photo, "TIFF").chopped(30) << "TIFF";
    QTest::newRow("WebP cut short") << encodeImage(photo, "WEBP").chopped(30) << "WEBP";
    QTest::newRow("PPM cut short") << encodeImage(photo, "PPM").chopped(30) << "PPM";
    QTest::newRow("EXR cut short in its pixels") << twoPixelExr().chopped(4) << "EXR";

    // One length field claiming more than the file holds: refused by the walk over the file's structure, before a
    // decoder reserves what it claims (libpng takes 1 GB for the PNG's text chunk).
    const QString claims = "claims more data than the file holds";
    QTest::newRow("PNG chunk past the end") << withLengthPastEnd("PNG") << claims;
    QTest::newRow("JPEG segment past the end") << withLengthPastEnd("JPEG") << cut;
    QTest::newRow("WebP chunk past the end") << withLengthPastEnd("WEBP") << claims;
    QTest::newRow("TIFF strip past the end") << withLengthPastEnd("TIFF") << claims;
    // 120 KB whose directory repeats both strip tables 4000 times: 24 million values if every copy were read.
    QTest::newRow("TIFF repeating its strip tables") << tiffWithRepeatedStripTables(4000, 3000) << claims;
}

void TestImageDecoder::refuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    try {
        decodeImage(bytes);
        QFAIL("decoded without an error");
    } catch (const std::runtime_error &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(error, Qt::CaseInsensitive), e.what());
    }
}

QTEST_GUILESS_MAIN(TestImageDecoder)
#include "test_image_decoder.moc"
