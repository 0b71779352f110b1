#include "platform/held_file.h"
#include "platform/print_plan.h"
#include "platform/unix/cups_printer_backend.h"
#include "services/print/temporary_files.h"
#include "services/print_service.h"
#include "support/cups_fixture.h"
#include "support/log_capture.h"
#include "support/sample_documents.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <poppler-qt6.h>

using namespace zelmora;

namespace {

// The real CUPS backend, with a look at each print request before it goes.
class ThroughCups : public PrinterBackend
{
public:
    explicit ThroughCups(std::chrono::milliseconds inactivity = CupsPrinterBackend::kInactivity) : _backend(inactivity)
    {}

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override
    {
        return _backend.listPrinters(call);
    }
    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override
    {
        sending(settings, call);
        return _backend.print(std::move(printer), std::move(documentName), std::move(document), format, settings, call);
    }

protected:
    virtual void sending(const PrintSettings &settings, const std::shared_ptr<PrinterCall> &call) = 0;

private:
    CupsPrinterBackend _backend;
};

// A scheduler that freezes the moment a print request is made: a print server that takes the job's connection and
// then hangs.
class FreezeOnPrint : public ThroughCups
{
public:
    FreezeOnPrint(CupsFixture &cups, std::chrono::milliseconds inactivity) : ThroughCups(inactivity), _cups(cups) {}

    std::shared_ptr<PrinterCall> lastCall;

protected:
    void sending(const PrintSettings &, const std::shared_ptr<PrinterCall> &call) override
    {
        _cups.pauseScheduler();
        lastCall = call;
    }

private:
    CupsFixture &_cups;
};

// Keeps the settings each request carried.
class SettingsRecorder : public ThroughCups
{
public:
    QList<bool> colours;

protected:
    void sending(const PrintSettings &settings, const std::shared_ptr<PrinterCall> &) override
    {
        colours << settings.color;
    }
};

// A spool folder's disk whose free space the test sets: each print request sees the last answer given before it.
class ShortOfSpoolRoom : public ThroughCups
{
public:
    QCoro::Task<qint64> spoolFreeBytes(PrinterRecord, std::shared_ptr<PrinterCall>) override
    {
        ++asked;
        lastAnswer = answers.isEmpty() ? free : answers.takeFirst();
        co_return lastAnswer;
    }

    QList<qint64> answers; // one by one, then `free` for ever
    qint64 free = -1;
    qint64 lastAnswer = 0;
    int asked = 0;
    QList<qint64> freeWhenSent;

protected:
    void sending(const PrintSettings &, const std::shared_ptr<PrinterCall> &) override { freeWhenSent << lastAnswer; }
};

} // namespace

class TestPrintService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void colourPhotoWithCopies();
    void grayPdfTwoUp();
    void pdfCopiesAndDefaultPrinter();
    void everyRequestCarriesTheJobsColour_data();
    void everyRequestCarriesTheJobsColour();
    void copyWaitsForSpoolRoom();
    void quittingEndsTheWaitForSpoolRoom();
    void failures_data();
    void failures();
    void unprintableFiles_data();
    void unprintableFiles();
    void pageTreeRebuilt();
    void silentPrinterIsGivenUpOn();
    void leftoverFiles_data();
    void leftoverFiles();
    void filesOfAKilledAgentAreSweptOnceItIsGone();

private:
    bool addQueue(const QString &name);
    QStringList leftovers() const;
    std::unique_ptr<CupsFixture> _cups;
    // The service's own temporary files (parked pages, the output document) land here, seen by no other test.
    QTemporaryDir _temp;
    QStringList _queues;
};

void TestPrintService::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY(_temp.isValid());
    qputenv("TMPDIR", QFile::encodeName(_temp.path()));
    QCOMPARE(QDir::tempPath(), QDir::cleanPath(_temp.path()));
}

QStringList TestPrintService::leftovers() const
{
    return QDir(_temp.path()).entryList(QDir::Files | QDir::Hidden);
}

void TestPrintService::init()
{
    QVERIFY2(_cups->resumeScheduler(), qPrintable(_cups->error()));
    for (const QString &queue : std::as_const(_queues))
        _cups->deleteQueue(queue);
    _queues.clear();
}

bool TestPrintService::addQueue(const QString &name)
{
    _queues << name;
    return _cups->addQueue(name, name + " description");
}

void TestPrintService::colourPhotoWithCopies()
{
    QVERIFY(addQueue("first"));
    QVERIFY(addQueue("shop"));
    QVERIFY(_cups->setDefault("shop"));
    const QByteArray jpeg = makeJpeg(640, 480);

    PrintService service(std::make_unique<CupsPrinterBackend>());
    LogCapture capture;
    QVERIFY(QCoro::waitFor(service.printPdf(jpeg, 3, true, "Job_7", "1")));
    QVERIFY(_cups->waitForJobs("shop"));

    QCOMPARE(_cups->jobTitles("shop"), (QStringList{"Job_7", "Job_7 - Copy 2", "Job_7 - Copy 3"}));
    QVERIFY(_cups->jobTitles("first").isEmpty());
    const QByteArray printed = _cups->printedBytes("shop");
    QCOMPARE(pdfPageCount(printed), 1);
    QVERIFY2(printed.contains(jpeg), "the photo must reach the printer byte for byte");
    QCOMPARE(capture.messages("zelmora.print", QtInfoMsg),
             (QStringList{"Processing Job_7 (Color: true, Layout: 1, A4 Enforcement: ON)",
                          "Printing processed document to shop description (Copies: 3)"}));
}

void TestPrintService::grayPdfTwoUp()
{
    QVERIFY(addQueue("shop"));
    PrintService service(std::make_unique<CupsPrinterBackend>());
    QVERIFY(QCoro::waitFor(service.printPdf(makePdf(3, QColor(200, 100, 50)), 0, false, "Job_9", "2")));
    QVERIFY(_cups->waitForJobs("shop"));
    QCOMPARE(_cups->jobTitles("shop"), QStringList{"Job_9"});

    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(_cups->printedBytes("shop"));
    QVERIFY(document);
    QCOMPARE(document->numPages(), 2); // three pages two-up: the second sheet's lower half stays empty
    const std::unique_ptr<Poppler::Page> page(document->page(0));
    QCOMPARE(page->pageSizeF(), QSizeF(595.275590551181, 841.8897637795275));
    const QImage image = page->renderToImage(36, 36);
    bool sawFill = false;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            QVERIFY2(qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel), "a gray job prints gray");
            sawFill = sawFill || qAbs(qRed(pixel) - 124) <= 2; // (200,100,50) in gray
        }
    }
    QVERIFY(sawFill);
}

void TestPrintService::pdfCopiesAndDefaultPrinter()
{
    QVERIFY(addQueue("a-other"));
    QVERIFY(addQueue("b-shop"));
    QVERIFY(addQueue("c-more"));
    QVERIFY(_cups->setDefault("b-shop"));
    PrintService service(std::make_unique<CupsPrinterBackend>());
    QVERIFY(QCoro::waitFor(service.printPdf(makePdf(3), 3, false, "Job_7", "1")));
    QVERIFY(_cups->waitForJobs("b-shop"));
    QCOMPARE(_cups->jobTitles("b-shop"), (QStringList{"Job_7", "Job_7 - Copy 2", "Job_7 - Copy 3"}));
    QCOMPARE(leftovers(), QStringList()); // a long document's pages and output go through files, all removed
    QVERIFY(_cups->jobTitles("a-other").isEmpty() && _cups->jobTitles("c-more").isEmpty());
    const std::unique_ptr<Poppler::Document> printed = Poppler::Document::loadFromData(_cups->printedBytes("b-shop"));
    QVERIFY(printed);
    QCOMPARE(printed->numPages(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(std::unique_ptr<Poppler::Page>(printed->page(i))->pageSizeF(),
                 QSizeF(595.275590551181, 841.8897637795275));
}

void TestPrintService::everyRequestCarriesTheJobsColour_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("color");
    QTest::newRow("gray PDF") << makePdf(1) << false;
    QTest::newRow("colour PDF") << makePdf(1) << true;
    QTest::newRow("gray photo") << makeJpeg(200, 100) << false;
    QTest::newRow("colour photo") << makeJpeg(200, 100) << true;
}

void TestPrintService::everyRequestCarriesTheJobsColour()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, color);
    QVERIFY(addQueue("shop"));
    // A driver left to its saved defaults would print a gray job in colour, or a colour job in gray: each request,
    // copies included, says which the job is.
    auto backend = std::make_unique<SettingsRecorder>();
    SettingsRecorder *recorder = backend.get();
    PrintService service(std::move(backend));
    QVERIFY(QCoro::waitFor(service.printPdf(file, 2, color, "Job_5", "1")));
    QCOMPARE(recorder->colours, (QList<bool>{color, color}));
}

// A copy goes out only once the spool folder's disk has room for it and a margin; the shop hears once of a long wait,
// and the copies after it look again before each goes.
void TestPrintService::copyWaitsForSpoolRoom()
{
    // A queue of its own: another test's ended jobs on a queue of the same name would show in its history.
    QVERIFY(addQueue("roomy"));
    QVERIFY(_cups->setDefault("roomy"));
    auto backend = std::make_unique<ShortOfSpoolRoom>();
    ShortOfSpoolRoom *disk = backend.get();
    const qint64 need = copySpoolBytes(1, QSizeF(PageFormat{}.width, PageFormat{}.height), true);
    const qint64 enough = need + spoolMargin(need);
    // Short of the margin alone four times, then room; the second copy finds the disk full again, then room.
    disk->answers = {need, need, need, need, enough, enough - 1, enough};
    disk->free = enough;
    PrintService service(std::move(backend));
    service.setSpoolRoomTiming(std::chrono::milliseconds(20), std::chrono::milliseconds(50));
    JobSending sending;
    QList<qint64> told;
    sending.spoolRoomShort = [&](qint64 copy, qint64 copyBytes, qint64 freeBytes) {
        QCOMPARE(copyBytes, need);
        QCOMPARE(freeBytes, need);
        told << copy;
    };
    const PrintResult result = QCoro::waitFor(service.printJob(makeJpeg(640, 480), 2, true, "Job_8", "1", sending));
    QVERIFY(result.printed);
    QCOMPARE(disk->asked, 7);
    QCOMPARE(disk->freeWhenSent, (QList<qint64>{enough, enough}));
    QCOMPARE(told, QList<qint64>{1});
    QVERIFY(_cups->waitForJobs("roomy"));
    QCOMPARE(_cups->jobTitles("roomy"), (QStringList{"Job_8", "Job_8 - Copy 2"}));
}

// Asked to quit while a copy waits for room, the job stops there: nothing half-sent, the rest for the next start. A
// system that cannot say how much is free holds nothing back.
void TestPrintService::quittingEndsTheWaitForSpoolRoom()
{
    QVERIFY(addQueue("waiting"));
    QVERIFY(_cups->setDefault("waiting"));
    auto backend = std::make_unique<ShortOfSpoolRoom>();
    ShortOfSpoolRoom *disk = backend.get();
    disk->free = 0;
    PrintService service(std::move(backend));
    service.setSpoolRoomTiming(std::chrono::milliseconds(20), std::chrono::minutes(3));
    JobSending sending;
    // The agent is asked to quit while the first copy waits, after its third look at the disk.
    sending.stopBeforeCopy = [disk] { return disk->asked >= 3; };
    sending.spoolRoomShort = [](qint64, qint64, qint64) { QFAIL("told before the wait was long"); };
    const PrintResult result = QCoro::waitFor(service.printJob(makeJpeg(640, 480), 2, true, "Job_6", "1", sending));
    QVERIFY(result.stopped);
    QCOMPARE(disk->asked, 3);
    QVERIFY(disk->freeWhenSent.isEmpty());

    disk->free = -1;
    QVERIFY(QCoro::waitFor(service.printPdf(makeJpeg(640, 480), 1, true, "Job_7", "1")));
    QCOMPARE(disk->freeWhenSent, QList<qint64>{-1});
    QVERIFY(_cups->waitForJobs("waiting"));
    QCOMPARE(_cups->jobTitles("waiting"), QStringList{"Job_7"});
}

void TestPrintService::failures_data()
{
    QTest::addColumn<bool>("withPrinter");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isColor");
    QTest::addColumn<QString>("error");
    const QString notAnImage = "The file is not an image";
    QTest::newRow("no printers") << false << makePdf(1) << false << "No printers found";
    // Taken for a PDF, it would fail too, but in the rasterizer and with another text.
    QTest::newRow("four bytes %PDF are no PDF") << true << QByteArray("%PDF") << true << notAnImage;
    QTest::newRow("leading blank line") << true << QByteArray("\n") + makePdf(1) << false << notAnImage;
    QTest::newRow("empty file") << true << QByteArray() << true << "The image file is empty";
    // Taken for PDFs by their header, they fail where the rasterizer opens them.
    const QString unreadablePdf = "The PDF document could not be read";
    QTest::newRow("broken PDF") << true << QByteArray("%PDF-1.4 nothing else") << false << unreadablePdf;
    QTest::newRow("truncated PDF") << true << makePdf(2).left(400) << false << unreadablePdf;
    QTest::newRow("text file in colour") << true << QByteArray("Hello, please print me") << true << notAnImage;
    QTest::newRow("text file in gray") << true << QByteArray("Hello, please print me") << false << notAnImage;
    QTest::newRow("decompression bomb") << true << makePngClaiming(30000, 30000) << false << "The image is too large";
    // A download that stopped after 2,000 bytes: the photo's headers are whole, its picture data is not.
    const QByteArray cutPhoto = makePhotoJpeg(400, 300).left(2000);
    QTest::newRow("photo cut short, gray") << true << cutPhoto << false << "The JPEG image is cut short";
    QTest::newRow("photo cut short, colour") << true << cutPhoto << true << "The JPEG image is cut short";
}

void TestPrintService::failures()
{
    QFETCH(bool, withPrinter);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isColor);
    QFETCH(QString, error);
    if (withPrinter)
        QVERIFY(addQueue("shop"));

    PrintService service(std::make_unique<CupsPrinterBackend>());
    LogCapture capture;
    QVERIFY(!QCoro::waitFor(service.printPdf(bytes, 2, isColor, "Job_1", "1")));
    const QStringList errors = capture.messages("zelmora.print", QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Error during processed printing: " + error), qPrintable(errors.first()));
    if (withPrinter)
        QVERIFY(_cups->jobTitles("shop").isEmpty());
    QCOMPARE(leftovers(), QStringList());
}

void TestPrintService::unprintableFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isColor");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("copies");
    const int noPages = int(JobFailure::NoPages);
    const int notPrintable = int(JobFailure::NotPrintable);
    const QString pageless = "The PDF document has no pages to print";
    QTest::newRow("PDF with an empty page tree")
        << pdfWithPageTree(PageTree::Empty) << false << noPages << pageless << qint64(1);
    QTest::newRow("PDF whose page tree no reader finds")
        << pdfWithPageTree(PageTree::PagesOfWrongType) << true << noPages << pageless << qint64(1);
    const QString claims = "claims more data than the file holds";
    QTest::newRow("PNG chunk past the end, gray")
        << withLengthPastEnd("PNG") << false << notPrintable << claims << qint64(1);
    QTest::newRow("PNG chunk past the end, colour")
        << withLengthPastEnd("PNG") << true << notPrintable << claims << qint64(1);
    QTest::newRow("JPEG segment past the end")
        << withLengthPastEnd("JPEG") << true << notPrintable << "cut short" << qint64(1);
    QTest::newRow("WebP chunk past the end")
        << withLengthPastEnd("WEBP") << false << notPrintable << claims << qint64(1);
    QTest::newRow("TIFF strip past the end")
        << withLengthPastEnd("TIFF") << true << notPrintable << claims << qint64(1);
    // Limits of one job, whatever the file: refused before a page is rendered or a request sent.
    QTest::newRow("PDF of 501 pages") << makePdf(501) << false << int(JobFailure::TooManyPages)
                                      << "has 501 pages; at most 500" << qint64(1);
    QTest::newRow("10^12 copies") << makeJpeg(40, 30) << true << int(JobFailure::TooManyCopies)
                                  << "asks for 1000000000000 copies; at most 100" << qint64(1000000000000);
    QTest::newRow("TIFF repeating its strip tables")
        << tiffWithRepeatedStripTables(4000, 3000) << false << notPrintable << claims << qint64(1);
}

// Nothing reaches the printer, and the shop is told why.
void TestPrintService::unprintableFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isColor);
    QFETCH(int, failure);
    QFETCH(QString, error);
    QFETCH(qint64, copies);
    QVERIFY(addQueue("shop"));

    PrintService service(std::make_unique<CupsPrinterBackend>());
    LogCapture capture;
    const PrintResult result = QCoro::waitFor(service.printJob(bytes, copies, isColor, "Job_3", "1"));
    QVERIFY(!result.printed);
    QCOMPARE(int(result.failure), failure);
    const QStringList errors = capture.messages("zelmora.print", QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Error during processed printing: ") && errors.first().contains(error),
             qPrintable(errors.first()));
    QVERIFY(_cups->jobTitles("shop").isEmpty());
    QCOMPARE(leftovers(), QStringList());
}

// Pages Poppler cannot reach through the page tree are printed, with what they hold.
void TestPrintService::pageTreeRebuilt()
{
    QVERIFY(addQueue("shop"));
    PrintService service(std::make_unique<CupsPrinterBackend>());
    QVERIFY(QCoro::waitFor(service.printPdf(pdfWithPageTree(PageTree::DirectPages), 1, false, "Job_4", "1")));
    QVERIFY(_cups->waitForJobs("shop"));
    const std::unique_ptr<Poppler::Document> printed = Poppler::Document::loadFromData(_cups->printedBytes("shop"));
    QVERIFY(printed);
    QCOMPARE(printed->numPages(), 2);
    for (int i = 0; i < 2; ++i) {
        // The square fills the middle of each printed page.
        const QImage image = std::unique_ptr<Poppler::Page>(printed->page(i))->renderToImage(36, 36);
        const int gray = qGray(image.pixel(image.width() / 2, image.height() / 2));
        QVERIFY2(qAbs(gray - 51) <= 2, qPrintable(QString::number(gray))); // 0.2 gray, after scaling
    }
}

void TestPrintService::silentPrinterIsGivenUpOn()
{
    QVERIFY(addQueue("shop"));
    // The backend's own limit on a silent server is far past the bound here, so the print call is still at work,
    // holding the document, when the bound gives up on it.
    auto backend = std::make_unique<FreezeOnPrint>(*_cups, std::chrono::seconds(60));
    FreezeOnPrint *const frozen = backend.get();
    PrintService service(std::move(backend), std::chrono::seconds(5));
    LogCapture capture;
    QVERIFY(!QCoro::waitFor(service.printPdf(makePdf(2), 1, false, "Job_9", "1")));
    QCOMPARE(capture.messages("zelmora.print", QtCriticalMsg),
             QStringList{"Error during processed printing: Printing made no progress for 5 s"});
    // The server comes back while the call given up on still waits on it: the call goes on to its end, holding the
    // output file's mapping until then, and leaves no job behind to print a job that has failed.
    QVERIFY2(_cups->resumeScheduler(), qPrintable(_cups->error()));
    QTRY_VERIFY_WITH_TIMEOUT(frozen->lastCall->isFinished(), 30000);
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(_cups->waitForJobs("shop"));
    QCOMPARE(_cups->activeJobTitles("shop"), QStringList());
    QVERIFY(_cups->printedBytes("shop").isEmpty());
}

void TestPrintService::leftoverFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("removed");
    const QString own = QString::number(QCoreApplication::applicationPid());
    const QString other = QString::number(QCoreApplication::applicationPid() + 1);
    QTest::newRow("page spool of an agent that ended") << "zelmora-pages-" + other + "-a1B2c3.spool" << false << true;
    QTest::newRow("output document of an agent that ended")
        << "zelmora-print-" + other + "-Zz09Ab.pdf" << false << true;
    QTest::newRow("held by a running agent") << "zelmora-pages-" + other + "-a1B2c3.spool" << true << false;
    QTest::newRow("this agent's own") << "zelmora-print-" + own + "-a1B2c3.pdf" << false << false;
    QTest::newRow("another program's file") << "zelmora-notes.pdf" << false << false;
    QTest::newRow("kind and ending mismatched") << "zelmora-print-" + other + "-a1B2c3.spool" << false << false;
}

void TestPrintService::leftoverFiles()
{
    QFETCH(QString, name);
    QFETCH(bool, held);
    QFETCH(bool, removed);
    QFile file(QDir(_temp.path()).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("pages"), 5);
    if (held)
        QVERIFY(holdOpenFile(file));
    else
        file.close();

    QCOMPARE(print::removeLeftoverFiles(_temp.path()), removed ? QStringList{name} : QStringList());
    QCOMPARE(QFile::exists(file.fileName()), !removed);
    file.close();
    file.remove();
}

// A real agent process, killed in the middle of a job: while it runs, its files stay; once it is gone, the next
// agent's sweep leaves nothing of it. On Linux Qt makes temporary files without a name where the file system allows
// (O_TMPFILE), so there a killed agent leaves nothing at all; on Windows its output document is in the folder under
// its process id.
void TestPrintService::filesOfAKilledAgentAreSweptOnceItIsGone()
{
    QProcess agent;
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    agent.start(QStringLiteral(ZELMORA_PRINT_JOB_PROBE), {"-platform", "offscreen"});
    QVERIFY(agent.waitForStarted());
    QVERIFY2(agent.waitForReadyRead(120000), "the stand-in agent never reached its printer");
    QCOMPARE(agent.readAllStandardOutput().trimmed(), QByteArray("printing"));
    const QStringList left = leftovers();
    QVERIFY(left.size() <= 1);
    for (const QString &name : left)
        QVERIFY2(name.startsWith(QStringLiteral("zelmora-print-%1-").arg(agent.processId())), qPrintable(name));

    QCOMPARE(print::removeLeftoverFiles(_temp.path()), QStringList());
    QCOMPARE(leftovers(), left);

    agent.kill();
    QVERIFY(agent.waitForFinished());
    QCOMPARE(print::removeLeftoverFiles(_temp.path()), left);
    QCOMPARE(leftovers(), QStringList());
}

QTEST_MAIN(TestPrintService)
#include "test_print_service.moc"
