#include "support/sample_documents.h"

#include <QBuffer>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <QtEndian>

#include <poppler-qt6.h>
#include <zlib.h>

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
