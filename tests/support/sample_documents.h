#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QtEndian>

#include <OpenEXR/ImfRgba.h>

#include <vector>

// Job files made on the spot, so no test depends on a stored sample.
QByteArray makePdf(int pages, const QColor &fill = QColor(200, 100, 50));
// The image in a format Qt can write ("PNG", "JPG", "BMP", ...); stops the test when it cannot.
QByteArray encodeImage(const QImage &image, const char *format);
QByteArray makeJpeg(int width, int height, const QColor &fill = QColor(20, 120, 220));
// A noisy colour gradient, so that its JPEG is about as large for its size as a real photo's (400 x 300: ~50 KB).
QImage makePhoto(int width, int height);
QByteArray makePhotoJpeg(int width, int height);
// The JPEG with an Exif segment carrying only an orientation tag right after its start marker.
QByteArray jpegWithExifOrientation(const QByteArray &jpeg, quint16 orientation);

// A small valid PNG whose header claims width x height (its CRC fixed so it still parses): a decompression bomb.
QByteArray makePngClaiming(quint32 width, quint32 height);

// A PDF of the given objects (numbered from 1, the first the catalog) with a correct cross-reference table.
QByteArray pdfFromObjects(const QList<QByteArray> &objects);

// Page trees that Poppler cannot follow.
enum class PageTree
{
    Empty,            // a valid document whose page tree has no page
    PagesOfWrongType, // the catalog's /Pages is an array: no reader finds a page
    KeyThatIsNoName,  // a key of the /Pages dictionary is a text: Poppler finds no /Count, qpdf finds the one page
    DirectPages,      // two 300 x 300 point pages written into /Kids in place of references
};
QByteArray pdfWithPageTree(PageTree kind);

// A small picture ("PNG", "JPEG", "WEBP" or "TIFF") one of whose length fields claims more bytes than the file holds.
QByteArray withLengthPastEnd(const char *format);

// A TIFF of 16 x `strips` gray pixels, one row a strip, whose directory repeats its StripOffsets and StripByteCounts
// entries `repeats` times each, all pointing at the same two tables; each strip's byte count claims 1 MiB, past the
// end. With 4000 repeats of 3000 strips it is 120 KB and holds 24 million table values, counted entry by entry.
QByteArray tiffWithRepeatedStripTables(int repeats, int strips);

// Page count of a PDF by Poppler; -1 when it does not open.
int pdfPageCount(const QByteArray &pdf);

template <typename T> void appendLe(QByteArray &out, T value)
{
    char raw[sizeof(T)];
    qToLittleEndian(value, raw);
    out.append(raw, sizeof(T));
}

template <typename T> void appendBe(QByteArray &out, T value)
{
    char raw[sizeof(T)];
    qToBigEndian(value, raw);
    out.append(raw, sizeof(T));
}

// Formats Qt cannot write, built by hand in their simplest uncompressed forms.
// Photoshop: 8-bit RGB, three empty sections, then raw planes.
QByteArray encodePsd(const QImage &image);
// Top-down 24-bit TGA, of version 2 (with the footer) or the older kind without.
QByteArray encodeTga(const QImage &image, bool footer = true);
// PVR v3: header, `metadata` bytes, then `pixels`; channelBits holds a byte of bits per named channel (0x08080808
// for "rgba"), 0 marks a compressed format.
QByteArray encodePvr(QByteArray channelNames, quint32 channelBits, quint32 width, quint32 height,
                     const QByteArray &pixels, quint32 flags = 0, const QByteArray &metadata = {});
// The image's pixels as 8-bit channels in the order named: r, g, b, a, and l for luminance.
QByteArray channelBytes(const QImage &image, const char *order);
// OpenEXR RGBA of half floats, so values outside 0..1 can be written too.
QByteArray encodeExr(const std::vector<Imf::Rgba> &pixels, int width, int height);
