#include "services/print/band_plan.h"
#include "services/print/pdf_rasterizer.h"
#include "services/print/raster_packing.h"
#include "support/sample_documents.h"

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <QBuffer>
#include <QColor>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTest>

#include <poppler-qt6.h>

#include <QCoro/QCoroTask>

#include <zlib.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <functional>
#include <vector>

using zelmora::print::CompressedRaster;
using zelmora::print::joinParts;
using zelmora::print::PackedPart;
using zelmora::print::planBands;
using zelmora::print::planColumns;
using zelmora::print::RasterPacker;
using zelmora::print::RenderedRows;
using zelmora::print::Span;
using zelmora::print::isPdf;
using zelmora::print::packRaster;
using zelmora::print::rasterizePdf;
using zelmora::print::RasterizeResult;

namespace {

// A PDF drawn by `draw` on A4 pages without margins, at 300 units an inch.
QByteArray drawnOnA4(const std::function<void(QPdfWriter &, QPainter &)> &draw)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF()));
    writer.setResolution(300);
    QPainter painter(&writer);
    draw(writer, painter);
    painter.end();
    return pdf;
}

// An A4 PDF with one page per colour, each page filled edge to edge.
QByteArray filledPages(const QList<QColor> &colours)
{
    return drawnOnA4([&colours](QPdfWriter &writer, QPainter &painter) {
        for (qsizetype i = 0; i < colours.size(); ++i) {
            if (i > 0) {
                writer.newPage();
            }
            painter.fillRect(QRect(0, 0, writer.width(), writer.height()), colours[i]);
        }
    });
}

// A normal first page, then one of 5000 x 5000 points: 434 megapixels at 300 dpi.
QByteArray hugeSecondPage()
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF()));
    QPainter painter(&writer);
    painter.fillRect(QRect(0, 0, 100, 100), Qt::black);
    writer.setPageSize(QPageSize(QSizeF(5000, 5000), QPageSize::Point));
    writer.newPage();
    painter.fillRect(QRect(0, 0, 100, 100), Qt::black);
    painter.end();
    return pdf;
}

QByteArray withUserPassword(const QByteArray &pdf)
{
    QPDF qpdf;
    qpdf.processMemoryFile("fixture", pdf.constData(), size_t(pdf.size()));
    QPDFWriter writer(qpdf);
    writer.setOutputMemory();
    writer.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
    writer.write();
    const std::shared_ptr<Buffer> bytes = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char *>(bytes->getBuffer()), qsizetype(bytes->getSize()));
}

QByteArray emptyPdf()
{
    QPDF qpdf;
    qpdf.emptyPDF();
    QPDFWriter writer(qpdf);
    writer.setOutputMemory();
    writer.write();
    const std::shared_ptr<Buffer> bytes = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char *>(bytes->getBuffer()), qsizetype(bytes->getSize()));
}

// Inflates a zlib stream with zlib itself, so a missing header or checksum fails here as it would in a PDF reader.
QByteArray inflateZlib(const QByteArray &stream, qsizetype expectedSize)
{
    QByteArray out(expectedSize, Qt::Uninitialized);
    uLongf outSize = uLongf(expectedSize);
    const int status = uncompress(reinterpret_cast<Bytef *>(out.data()), &outSize,
                                  reinterpret_cast<const Bytef *>(stream.constData()), uLong(stream.size()));
    if (status != Z_OK || outSize != uLongf(expectedSize)) {
        return {};
    }
    return out;
}

struct Collected
{
    RasterizeResult result;
    std::vector<CompressedRaster> pages;
};

Collected rasterize(const QByteArray &pdf, bool gray)
{
    Collected collected;
    collected.result = QCoro::waitFor(
        rasterizePdf(pdf, gray, [&collected](CompressedRaster page) { collected.pages.push_back(std::move(page)); }));
    return collected;
}

// The samples at the middle of a page, one byte (gray) or three (RGB).
QByteArray centreSample(const CompressedRaster &page)
{
    const int channels = page.gray ? 1 : 3;
    const QByteArray samples = inflateZlib(page.pixels, qsizetype(page.width) * page.height * channels);
    if (samples.isEmpty()) {
        return {};
    }
    const qsizetype offset = (qsizetype(page.height / 2) * page.width + page.width / 2) * channels;
    return samples.mid(offset, channels);
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values) {
        out.append(char(v));
    }
    return out;
}

} // namespace

class TestPdfRasterizer : public QObject
{
    Q_OBJECT

private slots:
    void isPdf_data();
    void isPdf();
    void pagesInOrder_data();
    void pagesInOrder();
    void wholePageIsConverted();
    void pagesMatchPopplersQtBinding();
    void posterPageIsWhole_data();
    void posterPageIsWhole();
    void emptyDocumentSucceeds();
    void pageTreesPopplerCannotFollow_data();
    void pageTreesPopplerCannotFollow();
    void failures_data();
    void failures();
    void packing_data();
    void packing();
    void blankRows_data();
    void blankRows();
    void renderedPiecesOnWhitePaper_data();
    void renderedPiecesOnWhitePaper();
    void bandPlans_data();
    void bandPlans();
    void columnPlans_data();
    void columnPlans();
};

void TestPdfRasterizer::isPdf_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("expected");

    QTest::newRow("signature alone") << QByteArray("%PDF") << false;
    QTest::newRow("one byte more") << QByteArray("%PDF-") << true;
    QTest::newRow("version") << QByteArray("%PDF-1") << true;
    QTest::newRow("leading newline") << QByteArray("\n%PDF-1.4\n") << false;
    QTest::newRow("lower case") << QByteArray("%pdf-1.4") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("jpeg") << QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) << false;
}

void TestPdfRasterizer::isPdf()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, expected);
    QCOMPARE(zelmora::print::isPdf(bytes), expected);
}

void TestPdfRasterizer::pagesInOrder_data()
{
    QTest::addColumn<bool>("gray");
    QTest::addColumn<QList<QByteArray>>("expected"); // centre samples, page by page

    // Five pages so that both workers render more than one page each and the odd one out comes last.
    QTest::newRow("colour") << false
                            << QList<QByteArray>{bytes({200, 100, 50}), bytes({0, 0, 250}), bytes({10, 250, 30}),
                                                 bytes({255, 255, 255}), bytes({1, 2, 3})};
    QTest::newRow("gray") << true
                          << QList<QByteArray>{bytes({124}), bytes({29}), bytes({153}), bytes({255}), bytes({2})};
}

void TestPdfRasterizer::pagesInOrder()
{
    QFETCH(bool, gray);
    QFETCH(QList<QByteArray>, expected);

    const QByteArray pdf = filledPages(
        {QColor(200, 100, 50), QColor(0, 0, 250), QColor(10, 250, 30), QColor(255, 255, 255), QColor(1, 2, 3)});
    const Collected collected = rasterize(pdf, gray);

    QVERIFY2(collected.result.ok, qPrintable(collected.result.error));
    QCOMPARE(collected.result.error, QString());
    QCOMPARE(collected.result.pages, int(expected.size()));
    QCOMPARE(int(collected.pages.size()), int(expected.size()));
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const CompressedRaster &page = collected.pages[size_t(i)];
        QCOMPARE(page.gray, gray);
        // A4 at 300 dpi; the writer rounds A4 to whole points, so one or two columns either way.
        QVERIFY2(std::abs(page.width - 2480) <= 2, qPrintable(QString::number(page.width)));
        QCOMPARE(page.height, 3508);
        QVERIFY(page.alpha.isEmpty());
        QCOMPARE(centreSample(page), expected[i]);
    }
}

// Every sample of a gray page is the exact conversion of the fill, not only the centre: the packing must take one
// sample per pixel from the right byte of every row.
void TestPdfRasterizer::wholePageIsConverted()
{
    const Collected collected = rasterize(filledPages({QColor(200, 100, 50)}), true);
    QVERIFY2(collected.result.ok, qPrintable(collected.result.error));
    QCOMPARE(collected.pages.size(), size_t(1));
    const CompressedRaster &page = collected.pages.front();
    const QByteArray samples = inflateZlib(page.pixels, qsizetype(page.width) * page.height);
    QCOMPARE(samples.size(), qsizetype(page.width) * page.height);
    // Allow the outermost pixel ring, which antialiasing may blend with the paper.
    for (int y = 1; y < page.height - 1; ++y) {
        const char *row = samples.constData() + qsizetype(y) * page.width;
        for (int x = 1; x < page.width - 1; ++x) {
            if (uchar(row[x]) != 124) {
                QFAIL(qPrintable(QStringLiteral("sample %1 at (%2, %3)").arg(uchar(row[x])).arg(x).arg(y)));
            }
        }
    }
}

// The pages are those Poppler's Qt binding renders, pixel for pixel, in gray and in colour: text in two fonts,
// antialiased shapes, a photo, a page turned by /Rotate (its size swapped) and one of a size that rounds.
void TestPdfRasterizer::pagesMatchPopplersQtBinding()
{
    QByteArray pdf = drawnOnA4([](QPdfWriter &writer, QPainter &painter) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 11));
        for (int line = 0; line < 40; ++line)
            painter.drawText(QPointF(150, 200 + line * 60),
                             QStringLiteral("Line %1: the quick brown fox, 0123456789").arg(line));
        painter.setFont(QFont(QStringLiteral("DejaVu Serif"), 20, QFont::Bold));
        painter.drawText(QPointF(150, 2800), QStringLiteral("Bold serif heading"));
        painter.setPen(QPen(QColor(30, 90, 200), 7));
        painter.setBrush(QColor(250, 180, 40, 160));
        painter.drawEllipse(QRectF(1200, 2500, 900, 700));
        painter.drawImage(QRectF(200, 3000, 800, 400), QImage::fromData(makePhotoJpeg(400, 200)));
        writer.setPageSize(QPageSize(QSizeF(300.4, 200.6), QPageSize::Point));
        writer.newPage();
        painter.fillRect(QRectF(100, 100, 600, 300), QColor(10, 200, 90));
    });
    // The first page turned a quarter.
    QPDF qpdf;
    qpdf.processMemoryFile("fixture", pdf.constData(), size_t(pdf.size()));
    QPDFObjectHandle firstPage = qpdf.getAllPages().front();
    firstPage.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
    QPDFWriter writer(qpdf);
    writer.setOutputMemory();
    writer.write();
    const std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();
    pdf = QByteArray(reinterpret_cast<const char *>(written->getBuffer()), qsizetype(written->getSize()));

    const std::unique_ptr<Poppler::Document> reference = Poppler::Document::loadFromData(pdf);
    QVERIFY(reference);
    reference->setRenderHint(Poppler::Document::Antialiasing);
    reference->setRenderHint(Poppler::Document::TextAntialiasing);
    for (const bool gray : {true, false}) {
        const Collected collected = rasterize(pdf, gray);
        QVERIFY2(collected.result.ok, qPrintable(collected.result.error));
        QCOMPARE(collected.pages.size(), size_t(2));
        for (int index = 0; index < 2; ++index) {
            const QImage image = reference->page(index)->renderToImage(300, 300);
            const CompressedRaster expected = packRaster(image, gray);
            const CompressedRaster &page = collected.pages[size_t(index)];
            QCOMPARE(QSize(page.width, page.height), image.size());
            const qsizetype size = qsizetype(page.width) * page.height * (gray ? 1 : 3);
            const QByteArray samples = inflateZlib(page.pixels, size);
            QVERIFY(!samples.isEmpty());
            if (samples != inflateZlib(expected.pixels, size))
                QFAIL(qPrintable(QStringLiteral("page %1 (%2) differs from the Qt binding's render")
                                     .arg(index + 1)
                                     .arg(gray ? "gray" : "colour")));
        }
    }
}

void TestPdfRasterizer::posterPageIsWhole_data()
{
    QTest::addColumn<bool>("pictureAcross");
    // Nothing in the way: the page is rendered in two halves side by side, a lane each.
    QTest::newRow("side by side") << false;
    // A picture across the whole width: in bands, one boundary moved to the picture's top, one cutting it.
    QTest::newRow("bands") << true;
}

// A page far past an A4 sheet is rendered in large pieces on both lanes: every row arrives, in place, converted.
void TestPdfRasterizer::posterPageIsWhole()
{
    QFETCH(bool, pictureAcross);
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QSizeF(1900, 1900), QPageSize::Point)); // 7917 pixels square: 251 MB as RGB32
    writer.setPageMargins(QMarginsF());
    writer.setResolution(72);
    {
        QPainter painter(&writer);
        painter.fillRect(QRectF(0, 0, 1900, 1000), QColor(200, 100, 50));
        if (pictureAcross) {
            QImage blue(64, 64, QImage::Format_RGB32);
            blue.fill(QColor(0, 0, 250));
            painter.drawImage(QRectF(0, 1000, 1900, 900), blue);
        } else {
            painter.fillRect(QRectF(0, 1000, 1900, 900), QColor(0, 0, 250));
        }
        // A second, small page with a photo-like picture of noise makes the file as large as a poster's (about 6 MB),
        // which is what earns a large page its large pieces.
        QImage noise(2400, 2400, QImage::Format_RGB32);
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, random.generate() | 0xff000000u);
        writer.setPageSize(QPageSize(QSizeF(100, 100), QPageSize::Point));
        writer.newPage();
        painter.drawImage(QRectF(0, 0, 100, 100), noise);
    }
    QVERIFY2(pdf.size() > 4'000'000, qPrintable(QString::number(pdf.size())));
    const Collected collected = rasterize(pdf, true);
    QVERIFY2(collected.result.ok, qPrintable(collected.result.error));
    QCOMPARE(collected.pages.size(), size_t(2));
    const CompressedRaster &page = collected.pages.front();
    QCOMPARE(QSize(page.width, page.height), QSize(7917, 7917));
    const QByteArray samples = inflateZlib(page.pixels, qsizetype(page.width) * page.height);
    QCOMPARE(samples.size(), qsizetype(page.width) * page.height);
    // The upper part in the gray of (200, 100, 50), the lower in that of (0, 0, 250). The row where they meet
    // (4166.7 pixels down, inside a piece) is blended; a piece rendered off its place would move it.
    for (int y = 1; y < page.height - 1; ++y) {
        if (y == 4166)
            continue;
        const uchar expected = y < 4166 ? 124 : 29;
        const char *row = samples.constData() + qsizetype(y) * page.width;
        for (int x = 1; x < page.width - 1; x += 7) {
            if (uchar(row[x]) != expected)
                QFAIL(qPrintable(QStringLiteral("sample %1 at (%2, %3)").arg(uchar(row[x])).arg(x).arg(y)));
        }
    }
}

void TestPdfRasterizer::emptyDocumentSucceeds()
{
    const Collected collected = rasterize(emptyPdf(), true);
    QVERIFY2(collected.result.ok, qPrintable(collected.result.error));
    QCOMPARE(collected.result.pages, 0);
    QVERIFY(collected.pages.empty());
}

void TestPdfRasterizer::pageTreesPopplerCannotFollow_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("pages");
    QTest::newRow("pages written in place of references") << pdfWithPageTree(PageTree::DirectPages) << 2;
    QTest::newRow("a key that is no name") << pdfWithPageTree(PageTree::KeyThatIsNoName) << 1;
    QTest::newRow("empty page tree") << pdfWithPageTree(PageTree::Empty) << 0;
    QTest::newRow("pages of the wrong type") << pdfWithPageTree(PageTree::PagesOfWrongType) << 0;
}

// Where qpdf finds the pages, they are rendered with what they hold (the square), not as blank sheets.
void TestPdfRasterizer::pageTreesPopplerCannotFollow()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, pages);
    const Collected collected = rasterize(pdf, true);
    QVERIFY2(collected.result.ok, qPrintable(collected.result.error));
    QCOMPARE(collected.result.pages, pages);
    QCOMPARE(int(collected.pages.size()), pages);
    for (const CompressedRaster &page : collected.pages) {
        QCOMPARE(QSize(page.width, page.height), QSize(1250, 1250)); // 300 points at 300 dpi
        QCOMPARE(centreSample(page), bytes({51}));                   // 0.2 gray
    }
}

void TestPdfRasterizer::failures_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("pagesBefore");
    QTest::addColumn<QString>("errorPart");

    QTest::newRow("garbage after the signature")
        << QByteArray("%PDF-1.4\nthis is not a document at all\n") << 0 << "could not be read";
    QTest::newRow("signature only, with a version") << QByteArray("%PDF-1.7") << 0 << "could not be read";
    QTest::newRow("truncated document") << filledPages({QColor(1, 2, 3)}).left(60) << 0 << "could not be read";
    QTest::newRow("user password") << withUserPassword(filledPages({QColor(1, 2, 3)})) << 0 << "password";
    QTest::newRow("page past the pixel budget") << hugeSecondPage() << 1 << "page 2 is too large";
}

void TestPdfRasterizer::failures()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, pagesBefore);
    QFETCH(QString, errorPart);

    const Collected collected = rasterize(pdf, false);
    QVERIFY(!collected.result.ok);
    QVERIFY2(collected.result.error.contains(errorPart), qPrintable(collected.result.error));
    QCOMPARE(collected.result.pages, pagesBefore);
    QCOMPARE(int(collected.pages.size()), pagesBefore);
}

// Two pixels, (200, 100, 50) and (0, 0, 250), in the formats rasters arrive in; the second one's alpha varies.
void TestPdfRasterizer::packing_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<int>("secondAlpha");
    QTest::addColumn<bool>("gray");
    QTest::addColumn<QByteArray>("samples");
    QTest::addColumn<QByteArray>("mask"); // empty when no mask is expected

    const QByteArray rgb = bytes({200, 100, 50, 0, 0, 250});
    const QByteArray grays = bytes({124, 29});
    QTest::newRow("RGB32 colour") << int(QImage::Format_RGB32) << 255 << false << rgb << QByteArray();
    QTest::newRow("RGB32 gray") << int(QImage::Format_RGB32) << 255 << true << grays << QByteArray();
    QTest::newRow("ARGB32 opaque") << int(QImage::Format_ARGB32) << 255 << false << rgb << QByteArray();
    QTest::newRow("ARGB32 translucent gray") << int(QImage::Format_ARGB32) << 7 << true << grays << bytes({255, 7});
    QTest::newRow("RGBA8888 transparent") << int(QImage::Format_RGBA8888) << 0 << false << rgb << bytes({255, 0});
    QTest::newRow("RGB888 converted") << int(QImage::Format_RGB888) << 255 << true << grays << QByteArray();
}

void TestPdfRasterizer::packing()
{
    QFETCH(int, format);
    QFETCH(int, secondAlpha);
    QFETCH(bool, gray);
    QFETCH(QByteArray, samples);
    QFETCH(QByteArray, mask);

    QImage image(2, 1, QImage::Format(format));
    image.setPixelColor(0, 0, QColor(200, 100, 50));
    image.setPixelColor(1, 0, QColor(0, 0, 250, secondAlpha));
    const CompressedRaster packed = packRaster(image, gray);

    QCOMPARE(packed.width, 2);
    QCOMPARE(packed.height, 1);
    QCOMPARE(packed.gray, gray);
    QCOMPARE(inflateZlib(packed.pixels, samples.size()), samples);
    if (mask.isEmpty()) {
        QVERIFY(packed.alpha.isEmpty());
    } else {
        QCOMPARE(inflateZlib(packed.alpha, mask.size()), mask);
    }
}

// Rows of blank paper take a shorter road; a row with one inked or translucent pixel, wherever it lies, must not.
void TestPdfRasterizer::blankRows_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("gray");
    QTest::newRow("RGB32 gray") << int(QImage::Format_RGB32) << true;
    QTest::newRow("RGB32 colour") << int(QImage::Format_RGB32) << false;
    QTest::newRow("ARGB32 gray") << int(QImage::Format_ARGB32) << true;
    QTest::newRow("ARGB32 colour") << int(QImage::Format_ARGB32) << false;
}

void TestPdfRasterizer::blankRows()
{
    QFETCH(int, format);
    QFETCH(bool, gray);
    // 21 pixels: a block of sixteen and a tail of five.
    QImage image(21, 4, QImage::Format(format));
    image.fill(Qt::white);
    image.setPixelColor(17, 1, QColor(200, 100, 50)); // in the tail
    image.setPixelColor(3, 2, QColor(0, 0, 250));     // in the block
    const bool alpha = image.hasAlphaChannel();
    if (alpha)
        image.setPixelColor(5, 3, QColor(255, 255, 255, 128)); // white, but not opaque
    const CompressedRaster packed = packRaster(image, gray);

    const int channels = gray ? 1 : 3;
    QByteArray samples(21 * 4 * channels, char(255));
    auto set = [&](int x, int y, std::initializer_list<int> rgb, int grayValue) {
        char *at = samples.data() + (y * 21 + x) * channels;
        if (gray) {
            *at = char(grayValue);
        } else {
            for (const int value : rgb)
                *at++ = char(value);
        }
    };
    set(17, 1, {200, 100, 50}, 124);
    set(3, 2, {0, 0, 250}, 29);
    QCOMPARE(inflateZlib(packed.pixels, samples.size()), samples);
    if (alpha) {
        QByteArray mask(21 * 4, char(255));
        mask[3 * 21 + 5] = char(128);
        QCOMPARE(inflateZlib(packed.alpha, mask.size()), mask);
    } else {
        QVERIFY(packed.alpha.isEmpty());
    }
}

void TestPdfRasterizer::renderedPiecesOnWhitePaper_data()
{
    QTest::addColumn<bool>("gray");
    QTest::addColumn<bool>("inParts");
    QTest::newRow("gray, whole") << true << false;
    QTest::newRow("colour, whole") << false << false;
    QTest::newRow("gray, in parts") << true << true;
    QTest::newRow("colour, in parts") << false << true;
}

// Rows rendered in two pieces side by side are laid on white paper as Poppler would (untouched is paper whatever its
// colour bytes hold, covered is the colour, half covered a mix), and an image packed in parts inflates as one.
void TestPdfRasterizer::renderedPiecesOnWhitePaper()
{
    QFETCH(bool, gray);
    QFETCH(bool, inParts);
    constexpr int kWidth = 70; // a left piece of 30 and a right one of 40: blocks of 64 and tails
    constexpr int kHeight = 6;
    const int widths[2] = {30, 40};
    QByteArray rgb[2], coverage[2];
    for (int piece = 0; piece < 2; ++piece) {
        rgb[piece] = QByteArray(widths[piece] * 4 * kHeight, char(7)); // rows padded to 4 bytes a pixel
        coverage[piece] = QByteArray(widths[piece] * kHeight, char(0));
    }
    auto draw = [&](int x, int y, int r, int g, int b, int a) {
        const int piece = x < 30 ? 0 : 1;
        const int local = x - (piece ? 30 : 0);
        char *at = rgb[piece].data() + y * widths[piece] * 4 + 3 * local;
        at[0] = char(r);
        at[1] = char(g);
        at[2] = char(b);
        coverage[piece][y * widths[piece] + local] = char(a);
    };
    draw(3, 1, 200, 100, 50, 255);  // covered, left piece
    draw(69, 1, 0, 0, 250, 255);    // covered, last pixel of the right piece
    draw(40, 3, 0, 0, 0, 128);      // black, half covered
    draw(29, 4, 200, 100, 50, 0);   // colour bytes that nothing covers: paper
    draw(35, 5, 10, 20, 30, 1);     // barely covered

    const int channels = gray ? 1 : 3;
    QByteArray expected(kWidth * kHeight * channels, char(255));
    auto expect = [&](int x, int y, std::initializer_list<int> colour, int grayValue) {
        char *at = expected.data() + (y * kWidth + x) * channels;
        if (gray) {
            *at = char(grayValue);
        } else {
            for (const int value : colour)
                *at++ = char(value);
        }
    };
    // Poppler's mix for coverage a: (x + (x >> 8) + 0x80) >> 8 of x = (255 - a) * 255 + a * colour.
    expect(3, 1, {200, 100, 50}, 124);
    expect(69, 1, {0, 0, 250}, 29);
    expect(40, 3, {127, 127, 127}, 127);
    expect(35, 5, {254, 254, 254}, 254);

    auto piecesAt = [&](int row) {
        std::array<RenderedRows, 2> pieces;
        for (int piece = 0; piece < 2; ++piece)
            pieces[size_t(piece)] = {reinterpret_cast<const uchar *>(rgb[piece].constData()) +
                                         row * widths[piece] * 4,
                                     widths[piece] * 4,
                                     reinterpret_cast<const uchar *>(coverage[piece].constData()) + row * widths[piece],
                                     piece ? 30 : 0, widths[piece]};
        return pieces;
    };
    QByteArray stream;
    if (inParts) {
        // Rows 0-1, 2-4 and 5, compressed apart.
        std::vector<PackedPart> parts;
        for (const auto &[first, rows] : {std::pair{0, 2}, {2, 3}, {5, 1}}) {
            RasterPacker packer(kWidth, rows, gray);
            packer.addRowsOnWhitePaper(piecesAt(first), rows);
            parts.push_back(packer.finishPart(first + rows == kHeight));
        }
        stream = joinParts(parts);
    } else {
        RasterPacker packer(kWidth, kHeight, gray);
        packer.addRowsOnWhitePaper(piecesAt(0), 4);
        packer.addRowsOnWhitePaper(piecesAt(4), 2);
        const CompressedRaster packed = packer.finish();
        QVERIFY(packed.alpha.isEmpty());
        stream = packed.pixels;
    }
    // inflateZlib checks the stream's Adler-32, so a wrong join fails here too.
    QCOMPARE(inflateZlib(stream, expected.size()), expected);

    // Pieces that leave a gap or overlap are refused.
    RasterPacker packer(kWidth, kHeight, gray);
    std::array<RenderedRows, 2> gap = piecesAt(0);
    gap[1].left = 31;
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, packer.addRowsOnWhitePaper(gap, 1));
}

void TestPdfRasterizer::bandPlans_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("maxRows");
    QTest::addColumn<QList<Span>>("pictures");
    QTest::addColumn<QList<int>>("tops");
    QTest::newRow("fits in one") << 300 << 300 << QList<Span>{} << QList<int>{0};
    QTest::newRow("no pictures: equal bands") << 1000 << 300 << QList<Span>{} << QList<int>{0, 250, 500, 750};
    QTest::newRow("up to the picture's top, the nearer edge")
        << 1000 << 600 << QList<Span>{{400, 700}} << QList<int>{0, 400};
    QTest::newRow("down to its bottom, nearer and still fitting")
        << 1000 << 600 << QList<Span>{{300, 550}} << QList<int>{0, 550};
    QTest::newRow("down would not fit: up") << 1000 << 600 << QList<Span>{{300, 650}} << QList<int>{0, 300, 650};
    QTest::newRow("pictures that touch are one") << 1000 << 600 << QList<Span>{{500, 700}, {400, 500}}
                                                 << QList<int>{0, 400};
    QTest::newRow("taller than a band: cut where it must be")
        << 1000 << 300 << QList<Span>{{100, 900}} << QList<int>{0, 100, 400, 700};
    QTest::newRow("pictures beside the cut change nothing")
        << 1000 << 600 << QList<Span>{{0, 450}, {520, 1000}} << QList<int>{0, 500};
}

void TestPdfRasterizer::bandPlans()
{
    QFETCH(int, height);
    QFETCH(int, maxRows);
    QFETCH(QList<Span>, pictures);
    QFETCH(QList<int>, tops);
    const std::vector<int> planned = planBands(height, maxRows, {pictures.begin(), pictures.end()});
    QCOMPARE(QList<int>(planned.begin(), planned.end()), tops);
    for (size_t i = 0; i < planned.size(); ++i) {
        const int end = i + 1 < planned.size() ? planned[i + 1] : height;
        QVERIFY(end > planned[i] && end - planned[i] <= maxRows);
    }
}

void TestPdfRasterizer::columnPlans_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QList<Span>>("pictures");
    QTest::addColumn<int>("split");
    QTest::newRow("no pictures: the middle") << 1000 << QList<Span>{} << 500;
    QTest::newRow("pictures clear of the middle") << 1000 << QList<Span>{{10, 480}, {520, 990}} << 500;
    QTest::newRow("across the middle: its nearer edge") << 1000 << QList<Span>{{300, 560}} << 560;
    QTest::newRow("edges outside the middle half: none") << 1000 << QList<Span>{{200, 800}} << 0;
    QTest::newRow("one edge inside it") << 1000 << QList<Span>{{100, 700}} << 700;
    QTest::newRow("the whole width") << 1000 << QList<Span>{{-1, 1001}} << 0;
}

void TestPdfRasterizer::columnPlans()
{
    QFETCH(int, width);
    QFETCH(QList<Span>, pictures);
    QFETCH(int, split);
    QCOMPARE(planColumns(width, {pictures.begin(), pictures.end()}), split);
}

QTEST_MAIN(TestPdfRasterizer)
#include "test_pdf_rasterizer.moc"
