/*
 * Draws the demo documents in memory and wraps them as queued jobs. demoJobs() renders one
 * brochure PDF that two jobs share and one JPEG photo for a third, without touching a file on
 * disk. Both drawing functions end their painter before the result is saved or returned. The
 * sign-in data is fixed and separate: a job does not name its shop, which queueJob() takes as its
 * own argument.
 */
#include "demo_shop.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRadialGradient>

namespace zelmora::local {

Shop demoShop()
{
    return Shop{QStringLiteral("demo@print-shop.example"), QStringLiteral("demo1234"), QStringLiteral("demo-shop"),
                QStringLiteral("Demo Print Point"), QStringLiteral("demo-api-key")};
}

QByteArray demoPdf(int pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    writer.setTitle(QStringLiteral("Zelmora demo brochure"));
    QPainter painter(&writer);
    const QColor colours[] = {QColor(0xd3, 0x2f, 0x2f), QColor(0x19, 0x76, 0xd2), QColor(0x38, 0x8e, 0x3c),
                              QColor(0xf5, 0x7c, 0x00)};
    for (int page = 1; page <= pages; ++page) {
        // The painter starts on the first page, so only later pages need newPage(): four pages
        // take three calls.
        if (page > 1)
            writer.newPage();
        const QRect area = painter.viewport();
        painter.fillRect(QRect(area.left(), area.top(), area.width(), area.height() / 6), colours[(page - 1) % 4]);
        QFont title = painter.font();
        title.setPixelSize(area.height() / 24);
        painter.setFont(title);
        painter.setPen(Qt::white);
        painter.drawText(QRect(area.left(), area.top(), area.width(), area.height() / 6), Qt::AlignCenter,
                         QStringLiteral("Zelmora demo brochure"));
        QFont number = title;
        number.setPixelSize(area.height() / 3);
        painter.setFont(number);
        painter.setPen(Qt::black);
        painter.drawText(area, Qt::AlignCenter, QString::number(page));
        // Sizes follow from the page width. At 600 units a circle is 100 wide and the left edges
        // fall at 50, 175, 300 and 425, so the last one ends at 525, inside the page. On page 1
        // the colours start at index 1 and wrap round to 0.
        for (int i = 0; i < 4; ++i) {
            const int size = area.width() / 6;
            painter.setBrush(colours[(page + i) % 4]);
            painter.setPen(Qt::NoPen);
            painter.drawEllipse(area.left() + size / 2 + i * (size + size / 4), area.bottom() - size * 3 / 2, size,
                                size);
        }
    }
    // Ending the painter completes the PDF in the buffer; bytes read before this would lack the
    // end of the document.
    painter.end();
    return bytes;
}

QByteArray demoPhoto(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0, QColor(0x1e, 0x88, 0xe5));
    sky.setColorAt(1, QColor(0xff, 0xcc, 0x80));
    // A new QImage has undefined pixels, so this fill must cover all of it before anything is
    // blended on top.
    painter.fillRect(image.rect(), sky);
    QRadialGradient sun(width * 0.75, height * 0.3, height * 0.2);
    sun.setColorAt(0, QColor(0xff, 0xeb, 0x3b));
    // Alpha 0 lets the glow fade out, and beyond its radius the sky stays as it was.
    sun.setColorAt(1, QColor(0xff, 0x98, 0x00, 0));
    painter.fillRect(image.rect(), sun);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2e, 0x7d, 0x32));
    // The centre lies below the image, so only the top of the ellipse shows as a hill: at height
    // 1200 it is at 1320 with a radius of 480, and the crest is at 840.
    painter.drawEllipse(QPointF(width * 0.3, height * 1.1), width * 0.5, height * 0.4);
    painter.setBrush(QColor(0x55, 0x8b, 0x2f));
    painter.drawEllipse(QPointF(width * 0.85, height * 1.15), width * 0.4, height * 0.35);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

QList<QueuedJob> demoJobs()
{
    const QByteArray brochure = demoPdf(4);
    QueuedJob gray;
    gray.fileName = QStringLiteral("brochure.pdf");
    gray.fileBytes = brochure;
    QueuedJob twoUp = gray;
    twoUp.fileName = QStringLiteral("brochure-two-up.pdf");
    twoUp.layout = QStringLiteral("2");
    QueuedJob photo;
    photo.fileName = QStringLiteral("photo.jpg");
    photo.fileBytes = demoPhoto(1800, 1200);
    photo.copies = 3;
    photo.color = QStringLiteral("color");
    // The ids are still 0 here, so queueJob() numbers the jobs as they are added.
    return {gray, twoUp, photo};
}

} // namespace zelmora::local
