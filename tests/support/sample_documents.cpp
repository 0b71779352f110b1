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

QByteArray makePdf(int pages, const QColor &fill)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        painter.fillRect(QRect(50, 50, 400, 300), fill);
        painter.drawText(QPoint(60, 500), QStringLiteral("Page %1").arg(page + 1));
    }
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

QByteArray makePngClaiming(quint32 width, quint32 height)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png = encodeImage(image, "PNG");
    char *ihdr = png.data() + 12; // signature (8), length (4), then "IHDR" + 13 data bytes + CRC
    qToBigEndian(width, ihdr + 4);
    qToBigEndian(height, ihdr + 8);
    qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef *>(ihdr), 17)), ihdr + 17);
    return png;
}

int pdfPageCount(const QByteArray &pdf)
{
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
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
        Imf::RgbaOutputFile file(path.toLocal8Bit().constData(), width, height, Imf::WRITE_RGBA);
        file.setFrameBuffer(pixels.data(), 1, size_t(width));
        file.writePixels(height);
    }
    QFile in(path);
    in.open(QIODevice::ReadOnly);
    return in.readAll();
}
