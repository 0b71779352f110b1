#include "platform/print_plan.h"

#include <QTest>

using namespace zelmora;

Q_DECLARE_METATYPE(zelmora::DeviceModeSettings)
Q_DECLARE_METATYPE(zelmora::DeviceGeometry)
Q_DECLARE_METATYPE(zelmora::SpoolerJob::State)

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
};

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

QTEST_GUILESS_MAIN(TestPrintPlan)
#include "test_print_plan.moc"
