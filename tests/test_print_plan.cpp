#include "platform/output_pages.h"
#include "platform/print_plan.h"
#include "services/print/output_document.h"
#include "services/print/raster_packing.h"
#include "support/sample_documents.h"

#include <QPainter>
#include <QTest>

#include <cstring>

using namespace zelmora;

Q_DECLARE_METATYPE(zelmora::DeviceModeSettings)
Q_DECLARE_METATYPE(zelmora::DeviceGeometry)
Q_DECLARE_METATYPE(zelmora::SpoolerJob::State)
Q_DECLARE_METATYPE(zelmora::PictureFormat)
Q_DECLARE_METATYPE(zelmora::SpoolRoomStep)
Q_DECLARE_METATYPE(zelmora::print::PageImage)

// What the Windows spooler path decides before it prints, from the spooler's own values.
class TestPrintPlan : public QObject
{
    Q_OBJECT

private slots:
    void fileQueues_data();
    void fileQueues();
    void jobSettingsOverrideSavedDefaults_data();
    void jobSettingsOverrideSavedDefaults();
    void pagePlacement_data();
    void pagePlacement();
    void jobStatus_data();
    void jobStatus();
    void spooledPages_data();
    void spooledPages();
    void bitmapsAsTheDriverGetsThem();
    void twoPicturesOnAPage();
    void documentsThatAreNotPictures();
    void spoolRoom_data();
    void spoolRoom();
    void deviceModeOfTheDriversSize_data();
    void deviceModeOfTheDriversSize();
    void colorModelOfAPpd_data();
    void colorModelOfAPpd();
};

namespace {

using zelmora::print::CompressedRaster;
using zelmora::print::EncodedImage;
using zelmora::print::PageImage;

constexpr qint64 kMiB = 1024 * 1024;
// An A4 sheet at 600 dpi with a sixth of an inch the printer cannot reach on each side.
const DeviceGeometry kLaser600{600, 600, 4961, 7016, 100, 100, 4761, 6816};
const DeviceGeometry kLaser1200{1200, 1200, 9921, 14031, 200, 200, 9521, 13631};

// A page of text as the pipeline rasterises it at 300 dpi: mostly white, with lines of dark marks.
QImage textPage(QSize size, bool colour)
{
    QImage page(size, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter painter(&page);
    for (int y = 300; y + 40 < size.height() - 300; y += 70)
        for (int x = 300; x + 30 < size.width() - 300; x += 45)
            painter.fillRect(x, y, 30, 40, colour ? QColor(20 + x % 200, 60, 180 - y % 150) : QColor(30, 30, 30));
    return page;
}

PageImage rasterPage(QSize size, bool colour)
{
    return zelmora::print::packRaster(textPage(size, colour), !colour);
}

} // namespace

void TestPrintPlan::fileQueues_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("savesToFile");

    QTest::newRow("Print to PDF") << "Microsoft Print to PDF"
                                  << "Microsoft Print To PDF"
                                  << "PORTPROMPT:" << true;
    QTest::newRow("Print to PDF, renamed") << "Front desk"
                                           << "Microsoft Print To PDF"
                                           << "PORTPROMPT:" << true;
    QTest::newRow("Print to PDF, by name only") << "microsoft print to pdf"
                                                << ""
                                                << "" << true;
    QTest::newRow("XPS writer") << "Microsoft XPS Document Writer"
                                << "Microsoft XPS Document Writer v4"
                                << "PORTPROMPT:" << true;
    QTest::newRow("OneNote") << "OneNote (Desktop)"
                             << "Send to Microsoft OneNote 16 Driver"
                             << "nul:" << true;
    QTest::newRow("Fax") << "Fax"
                         << "Microsoft Shared Fax Driver"
                         << "SHRFAX:" << true;
    QTest::newRow("laser on a file port") << "Shop laser"
                                          << "HP Universal Printing PCL 6"
                                          << "FILE:" << true;
    QTest::newRow("laser on the null port") << "Shop laser"
                                            << "HP Universal Printing PCL 6"
                                            << "NUL:" << true;
    QTest::newRow("laser on USB") << "Shop laser"
                                  << "HP Universal Printing PCL 6"
                                  << "USB001" << false;
    QTest::newRow("network copier") << "Copier"
                                    << "Canon Generic Plus UFR II"
                                    << "WSD-3b5a1e2c" << false;
    QTest::newRow("pool with one real port") << "Shop laser"
                                             << "HP Universal Printing PCL 6"
                                             << "FILE:,USB001" << false;
    QTest::newRow("nothing known but a name") << "Shop laser"
                                              << ""
                                              << "" << false;
    // Wine shows the queues of a CUPS server under their own names.
    QTest::newRow("CUPS queue") << "Shop_printer"
                                << "Wine PostScript Driver"
                                << "CUPS:Shop_printer" << false;
}

void TestPrintPlan::fileQueues()
{
    QFETCH(QString, name);
    QFETCH(QString, driver);
    QFETCH(QString, port);
    QFETCH(bool, savesToFile);
    QCOMPARE(zelmora::savesToFile(name, driver, port), savesToFile);
}

void TestPrintPlan::jobSettingsOverrideSavedDefaults_data()
{
    QTest::addColumn<DeviceModeSettings>("saved");
    QTest::addColumn<bool>("colourJob");
    QTest::addColumn<bool>("driverHasColour");
    QTest::addColumn<short>("color");
    QTest::addColumn<short>("quality");

    // A colour laser whose owner saved Letter by form name, landscape at half size, three collated copies, four
    // pages a sheet on both sides, in colour and draft.
    DeviceModeSettings laser;
    laser.fields = devmode::kOrientation | devmode::kPaperSize | devmode::kPaperLength | devmode::kPaperWidth |
                   devmode::kScale | devmode::kNup | devmode::kCopies | devmode::kPrintQuality | devmode::kColor |
                   devmode::kDuplex | devmode::kCollate | devmode::kFormName;
    laser.orientation = 2;
    laser.paperSize = 1;
    laser.paperLength = 2794;
    laser.paperWidth = 2159;
    laser.scale = 50;
    laser.copies = 3;
    laser.printQuality = devmode::kDraft;
    laser.color = devmode::kColour;
    laser.duplex = 2;
    laser.collate = 1;
    laser.nup = 4;
    // A monochrome copier that keeps its own quality and says nothing of most fields.
    DeviceModeSettings copier;
    copier.fields = devmode::kPrintQuality;
    copier.printQuality = 600;

    QTest::newRow("gray job, colour laser") << laser << false << true << devmode::kMonochrome << devmode::kMedium;
    QTest::newRow("colour job, colour laser") << laser << true << true << devmode::kColour << devmode::kMedium;
    QTest::newRow("gray job, mono copier") << copier << false << false << devmode::kMonochrome << short(600);
    QTest::newRow("colour job, mono copier") << copier << true << false << devmode::kMonochrome << short(600);
    DeviceModeSettings low = copier;
    low.printQuality = devmode::kLow;
    QTest::newRow("saved low quality") << low << false << false << devmode::kMonochrome << devmode::kMedium;
}

void TestPrintPlan::jobSettingsOverrideSavedDefaults()
{
    QFETCH(DeviceModeSettings, saved);
    QFETCH(bool, colourJob);
    QFETCH(bool, driverHasColour);
    QFETCH(short, color);
    QFETCH(short, quality);

    const DeviceModeSettings job = jobDeviceMode(saved, colourJob, driverHasColour);
    const quint32 set = devmode::kOrientation | devmode::kPaperSize | devmode::kScale | devmode::kNup |
                        devmode::kCopies | devmode::kColor | devmode::kDuplex | devmode::kCollate;
    QCOMPARE(job.fields & set, set);
    // A size by form name or measure would win over A4 by number in most drivers.
    QCOMPARE(job.fields & (devmode::kPaperLength | devmode::kPaperWidth | devmode::kFormName), 0u);
    QCOMPARE(job.paperSize, devmode::kPaperA4);
    QCOMPARE(job.orientation, devmode::kPortrait);
    QCOMPARE(job.scale, short(100));
    QCOMPARE(job.copies, short(1));
    QCOMPARE(job.duplex, devmode::kSimplex);
    QCOMPARE(job.nup, devmode::kOneUp);
    QCOMPARE(job.collate, devmode::kCollateFalse);
    QCOMPARE(job.color, color);
    QCOMPARE(job.printQuality, quality);
    QCOMPARE(bool(job.fields & devmode::kPrintQuality), bool(saved.fields & devmode::kPrintQuality));
}

void TestPrintPlan::pagePlacement_data()
{
    QTest::addColumn<QSizeF>("page");
    QTest::addColumn<DeviceGeometry>("device");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("renderDpi");
    QTest::addColumn<QRect>("source");
    QTest::addColumn<QRect>("destination");

    const QSizeF a4(595.275590551181, 841.8897637795275);
    // A4 sheets with a sixth of an inch that the printer cannot reach on each side.
    QTest::newRow("A4 at 600 dpi: pixel for pixel")
        << a4 << DeviceGeometry{600, 600, 4961, 7016, 100, 100, 4761, 6816} << true << 600.0
        << QRect(100, 100, 4761, 6816) << QRect(0, 0, 4761, 6816);
    QTest::newRow("A4 at 1200 dpi: half the resolution, doubled")
        << a4 << DeviceGeometry{1200, 1200, 9921, 14031, 200, 200, 9521, 13631} << true << 600.0
        << QRect(100, 100, 4761, 6816) << QRect(0, 0, 9522, 13632);
    QTest::newRow("A4 at 300 dpi, borderless") << a4 << DeviceGeometry{300, 300, 2480, 3508, 0, 0, 2480, 3508} << true
                                               << 300.0 << QRect(0, 0, 2480, 3508) << QRect(0, 0, 2480, 3508);
    // A driver that cannot do A4 keeps its Letter: the page is scaled down to the sheet and centred across it.
    QTest::newRow("A4 page on Letter") << a4 << DeviceGeometry{600, 600, 5100, 6600, 100, 100, 4900, 6400} << true
                                       << 564.4444444444446 << QRect(0, 100, 4667, 6400) << QRect(117, 0, 4667, 6400);
    QTest::newRow("device without resolution")
        << a4 << DeviceGeometry{0, 0, 4961, 7016, 100, 100, 4761, 6816} << false << 0.0 << QRect() << QRect();
    QTest::newRow("page without size") << QSizeF(0, 841.9) << DeviceGeometry{600, 600, 4961, 7016, 100, 100, 4761, 6816}
                                       << false << 0.0 << QRect() << QRect();
}

void TestPrintPlan::pagePlacement()
{
    QFETCH(QSizeF, page);
    QFETCH(DeviceGeometry, device);
    QFETCH(bool, valid);
    QFETCH(double, renderDpi);
    QFETCH(QRect, source);
    QFETCH(QRect, destination);

    const PagePlacement placement = placePage(page, device);
    QCOMPARE(placement.valid, valid);
    if (!valid)
        return;
    QCOMPARE(placement.renderDpiX, renderDpi);
    QCOMPARE(placement.renderDpiY, renderDpi);
    QCOMPARE(placement.source, source);
    QCOMPARE(placement.destination, destination);
    QCOMPARE(placement.stretched(), source.size() != destination.size());
    QVERIFY(double(source.width()) * source.height() <= kMaximumRenderPixels);
}

void TestPrintPlan::jobStatus_data()
{
    using State = SpoolerJob::State;
    namespace bits = spoolerjob;
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<State>("state");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("reason");

    QTest::newRow("queued") << 0u << "" << State::Waiting << true << "";
    QTest::newRow("still arriving") << bits::kSpooling << "" << State::Waiting << false << "";
    QTest::newRow("printing while it arrives")
        << (bits::kSpooling | bits::kPrinting) << "" << State::Printing << false << "";
    QTest::newRow("printing") << bits::kPrinting << "" << State::Printing << true << "";
    QTest::newRow("all sent to the printer") << bits::kComplete << "" << State::Printing << true << "";
    QTest::newRow("printed") << (bits::kComplete | bits::kPrinted) << "" << State::Printed << true << "";
    // The spooler drops a printed job: it is still printed, and must not be sent again.
    QTest::newRow("printed, being dropped")
        << (bits::kPrinted | bits::kDeleting | bits::kComplete) << "" << State::Printed << true << "";
    QTest::newRow("deleted while queued")
        << bits::kDeleting << "" << State::Cancelled << true << "deleted from the print queue";
    QTest::newRow("deleted while printing")
        << (bits::kDeleting | bits::kPrinting) << "" << State::Cancelled << true << "deleted from the print queue";
    QTest::newRow("deleted") << bits::kDeleted << "" << State::Cancelled << true << "deleted from the print queue";
    QTest::newRow("deleted half sent") << (bits::kDeleting | bits::kSpooling) << "" << State::Cancelled << false
                                       << "deleted from the print queue";
    // All of it reached the printer before the delete: it most likely comes out.
    QTest::newRow("deleted after all was sent")
        << (bits::kDeleting | bits::kComplete) << "" << State::Printing << true << "";
    // Errors clear once someone sees to the printer, and the job then prints.
    QTest::newRow("paper out") << (bits::kPaperOut | bits::kError) << "" << State::Waiting << true << "out of paper";
    QTest::newRow("paper jam, in the port monitor's words") << (bits::kError | bits::kPrinting) << "Paper jam in tray 2"
                                                            << State::Printing << true << "Paper jam in tray 2";
    QTest::newRow("offline") << bits::kOffline << "" << State::Waiting << true << "the printer is offline";
    QTest::newRow("error") << bits::kError << "" << State::Waiting << true << "the printer reports an error";
    QTest::newRow("needs attention") << (bits::kUserIntervention | bits::kError) << "" << State::Waiting << true
                                     << "the printer needs attention";
    QTest::newRow("paused") << bits::kPaused << "" << State::Waiting << true << "paused";
    QTest::newRow("restarted") << bits::kRestart << "" << State::Waiting << true << "";
    QTest::newRow("driver cannot print it")
        << bits::kBlockedDevq << "" << State::Aborted << true << "the printer driver cannot print it";
    QTest::newRow("deleted by the port monitor, in its words")
        << bits::kDeleted << "Cancelled at the printer" << State::Cancelled << true << "Cancelled at the printer";
}

void TestPrintPlan::jobStatus()
{
    QFETCH(quint32, status);
    QFETCH(QString, statusText);
    QFETCH(SpoolerJob::State, state);
    QFETCH(bool, whole);
    QFETCH(QString, reason);

    const SpoolerJobState job = spoolerJobState(status, statusText);
    QCOMPARE(job.state, state);
    QCOMPARE(job.whole, whole);
    QCOMPARE(job.reason, reason);
}

// What reaches the spool for each kind of page: the pipeline's own 300-dpi pixels (or the photo's JPEG file), which
// the driver scales onto the same rectangle of the sheet the whole page would cover. The goals are for A4 at 600 dpi:
// today's device-resolution pages took about 32 MB (gray) and 130 MB (colour).
void TestPrintPlan::spooledPages_data()
{
    QTest::addColumn<PageImage>("image");
    QTest::addColumn<DeviceGeometry>("device");
    QTest::addColumn<bool>("jpegAllowed");
    QTest::addColumn<PictureFormat>("format");
    QTest::addColumn<QSize>("bitmap");
    QTest::addColumn<qint64>("most"); // bytes in the spool; 0: at most 1.1 times the JPEG file

    const QSize a4(2481, 3508);
    const QByteArray photo = makePhotoJpeg(4032, 3024);
    QTest::newRow("gray text page, 600 dpi")
        << rasterPage(a4, false) << kLaser600 << true << PictureFormat::Gray8 << a4 << 9 * kMiB;
    QTest::newRow("colour page, 600 dpi")
        << rasterPage(a4, true) << kLaser600 << true << PictureFormat::Rgb24 << a4 << 26 * kMiB;
    QTest::newRow("gray text page, 1200 dpi: still the page's own pixels")
        << rasterPage(a4, false) << kLaser1200 << true << PictureFormat::Gray8 << a4 << 9 * kMiB;
    QTest::newRow("colour photo, driver takes JPEG")
        << PageImage(EncodedImage{photo}) << kLaser600 << true << PictureFormat::Jpeg << QSize(4032, 3024) << qint64(0);
    // 4032 x 3024 fitted across A4 (4960 device pixels, as the picture's edges round) at 300 dpi.
    QTest::newRow("colour photo, driver refuses JPEG: 300 dpi over the sheet")
        << PageImage(EncodedImage{photo}) << kLaser600 << false << PictureFormat::Rgb24 << QSize(2480, 1860)
        << 26 * kMiB;
    // A poster-sized page rasterised at 300 dpi and fitted onto A4 carries more pixels than A4 at 300 dpi can show.
    QTest::newRow("oversized gray raster: reduced to 300 dpi")
        << rasterPage(QSize(4961, 7016), false) << kLaser600 << true << PictureFormat::Gray8 << QSize(2480, 3508)
        << 9 * kMiB;
}

void TestPrintPlan::spooledPages()
{
    QFETCH(PageImage, image);
    QFETCH(DeviceGeometry, device);
    QFETCH(bool, jpegAllowed);
    QFETCH(PictureFormat, format);
    QFETCH(QSize, bitmap);
    QFETCH(qint64, most);

    const OutputPages pages(zelmora::print::buildOutputDocument({image}, QStringLiteral("1")));
    QVERIFY2(pages.error().isEmpty(), qPrintable(pages.error()));
    QCOMPARE(pages.count(), 1);
    const DocumentPage page = pages.page(0);
    QVERIFY2(page.error.isEmpty(), qPrintable(page.error));
    QCOMPARE(page.pictures.size(), size_t(1));
    const PagePicture &picture = page.pictures.front();

    const PageOnSheet sheet = placeOnSheet(page.size, device);
    QVERIFY(sheet.valid);
    // Centred on the sheet at its own size, as the whole page's render was.
    QCOMPARE(sheet.page.width(), device.sheetWidth);
    QCOMPARE(sheet.page.topLeft(), QPoint(-device.offsetX, -device.offsetY));
    const PictureDraw draw = planPicture(picture.placed, page.size, sheet, device, jpegAllowed);
    QVERIFY(draw.valid);
    QCOMPARE(draw.format, format);
    QCOMPARE(draw.bitmap, bitmap);
    QVERIFY(!draw.turned());
    // The picture fills the page's width and is centred on it, whatever the bitmap's size.
    QVERIFY(qAbs(draw.destination.width() - sheet.page.width()) <= 1);
    QVERIFY(qAbs((draw.destination.top() - sheet.page.top()) - (sheet.page.bottom() - draw.destination.bottom())) <= 1);
    const qint64 bytes = spooledBytes(draw, picture.placed.jpegBytes);
    if (most > 0)
        QVERIFY2(bytes <= most, qPrintable(QStringLiteral("%1 bytes in the spool").arg(bytes)));
    else
        QVERIFY2(bytes <= picture.placed.jpegBytes * 11 / 10,
                 qPrintable(QStringLiteral("%1 bytes for a %2-byte JPEG").arg(bytes).arg(picture.placed.jpegBytes)));
    if (draw.format != PictureFormat::Jpeg) {
        const QImage pixels = driverBitmap(picture, draw);
        QCOMPARE(pixels.size(), bitmap);
        QCOMPARE(pixels.format(), format == PictureFormat::Gray8 ? QImage::Format_Grayscale8 : QImage::Format_BGR888);
        // What the driver reads is what the spool holds, row padding and all.
        QCOMPARE(qint64(pixels.sizeInBytes()), bytes - 120 - (format == PictureFormat::Gray8 ? 1024 : 0));
    }
}

// The pixels the driver gets are the document's, in the driver's order: gray as it is, colour as blue-green-red, a
// soft mask laid on white, a turned photo turned.
void TestPrintPlan::bitmapsAsTheDriverGetsThem()
{
    QImage gray(4, 2, QImage::Format_Grayscale8);
    const uchar grayValues[8] = {0, 40, 80, 120, 160, 200, 240, 255};
    for (int i = 0; i < 8; ++i)
        gray.scanLine(i / 4)[i % 4] = grayValues[i];
    QImage colour(3, 2, QImage::Format_ARGB32);
    colour.fill(QColor(200, 100, 50));
    colour.setPixelColor(0, 0, QColor(10, 20, 30, 0)); // fully transparent: white paper
    colour.setPixelColor(1, 0, QColor(0, 0, 255, 128));
    // Stored 80 x 40, left half red, right half blue; orientation 6 shows it turned a quarter clockwise.
    QImage stored(80, 40, QImage::Format_RGB32);
    stored.fill(Qt::blue);
    QPainter(&stored).fillRect(0, 0, 40, 40, Qt::red);
    const QByteArray turnedJpeg = jpegWithExifOrientation(encodeImage(stored, "JPEG"), 6);

    const std::vector<PageImage> images{zelmora::print::packRaster(gray, true),
                                        EncodedImage{encodeImage(colour, "PNG")}, EncodedImage{turnedJpeg}};
    const OutputPages pages(zelmora::print::buildOutputDocument(images, QStringLiteral("1")));
    QVERIFY2(pages.error().isEmpty(), qPrintable(pages.error()));
    QCOMPARE(pages.count(), 3);

    auto bitmapOf = [&](int index, bool jpegAllowed, PictureDraw &draw) {
        const DocumentPage page = pages.page(index);
        draw = planPicture(page.pictures.at(0).placed, page.size, placeOnSheet(page.size, kLaser600), kLaser600,
                           jpegAllowed);
        return driverBitmap(page.pictures.at(0), draw);
    };
    PictureDraw draw;
    const QImage grayBitmap = bitmapOf(0, true, draw);
    QCOMPARE(draw.format, PictureFormat::Gray8);
    QCOMPARE(grayBitmap.size(), QSize(4, 2));
    for (int i = 0; i < 8; ++i)
        QCOMPARE(grayBitmap.constScanLine(i / 4)[i % 4], grayValues[i]);

    const QImage colourBitmap = bitmapOf(1, true, draw);
    QCOMPARE(draw.format, PictureFormat::Rgb24);
    QCOMPARE(colourBitmap.size(), QSize(3, 2));
    const uchar *row = colourBitmap.constScanLine(0);
    const uchar expected[9] = {255, 255, 255, 255, 127, 127, 50, 100, 200}; // blue, green, red a pixel
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(row), 9),
             QByteArray(reinterpret_cast<const char *>(expected), 9));

    // Turned: never passed as JPEG, since the driver would print it the way it is stored.
    const QImage turnedBitmap = bitmapOf(2, true, draw);
    QCOMPARE(draw.format, PictureFormat::Rgb24);
    QVERIFY(draw.turned());
    QCOMPARE(turnedBitmap.size(), QSize(40, 80));
    QVERIFY(draw.destination.height() > draw.destination.width());
    const QColor top = turnedBitmap.pixelColor(20, 10);
    const QColor bottom = turnedBitmap.pixelColor(20, 70);
    QVERIFY2(top.red() > 200 && top.blue() < 60, qPrintable(top.name()));
    QVERIFY2(bottom.blue() > 200 && bottom.red() < 60, qPrintable(bottom.name()));
}

void TestPrintPlan::twoPicturesOnAPage()
{
    const QSize a4(2481, 3508);
    const OutputPages pages(
        zelmora::print::buildOutputDocument({rasterPage(a4, false), rasterPage(a4, false)}, QStringLiteral("2")));
    QVERIFY2(pages.error().isEmpty(), qPrintable(pages.error()));
    QCOMPARE(pages.count(), 1);
    const DocumentPage page = pages.page(0);
    QCOMPARE(page.pictures.size(), size_t(2));
    const PageOnSheet sheet = placeOnSheet(page.size, kLaser600);
    const PictureDraw upper = planPicture(page.pictures[0].placed, page.size, sheet, kLaser600, true);
    const PictureDraw lower = planPicture(page.pictures[1].placed, page.size, sheet, kLaser600, true);
    QVERIFY(upper.valid && lower.valid);
    const int middle = sheet.page.center().y();
    QVERIFY(upper.destination.bottom() < middle);
    QVERIFY(lower.destination.top() > middle);
    // Each half page is about half as tall: half the pixels at 300 dpi, so the bitmap is reduced to that.
    QVERIFY(upper.bitmap.height() <= upper.destination.height() / 2 + 3);
    QVERIFY(spooledBytes(upper, 0) + spooledBytes(lower, 0) <= 9 * kMiB);
}

void TestPrintPlan::documentsThatAreNotPictures()
{
    // The shop's poster and any other drawn document: text and shapes, which only a render can print.
    const OutputPages drawn(makePdf(1));
    QVERIFY(!drawn.error().isEmpty());
    QCOMPARE(drawn.count(), 0);
    const OutputPages broken(QByteArray("%PDF-1.4\nnot a document"));
    QVERIFY(!broken.error().isEmpty());
}

// Device modes as drivers hand them over: the current size, older smaller ones, each followed by the driver's own
// bytes. A field past dmSize is the driver's data: never read as the field, never written, and left out of dmFields.
void TestPrintPlan::deviceModeOfTheDriversSize_data()
{
    QTest::addColumn<int>("dmSize");
    QTest::addColumn<int>("driverExtra");
    QTest::addColumn<bool>("hasNup");
    QTest::addColumn<bool>("hasFormName");
    QTest::addColumn<bool>("hasCollate");

    QTest::newRow("today's DEVMODEW") << 220 << 512 << true << true << true;
    QTest::newRow("without the panning fields") << 212 << 64 << true << true << true;
    QTest::newRow("ends with dmNup") << 184 << 0 << true << true << true;
    QTest::newRow("ends before dmNup") << 180 << 1024 << false << true << true;
    QTest::newRow("ends after the form name") << 166 << 32 << false << true << true;
    QTest::newRow("ends before the form name") << 102 << 32 << false << false << true;
    QTest::newRow("ends before dmCollate") << 100 << 8 << false << false << false;
}

void TestPrintPlan::deviceModeOfTheDriversSize()
{
    QFETCH(int, dmSize);
    QFETCH(int, driverExtra);
    QFETCH(bool, hasNup);
    QFETCH(bool, hasFormName);
    QFETCH(bool, hasCollate);

    QByteArray mode(dmSize + driverExtra, '\0');
    const quint16 size = quint16(dmSize);
    const quint16 extra = quint16(driverExtra);
    std::memcpy(mode.data() + devmode::kSizeOffset, &size, 2);
    std::memcpy(mode.data() + devmode::kDriverExtraOffset, &extra, 2);
    // The driver's saved defaults: Letter by form name, four pages a sheet; its private part a pattern of its own.
    const quint32 saved = devmode::kPaperSize | devmode::kNup | devmode::kFormName | devmode::kCollate;
    std::memcpy(mode.data() + devmode::kFieldsOffset, &saved, 4);
    for (int i = dmSize; i < mode.size(); ++i)
        mode[i] = char(0xa0 + i % 7);
    const QByteArray driversOwn = mode.mid(dmSize);

    const DeviceModeSettings read = readDeviceMode(mode.constData(), size_t(mode.size()));
    QCOMPARE(bool(read.fields & devmode::kNup), hasNup);
    QCOMPARE(bool(read.fields & devmode::kFormName), hasFormName);
    QCOMPARE(read.nup, 0u); // the driver's bytes past a short structure are never taken for dmNup

    const DeviceModeSettings job = jobDeviceMode(read, true, true);
    QVERIFY(writeDeviceMode(mode.data(), size_t(mode.size()), job));
    QCOMPARE(mode.mid(dmSize), driversOwn);
    const DeviceModeSettings written = readDeviceMode(mode.constData(), size_t(mode.size()));
    QCOMPARE(bool(written.fields & devmode::kNup), hasNup);
    QCOMPARE(bool(written.fields & devmode::kCollate), hasCollate);
    QCOMPARE(written.fields & devmode::kFormName, 0u);
    QCOMPARE(written.paperSize, devmode::kPaperA4);
    QCOMPARE(written.color, devmode::kColour);
    QCOMPARE(written.nup, hasNup ? devmode::kOneUp : 0u);

    // Too short to hold even dmFields: nothing is read or written.
    QByteArray stub(40, '\x11');
    QVERIFY(!writeDeviceMode(stub.data(), size_t(stub.size()), job));
    QCOMPARE(stub, QByteArray(40, '\x11'));
}

// A copy's spool at most, and whether it may go out: room for it and the margin, or a wait that the shop hears of
// once it has lasted.
void TestPrintPlan::spoolRoom_data()
{
    QTest::addColumn<qint64>("free");
    QTest::addColumn<qint64>("copy");
    QTest::addColumn<qint64>("waitedSeconds");
    QTest::addColumn<bool>("told");
    QTest::addColumn<SpoolRoomStep>("step");
    constexpr qint64 kMiB = 1024 * 1024;
    const qint64 gray20 = copySpoolBytes(20, QSizeF(595.28, 841.89), false);
    const qint64 colour200 = copySpoolBytes(200, QSizeF(595.28, 841.89), true);
    QTest::newRow("room and margin") << gray20 + 512 * kMiB << gray20 << qint64(0) << false << SpoolRoomStep::Send;
    QTest::newRow("a byte short of the margin")
        << gray20 + 512 * kMiB - 1 << gray20 << qint64(0) << false << SpoolRoomStep::Wait;
    QTest::newRow("disk full") << qint64(0) << gray20 << qint64(0) << false << SpoolRoomStep::Wait;
    // A large copy keeps a quarter of itself free beside it.
    QTest::newRow("large copy, 512 MB margin only")
        << colour200 + 512 * kMiB << colour200 << qint64(0) << false << SpoolRoomStep::Wait;
    QTest::newRow("large copy, its quarter free")
        << colour200 + colour200 / 4 << colour200 << qint64(0) << false << SpoolRoomStep::Send;
    QTest::newRow("unknown free space") << qint64(-1) << gray20 << qint64(0) << false << SpoolRoomStep::Send;
    QTest::newRow("nothing to spool") << qint64(0) << qint64(0) << qint64(0) << false << SpoolRoomStep::Send;
    QTest::newRow("waited under the notice") << qint64(0) << gray20 << qint64(179) << false << SpoolRoomStep::Wait;
    QTest::newRow("waited 3 minutes") << qint64(0) << gray20 << qint64(180) << false << SpoolRoomStep::WaitAndTell;
    QTest::newRow("told already") << qint64(0) << gray20 << qint64(600) << true << SpoolRoomStep::Wait;
    QTest::newRow("room after a long wait")
        << gray20 * 2 + 512 * kMiB << gray20 << qint64(600) << true << SpoolRoomStep::Send;
}

void TestPrintPlan::spoolRoom()
{
    QFETCH(qint64, free);
    QFETCH(qint64, copy);
    QFETCH(qint64, waitedSeconds);
    QFETCH(bool, told);
    QFETCH(SpoolRoomStep, step);
    QCOMPARE(spoolRoomStep(free, copy, std::chrono::seconds(waitedSeconds), told), step);

    // The estimate is the page drawn as the driver gets it, whole: A4 at 300 dpi, 8-bit gray with its palette or
    // 24-bit colour, rows padded to 4 bytes, once per page.
    const QSizeF a4(595.275590551181, 841.8897637795275);
    QCOMPARE(copySpoolBytes(1, a4, false), qint64(80 + 40 + 1024 + 2484 * 3508));
    QCOMPARE(copySpoolBytes(1, a4, true), qint64(80 + 40 + 7444 * 3508));
    QCOMPARE(copySpoolBytes(20, a4, true), 20 * copySpoolBytes(1, a4, true));
    QCOMPARE(copySpoolBytes(0, a4, true), qint64(0));
}

void TestPrintPlan::colorModelOfAPpd_data()
{
    QTest::addColumn<QStringList>("choices");
    QTest::addColumn<QString>("gray");
    QTest::addColumn<QString>("color");

    // hpcups: black only before the gray from the colour inks, which is never chosen.
    QTest::newRow("hpcups inkjet") << QStringList{"CMYGray", "KGray", "RGB"} << "KGray"
                                   << "RGB";
    QTest::newRow("hpcups, colour gray only") << QStringList{"CMYGray", "RGB"} << ""
                                              << "RGB";
    QTest::newRow("driverless") << QStringList{"Gray", "RGB"} << "Gray"
                                << "RGB";
    QTest::newRow("Gutenprint") << QStringList{"Gray", "Black", "RGB", "CMY", "CMYK"} << "Gray"
                                << "RGB";
    QTest::newRow("a PostScript laser") << QStringList{"CMYK", "Gray"} << "Gray"
                                        << "CMYK";
    QTest::newRow("spelled its own way") << QStringList{"grayscale", "color"} << "grayscale"
                                         << "color";
    QTest::newRow("a mono laser") << QStringList{"Mono"} << "Mono"
                                  << "";
    QTest::newRow("no colour model") << QStringList{} << ""
                                     << "";
    QTest::newRow("names no driver gives them") << QStringList{"Draft", "Best"} << ""
                                                << "";
}

void TestPrintPlan::colorModelOfAPpd()
{
    QFETCH(QStringList, choices);
    QFETCH(QString, gray);
    QFETCH(QString, color);

    QCOMPARE(colorModelChoice(choices, false), gray);
    QCOMPARE(colorModelChoice(choices, true), color);
}

QTEST_MAIN(TestPrintPlan)
#include "test_print_plan.moc"
