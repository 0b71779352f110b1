/*
 * Builds PDF documents from small images and checks their pages, image positions and image data.
 * The input is either raw compressed samples, an encoded image file or pages kept in a spool. Most
 * tests pass the finished bytes to reopen, which parses each page's drawing commands and lists the
 * images in the order they are painted, with their boxes in PDF coordinates. Those boxes are
 * compared with oneUpRect and twoUpRect, which work out the layout separately. Where turning or
 * visible position matters, renderPage draws the page and single pixels are checked.
 */
#include "services/print/output_document.h"
#include "services/print/page_spool.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRectF>
#include <QTest>

#include "support/sample_documents.h"
#include <QTransform>
#include <QtEndian>

#include <poppler-qt6.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <memory>

using namespace zelmora::print;

Q_DECLARE_METATYPE(QList<QSize>)
Q_DECLARE_METATYPE(QList<QRectF>)

namespace {

// Written out from the layout rules, independently of the builder's own arithmetic.
constexpr double kW = 595.275590551181;
// Width and height are A4 in points: 297 mm / 25.4 * 72 gives this height, and 210 mm gives the
// width.
constexpr double kH = 841.8897637795275;

// Scales the image until its tighter side meets the page, then centres it. For 400 x 100 the scale
// is min(1.488, 8.419) = 1.488, which gives about 595.28 x 148.82 at x 0, y 346.53. Small images
// are enlarged in the same way. Neither side may be 0.
QRectF oneUpRect(QSize image)
{
    const double scale = std::min(kW / image.width(), kH / image.height());
    const double w = image.width() * scale;
    const double h = image.height() * scale;
    return {(kW - w) / 2, (kH - h) / 2, w, h};
}

// PDF y grows upwards: the lower slot's box starts 10 (margin) + 5 (inset) above the page's foot, the upper slot's
// half a content height higher.
QRectF twoUpRect(QSize image, bool upperSlot)
{
    // A slot is about 410.94 high and its box 565.28 x 400.94. An image is centred across the box
    // but rests on its foot: 400 x 100 becomes about 565.28 x 141.32 at x 15, and y 425.94 in the
    // upper slot.
    const double slot = (kH - 20) / 2;
    const double boxW = kW - 20 - 10;
    const double boxH = slot - 10;
    const double scale = std::min(boxW / image.width(), boxH / image.height());
    const double w = image.width() * scale;
    const double h = image.height() * scale;
    const double bottom = 10 + (upperSlot ? slot : 0) + 5;
    return {15 + (boxW - w) / 2, bottom, w, h};
}

CompressedRaster raster(QSize size, bool gray, bool withAlpha = false)
{
    const int channels = gray ? 1 : 3;
    // One byte per sample and no padding between rows. Widening the first factor makes the product
    // a 64-bit one on 64-bit systems, where int could overflow for large sizes.
    QByteArray samples(qsizetype(size.width()) * size.height() * channels, '\x40');
    // qCompress puts a four-byte length before the zlib data. Cutting it off leaves the plain
    // stream that a PDF FlateDecode filter reads.
    CompressedRaster result{size.width(), size.height(), gray, qCompress(samples).mid(4), {}};
    // An empty alpha array stands for an opaque image, so it is filled just on request. It holds
    // one byte per pixel whatever the colour.
    if (withAlpha)
        result.alpha = qCompress(QByteArray(qsizetype(size.width()) * size.height(), '\x80')).mid(4);
    return result;
}

// One painted image: its zero-based page, its box in points with y growing upwards, and the image
// object itself.
struct Drawn
{
    int page = 0;
    QRectF rect;
    QPDFObjectHandle xobject;
};

// Collects every image drawn on a page with the `cm` matrix in force when it is painted.
class DrawCollector : public QPDFObjectHandle::ParserCallbacks
{
public:
    // In a content stream the operands come before their operator, so they are gathered until one
    // arrives and dropped after it, whether or not it was of interest.
    void handleObject(QPDFObjectHandle object) override
    {
        if (!object.isOperator()) {
            _operands.push_back(object);
            return;
        }
        const std::string op = object.getOperatorValue();
        if (op == "cm" && _operands.size() == 6) {
            // The new matrix replaces the old one instead of being multiplied with it, and Q goes
            // back to the identity. This fits pages that set one matrix per image inside its own
            // save and restore pair; nested ones would need a stack.
            _matrix = QTransform(_operands[0].getNumericValue(), _operands[1].getNumericValue(),
                                 _operands[2].getNumericValue(), _operands[3].getNumericValue(),
                                 _operands[4].getNumericValue(), _operands[5].getNumericValue());
        } else if (op == "Do" && _operands.size() == 1) {
            // PDF paints an image into the unit square, so mapping that square through the matrix
            // gives the image's box on the page. For a turned image mapRect returns the upright
            // box around it.
            drawn.push_back({_operands[0].getName(), _matrix.mapRect(QRectF(0, 0, 1, 1))});
        } else if (op == "Q") {
            _matrix = QTransform();
        }
        _operands.clear();
    }
    void handleEOF() override {}

    std::vector<std::pair<std::string, QRectF>> drawn;

private:
    std::vector<QPDFObjectHandle> _operands;
    QTransform _matrix;
};

// Reopens the saved bytes with qpdf; keeps the bytes (qpdf reads them in place) and the QPDF alive for the handles
// it hands out.
struct Reopened
{
    // Declared before the QPDF so that it is destroyed after it. Changing these bytes while the
    // handles are in use would pull the data from under them.
    QByteArray bytes;
    std::unique_ptr<QPDF> pdf = std::make_unique<QPDF>();
    std::vector<QPDFPageObjectHelper> pages;
    std::vector<Drawn> drawn;
};

Reopened reopen(const QByteArray &bytes)
{
    Reopened result;
    result.bytes = bytes;
    result.pdf->processMemoryFile("output", result.bytes.constData(), size_t(result.bytes.size()));
    result.pages = QPDFPageDocumentHelper(*result.pdf).getAllPages();
    // Pages are walked in order and drawings kept in painting order, so drawn[i] can be matched
    // with input image i in the tests.
    for (size_t i = 0; i < result.pages.size(); ++i) {
        DrawCollector collector;
        result.pages[i].parseContents(&collector);
        // Resources are looked up in the page's own dictionary. The name given to the Do operator
        // keeps its leading slash and so works directly as a key.
        QPDFObjectHandle xobjects = result.pages[i].getObjectHandle().getKey("/Resources").getKey("/XObject");
        for (const auto &[name, rect] : collector.drawn)
            result.drawn.push_back({int(i), rect, xobjects.getKey(name)});
    }
    return result;
}

// Returns the stream as stored, with its filter still applied, which shows whether data went in
// unchanged. The bytes are copied out because the buffer is released on return.
QByteArray rawData(QPDFObjectHandle stream)
{
    const std::shared_ptr<Buffer> buffer = stream.getRawStreamData();
    return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()), qsizetype(buffer->getSize()));
}

// Undoes every filter qpdf can handle, lossy ones included, and so yields the samples. Use rawData
// to check how they were stored.
QByteArray decodedData(QPDFObjectHandle stream)
{
    const std::shared_ptr<Buffer> buffer = stream.getStreamData(qpdf_dl_all);
    return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()), qsizetype(buffer->getSize()));
}

std::string key(QPDFObjectHandle stream, const char *name)
{
    // A name comes back as it is, such as "/FlateDecode". Anything else comes back in written
    // form, so a list of filters or a missing key, which gives "null", fails the comparison
    // instead of throwing.
    QPDFObjectHandle value = stream.getDict().getKey(name);
    return value.isName() ? value.getName() : value.unparse();
}

bool fuzzyRect(const QRectF &actual, const QRectF &expected)
{
    constexpr double tolerance = 1e-4; // the content stream keeps six decimals
    const bool same = std::abs(actual.x() - expected.x()) < tolerance &&
                      std::abs(actual.y() - expected.y()) < tolerance &&
                      std::abs(actual.width() - expected.width()) < tolerance &&
                      std::abs(actual.height() - expected.height()) < tolerance;
    // QVERIFY would report just "false", so both boxes are logged on a mismatch.
    if (!same)
        qWarning() << "actual" << actual << "expected" << expected;
    return same;
}

// Gives a null image when the document or page cannot be loaded, so callers check isNull before
// reading pixels. At 36 dpi a pixel covers two points and a page comes to about 298 x 421 pixels.
QImage renderPage(const QByteArray &bytes, int page, double dpi)
{
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(bytes);
    if (!document)
        return {};
    std::unique_ptr<Poppler::Page> p = document->page(page);
    return p ? p->renderToImage(dpi, dpi) : QImage();
}

} // namespace

class TestOutputDocument : public QObject
{
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void rasterWithAlphaGetsItsMaskUnchanged();
    void twoUpFirstImageIsInTheUpperHalf();
    void jpegPassesThroughUnchanged_data();
    void jpegPassesThroughUnchanged();
    void jpegOrientationIsHonoured();
    void decodedImagesAreLossless_data();
    void decodedImagesAreLossless();
    void undecodableImageThrows_data();
    void undecodableImageThrows();
    void singlePageDocumentIsOneUp();
    void spooledPagesWriteTheSameDocument();
    void unreadableSpooledPageFailsTheDocument();
};

// Each row gives the boxes in image order, and pageOfImage says on which zero-based page each of
// them lies.
void TestOutputDocument::layout_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QList<QSize>>("images");
    QTest::addColumn<int>("pages");
    QTest::addColumn<QList<int>>("pageOfImage");
    QTest::addColumn<QList<QRectF>>("rects");

    const QSize wide(400, 100);
    const QSize tall(100, 400);
    const QSize tiny(10, 10);
    // Just the exact text "2" selects two images per page. Empty, unknown or padded values fall
    // back to one, so " 2" with three images makes three pages.
    for (const QString layout : {"1", "", "two", " 2", "2 "}) {
        QTest::addRow("one-up '%s'", qPrintable(layout))
            << layout << QList<QSize>{wide, tall, tiny} << 3 << QList<int>{0, 1, 2}
            << QList<QRectF>{oneUpRect(wide), oneUpRect(tall), oneUpRect(tiny)};
    }
    // No images must still give a file that opens, with no pages in it.
    QTest::newRow("one-up: no images") << "1" << QList<QSize>{} << 0 << QList<int>{} << QList<QRectF>{};
    QTest::newRow("two-up: no images") << "2" << QList<QSize>{} << 0 << QList<int>{} << QList<QRectF>{};
    // Written out in numbers as a check on twoUpRect too: the width is the page less 20 for
    // margins and 10 for insets, and a 4:1 image is a quarter of that high.
    QTest::newRow("two-up: one wide image, lower slot empty")
        << "2" << QList<QSize>{wide} << 1 << QList<int>{0}
        << QList<QRectF>{QRectF(15, 10 + (kH - 20) / 2 + 5, 565.275590551181, 565.275590551181 / 4)};
    QTest::newRow("two-up: wide over tall") << "2" << QList<QSize>{wide, tall} << 1 << QList<int>{0, 0}
                                            << QList<QRectF>{twoUpRect(wide, true), twoUpRect(tall, false)};
    // The third image starts a new page and takes its upper slot, so the slot depends on the
    // position within the page and not on how many images are left.
    QTest::newRow("two-up: three images, two pages")
        << "2" << QList<QSize>{tall, tiny, wide} << 2 << QList<int>{0, 0, 1}
        << QList<QRectF>{twoUpRect(tall, true), twoUpRect(tiny, false), twoUpRect(wide, true)};
}

void TestOutputDocument::layout()
{
    QFETCH(QString, layout);
    QFETCH(QList<QSize>, images);
    QFETCH(int, pages);
    QFETCH(QList<int>, pageOfImage);
    QFETCH(QList<QRectF>, rects);

    std::vector<PageImage> input;
    // Images at even positions are gray and the others RGB, so most rows with images mix both
    // colour spaces in one document.
    for (int i = 0; i < images.size(); ++i)
        input.push_back(raster(images[i], i % 2 == 0));

    Reopened out = reopen(buildOutputDocument(input, layout));
    QCOMPARE(int(out.pages.size()), pages);
    for (QPDFPageObjectHelper &page : out.pages) {
        QPDFObjectHandle box = page.getObjectHandle().getKey("/MediaBox");
        QCOMPARE(box.getArrayNItems(), 4);
        QCOMPARE(box.getArrayItem(0).getNumericValue(), 0.0);
        QCOMPARE(box.getArrayItem(1).getNumericValue(), 0.0);
        QVERIFY(std::abs(box.getArrayItem(2).getNumericValue() - kW) < 1e-9);
        QVERIFY(std::abs(box.getArrayItem(3).getNumericValue() - kH) < 1e-9);
    }
    // Checked before the loop, which indexes drawn by image number.
    QCOMPARE(int(out.drawn.size()), images.size());
    for (int i = 0; i < images.size(); ++i) {
        Drawn &drawn = out.drawn[size_t(i)];
        QCOMPARE(drawn.page, pageOfImage[i]);
        QVERIFY2(fuzzyRect(drawn.rect, rects[i]), qPrintable(QString("image %1").arg(i)));
        // The compressed samples reach the file byte for byte, neither decoded nor compressed again.
        const CompressedRaster &source = std::get<CompressedRaster>(input[size_t(i)]);
        QCOMPARE(rawData(drawn.xobject), source.pixels);
        QCOMPARE(key(drawn.xobject, "/Filter"), "/FlateDecode");
        QCOMPARE(key(drawn.xobject, "/ColorSpace"), source.gray ? "/DeviceGray" : "/DeviceRGB");
        QCOMPARE(drawn.xobject.getDict().getKey("/Width").getIntValue(), images[i].width());
        QCOMPARE(drawn.xobject.getDict().getKey("/Height").getIntValue(), images[i].height());
        QVERIFY(!drawn.xobject.getDict().hasKey("/SMask"));
    }
}

void TestOutputDocument::rasterWithAlphaGetsItsMaskUnchanged()
{
    const CompressedRaster source = raster(QSize(30, 20), false, true);
    Reopened out = reopen(buildOutputDocument({source}, "1"));
    QCOMPARE(int(out.drawn.size()), 1);
    // PDF keeps transparency in a separate gray image attached to the colour image, so the alpha
    // bytes must turn up there exactly as they were given.
    QPDFObjectHandle mask = out.drawn[0].xobject.getDict().getKey("/SMask");
    QVERIFY(mask.isStream());
    QCOMPARE(rawData(mask), source.alpha);
    QCOMPARE(key(mask, "/ColorSpace"), "/DeviceGray");
    QCOMPARE(key(mask, "/Filter"), "/FlateDecode");
}

void TestOutputDocument::twoUpFirstImageIsInTheUpperHalf()
{
    QImage red(40, 10, QImage::Format_RGB32);
    red.fill(Qt::red);
    // At 36 dpi the 40 x 10 image spans roughly rows 137 to 208 of about 421. The probes lie near
    // row 200, inside it, near row 42 above it, and near row 315 in the empty lower slot.
    const QImage page = renderPage(buildOutputDocument({EncodedImage{encodeImage(red, "PNG")}}, "2"), 0, 36);
    QVERIFY(!page.isNull());
    const int x = page.width() / 2;
    // The wide image rests on the foot of the upper box: just above the middle is red, far above it and the whole
    // lower half are blank.
    QCOMPARE(page.pixelColor(x, page.height() / 2 - 10).rgb(), QColor(Qt::red).rgb());
    QCOMPARE(page.pixelColor(x, page.height() / 10).rgb(), QColor(Qt::white).rgb());
    QCOMPARE(page.pixelColor(x, page.height() * 3 / 4).rgb(), QColor(Qt::white).rgb());
}

void TestOutputDocument::jpegPassesThroughUnchanged_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<QString>("colourSpace");
    QTest::addColumn<QString>("layout");

    QImage colour(64, 48, QImage::Format_RGB32);
    colour.fill(QColor(30, 140, 220));
    QImage gray(48, 64, QImage::Format_Grayscale8);
    gray.fill(90);
    QTest::newRow("colour, one-up") << encodeImage(colour, "JPEG") << "/DeviceRGB"
                                    << "1";
    QTest::newRow("colour, two-up") << encodeImage(colour, "JPEG") << "/DeviceRGB"
                                    << "2";
    QTest::newRow("gray") << encodeImage(gray, "JPEG") << "/DeviceGray"
                          << "1";
    QTest::newRow("orientation 1 (upright)") << jpegWithExifOrientation(encodeImage(colour, "JPEG"), 1) << "/DeviceRGB"
                                             << "1";
    // The 32 extra bytes belong to the input, so they are expected in the output as well: the file
    // goes in whole, not just up to its end marker.
    QTest::newRow("photo, followed by more data after its end marker")
        << makePhotoJpeg(64, 48) + QByteArray(32, '\x5a') << "/DeviceRGB"
        << "1";
    // Several scans, with tables between them.
    QByteArray progressive;
    QBuffer buffer(&progressive);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    // The bytes are complete once write has returned, so the row is added after it. A failed write
    // stops here instead of adding a row with a broken picture.
    QVERIFY(writer.write(makePhoto(64, 48)));
    QTest::newRow("progressive photo") << progressive << "/DeviceRGB"
                                       << "1";
}

void TestOutputDocument::jpegPassesThroughUnchanged()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(QString, colourSpace);
    QFETCH(QString, layout);

    const QByteArray bytes = buildOutputDocument({EncodedImage{jpeg}}, layout);
    // Shows that the JPEG lies in the file in one unbroken piece; the raw stream comparison below
    // then ties it to the image that is really drawn.
    QVERIFY(bytes.contains(jpeg));
    Reopened out = reopen(bytes);
    QCOMPARE(int(out.drawn.size()), 1);
    Drawn &drawn = out.drawn[0];
    QCOMPARE(rawData(drawn.xobject), jpeg);
    QCOMPARE(key(drawn.xobject, "/Filter"), "/DCTDecode");
    QCOMPARE(QString::fromStdString(key(drawn.xobject, "/ColorSpace")), colourSpace);

    const QSize size = QImage::fromData(jpeg).size();
    // A single image under "2" belongs in the upper slot, and its size is read from the JPEG so
    // that one check fits both upright and wide rows.
    QVERIFY(fuzzyRect(drawn.rect, layout == "2" ? twoUpRect(size, true) : oneUpRect(size)));
}

void TestOutputDocument::jpegOrientationIsHonoured()
{
    // Stored 80 x 40, left half red and right half blue; orientation 6 turns it a quarter clockwise for display,
    // so it shows 40 x 80 with red on top.
    QImage stored(80, 40, QImage::Format_RGB32);
    stored.fill(Qt::blue);
    // The temporary painter is destroyed at the end of this statement, which finishes the drawing
    // before the image is encoded.
    QPainter(&stored).fillRect(0, 0, 40, 40, Qt::red);
    const QByteArray jpeg = jpegWithExifOrientation(encodeImage(stored, "JPEG"), 6);
    QBuffer buffer;
    buffer.setData(jpeg);
    QImageReader reader(&buffer);
    QCOMPARE(reader.transformation(), QImageIOHandler::TransformationRotate90); // the fixture carries the tag

    const QByteArray bytes = buildOutputDocument({EncodedImage{jpeg}}, "1");
    QVERIFY(bytes.contains(jpeg));
    Reopened out = reopen(bytes);
    QCOMPARE(int(out.drawn.size()), 1);
    // 40 x 80 fills the page height at about 420.94 x 841.89, whereas the stored 80 x 40 would
    // give about 595.28 x 297.64. The box therefore shows whether the turn was counted before
    // scaling.
    QVERIFY(fuzzyRect(out.drawn[0].rect, oneUpRect(QSize(40, 80))));

    const QImage page = renderPage(bytes, 0, 36);
    QVERIFY(!page.isNull());
    const int x = page.width() / 2;
    // JPEG changes colours slightly, so each channel may be off by up to 39.
    const auto near = [](QColor actual, QColor expected) {
        return std::abs(actual.red() - expected.red()) < 40 && std::abs(actual.green() - expected.green()) < 40 &&
               std::abs(actual.blue() - expected.blue()) < 40;
    };
    // The box alone cannot tell a quarter turn clockwise from one the other way; red above blue
    // does.
    QVERIFY(near(page.pixelColor(x, page.height() / 4), Qt::red));
    QVERIFY(near(page.pixelColor(x, page.height() * 3 / 4), Qt::blue));
}

void TestOutputDocument::decodedImagesAreLossless_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("colourSpace");
    QTest::addColumn<bool>("mask");

    QImage colour(30, 20, QImage::Format_RGB32);
    // Each pixel gets its own colour, so swapped rows, columns or channels would show. The largest
    // values, 29 * 8 = 232 and 19 * 12 = 228, stay within a byte.
    for (int y = 0; y < colour.height(); ++y)
        for (int x = 0; x < colour.width(); ++x)
            colour.setPixelColor(x, y, QColor(x * 8, y * 12, 200));
    QImage translucent = colour.convertToFormat(QImage::Format_ARGB32);
    // One pixel that is not opaque is enough to require a mask for the whole image.
    translucent.setPixelColor(3, 4, QColor(10, 20, 30, 77));
    QImage gray(25, 15, QImage::Format_Grayscale8);
    for (int y = 0; y < gray.height(); ++y)
        for (int x = 0; x < gray.width(); ++x)
            gray.setPixelColor(x, y, QColor(x * 10, x * 10, x * 10));

    QTest::newRow("opaque PNG: no mask") << colour << QByteArray("PNG") << "/DeviceRGB" << false;
    // The alpha channel exists here but is 255 throughout. The pixel values decide about the mask,
    // not the format.
    QTest::newRow("opaque PNG saved with alpha: no mask")
        << colour.convertToFormat(QImage::Format_ARGB32) << QByteArray("PNG") << "/DeviceRGB" << false;
    QTest::newRow("PNG with transparency") << translucent << QByteArray("PNG") << "/DeviceRGB" << true;
    QTest::newRow("gray PNG") << gray << QByteArray("PNG") << "/DeviceGray" << false;
    QTest::newRow("BMP") << colour << QByteArray("BMP") << "/DeviceRGB" << false;
}

void TestOutputDocument::decodedImagesAreLossless()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, format);
    QFETCH(QString, colourSpace);
    QFETCH(bool, mask);

    Reopened out = reopen(buildOutputDocument({EncodedImage{encodeImage(image, format)}}, "1"));
    QCOMPARE(int(out.drawn.size()), 1);
    QPDFObjectHandle xobject = out.drawn[0].xobject;
    QCOMPARE(key(xobject, "/Filter"), "/FlateDecode");
    QCOMPARE(QString::fromStdString(key(xobject, "/ColorSpace")), colourSpace);
    QVERIFY(fuzzyRect(out.drawn[0].rect, oneUpRect(image.size())));

    const bool gray = colourSpace == "/DeviceGray";
    // RGBA8888 keeps its bytes in the order red, green, blue, alpha on every machine, so the
    // offsets 0 to 3 below are the same everywhere.
    const QImage expected = image.convertToFormat(gray ? QImage::Format_Grayscale8 : QImage::Format_RGBA8888);
    const QByteArray samples = decodedData(xobject);
    // Rows in the PDF follow each other without padding: 30 x 20 in colour is 1800 bytes. QImage
    // pads its rows to four bytes, 28 for 25 gray pixels, which is why the expected side is read
    // by scan line.
    QCOMPARE(samples.size(), qsizetype(image.width()) * image.height() * (gray ? 1 : 3));
    QCOMPARE(xobject.getDict().hasKey("/SMask"), mask);
    const QByteArray alpha = mask ? decodedData(xobject.getDict().getKey("/SMask")) : QByteArray();
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = expected.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            // The pixel number within the unpadded data. For the translucent pixel (3, 4) of a
            // 30-wide image it is 123, so its colour is at bytes 369 to 371 and its alpha of 77 at
            // mask byte 123.
            const qsizetype i = qsizetype(y) * image.width() + x;
            if (gray) {
                QCOMPARE(uchar(samples[i]), line[x]);
                continue;
            }
            QCOMPARE(uchar(samples[3 * i]), line[4 * x]);
            QCOMPARE(uchar(samples[3 * i + 1]), line[4 * x + 1]);
            QCOMPARE(uchar(samples[3 * i + 2]), line[4 * x + 2]);
            if (mask)
                QCOMPARE(uchar(alpha[i]), line[4 * x + 3]);
        }
    }
}

void TestOutputDocument::undecodableImageThrows_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("%PDF alone") << QByteArray("%PDF");
    QTest::newRow("text") << QByteArray("this is not an image at all, only some text");
    // The length is given because the data holds a zero byte, at which a plain C string would end.
    QTest::newRow("JPEG start marker only") << QByteArray("\xff\xd8\xff\xe0\x00\x10JFIF", 10);
    // Its headers are whole, so it passes for a JPEG that can go in unchanged until its picture data is looked at.
    QTest::newRow("JPEG cut short in its picture data") << makePhotoJpeg(400, 300).left(2000);
    // A JPEG's end marker is two bytes long, so all the picture data is still there and just the
    // marker is gone.
    QTest::newRow("JPEG without its end marker") << makePhotoJpeg(400, 300).chopped(2);
}

void TestOutputDocument::undecodableImageThrows()
{
    // Under "2" both images belong on the same page, so the failure comes when that page already
    // has a usable image. It must reach the caller as a std::runtime_error.
    QFETCH(QByteArray, bytes);
    // A good page before the bad one must not let a partial document through.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             buildOutputDocument({raster(QSize(4, 4), true), EncodedImage{bytes}}, "2"));
}

void TestOutputDocument::singlePageDocumentIsOneUp()
{
    QImage photo(300, 200, QImage::Format_RGB32);
    photo.fill(Qt::darkGreen);
    Reopened out = reopen(buildSinglePageDocument(EncodedImage{encodeImage(photo, "JPEG")}));
    QCOMPARE(int(out.pages.size()), 1);
    QCOMPARE(int(out.drawn.size()), 1);
    // No layout is passed here, so the full-page rule must apply by itself: 300 x 200 becomes
    // about 595.28 x 396.85.
    QVERIFY(fuzzyRect(out.drawn[0].rect, oneUpRect(photo.size())));
}

namespace {

// qpdf seeds the trailer's /ID from the clock, so two saves of the same pages differ there when they straddle a second.
QByteArray withoutId(QByteArray pdf)
{
    // The trailer is at the end of the file, so searching backwards avoids a chance match in image
    // data. Without an identifier the bytes come back unchanged.
    const qsizetype start = pdf.lastIndexOf("/ID [");
    const qsizetype end = pdf.indexOf(']', start);
    return start < 0 || end < 0 ? pdf : pdf.remove(start, end - start + 1);
}

} // namespace

void TestOutputDocument::spooledPagesWriteTheSameDocument()
{
    // Three pages, one of them with alpha and one much larger, so that "2" fills one page and
    // starts another.
    const std::vector<PageImage> inMemory{raster(QSize(30, 20), false, true), raster(QSize(300, 200), true),
                                          raster(QSize(8, 9), true)};
    PageSpool spool;
    std::vector<PageImage> spooled;
    for (const PageImage &page : inMemory)
        spooled.push_back(spool.store(std::get<CompressedRaster>(page)));
    // A page without alpha is stored with a mask size of 0, which must be read as "no mask" and
    // not as an empty one.
    QCOMPARE(std::get<SpooledRaster>(spooled[1]).alpha.size, 0);

    for (const char *layout : {"1", "2"}) {
        QFile file(QDir(QDir::tempPath()).filePath("spooled.pdf"));
        // Truncate clears anything an earlier run left under this name, and ReadWrite lets the
        // same handle read the result back.
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        writeOutputDocument(spooled, layout, file);
        // Writing leaves the position at the end, where readAll would return nothing.
        file.seek(0);
        const QByteArray written = file.readAll();
        const QByteArray built = buildOutputDocument(inMemory, layout);
        // Both files must contain an identifier; otherwise withoutId would have nothing to remove
        // and the comparison would not test what it should.
        QVERIFY(written.contains("/ID [") && built.contains("/ID ["));
        QCOMPARE(withoutId(written), withoutId(built));
        file.remove();
    }
}

void TestOutputDocument::unreadableSpooledPageFailsTheDocument()
{
    PageSpool spool;
    SpooledRaster page = spool.store(raster(QSize(30, 20), true));
    // This is the only page in the spool, so there is no following page whose data could fill the
    // missing 100 bytes.
    page.pixels.size += 100; // runs past what was stored
    // The writer would otherwise carry on without the page's data: the failure must surface, not a short document.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, buildOutputDocument({raster(QSize(4, 4), true), page}, "1"));
}

// A plain core application is enough here: images are loaded, painted with filled rectangles and
// encoded without a window system.
QTEST_GUILESS_MAIN(TestOutputDocument)
#include "test_output_document.moc"
