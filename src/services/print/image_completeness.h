#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Whether an image file's data is all there, judged from its structure alone, without decoding a pixel. The decoders
// behind several formats (libjpeg, Qt's GIF and BMP readers, stb_image) fill whatever is missing from a file that was
// cut short and report success, so a photo whose download stopped half-way would print with a gray or black band.
namespace zelmora::print {

// What a JPEG's markers say.
struct JpegStructure
{
    bool isJpeg = false; // starts with the start-of-image marker
    QString damage;      // why the data is no whole JPEG (cut short, a malformed segment); empty when it is whole
    uchar frameType = 0; // second byte of the first frame marker: 0xc0 baseline, 0xc1 extended, 0xc2 progressive...
    int precision = 0;   // bits per sample
    int width = 0;
    int height = 0; // 0 when a later DNL segment gives it
    int components = 0;
    bool adobe = false; // an Adobe APP14 segment, whose CMYK data is stored inverted
};

// Walks every segment: each must lie wholly inside the data, the frame header must come before the first scan, and
// the entropy-coded data of the last scan must end in the end-of-image marker. Bytes after that marker are allowed
// (some cameras append a second picture). Fast enough for every photo: one pass looking for 0xff bytes.
JpegStructure readJpegStructure(const QByteArray &data);

// Why `data`, which a decoder took as `format` ("jpeg", "gif", "bmp", "tga", "psd", "png", "webp" or "tiff",
// case-insensitive), ends before its picture does or is malformed; empty when its data is all there, and for other
// formats, whose decoders report missing data themselves. For PNG, WebP and TIFF only a length field that claims more
// bytes than remain is judged: those decoders report other missing data themselves, but reserve what a length claims
// first. For GIF and TIFF that is the first picture, the one printed.
QString incompleteImageData(const QByteArray &data, QByteArrayView format);

} // namespace zelmora::print
