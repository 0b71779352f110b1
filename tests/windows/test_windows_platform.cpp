// The Windows seams as they run on Windows: the spooler backend through GDI and the system's spooler, the whole agent
// started from the login item, Credential Manager, the registry, the Run key and the poster's bundled fonts.
//
// scripts/windows-test runs it under Wine with a private print server behind Wine's spooler: its queues are the
// Windows printers ZELMORA_TEST_DEFAULT_PRINTER (the default, in colour), ZELMORA_TEST_OTHER_PRINTER,
// ZELMORA_TEST_MONO_PRINTER (a driver without colour) and ZELMORA_TEST_FILE_PRINTER (named as Windows' PDF printer),
// and every job they take
// is kept under ZELMORA_TEST_PRINT_OUT\<queue>\ as job-NNNNN.data (what the Windows driver sent) and
// job-NNNNN.title (the job's title and copies, written last).

#include "build_config.h"
#include "local_service.h"
#include "platform/bundled_fonts.h"
#include "platform/default_printer_mode.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/print_plan.h"
#include "platform/secret_store.h"
#include "platform/windows/execution_state_system_power.h"
#include "platform/windows/run_key_login_item.h"
#include "platform/windows/spooler_printer_backend.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print/output_document.h"
#include "services/print/raster_packing.h"
#include "services/print/temporary_files.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "startup.h"
#include "support/log_capture.h"
#include "support/recording_url_opener.h"
#include "support/sample_documents.h"
#include "ui/shop_qr_generator.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QOperatingSystemVersion>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <poppler-qt6.h>

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

using namespace zelmora;
using zelmora::ui::ShopQrGenerator;

namespace {

const char kPreferencesKey[] = "HKEY_CURRENT_USER\\Software\\Zelmora\\Zelmora Agent";
const char kRunKey[] = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct KeptJob
{
    QString title;
    int copies = 0;
    QByteArray data;
};

// The jobs a queue of the print server behind the spooler has taken, oldest first.
QList<KeptJob> keptJobs(const QString &queue)
{
    QList<KeptJob> jobs;
    const QDir dir(qEnvironmentVariable("ZELMORA_TEST_PRINT_OUT") + '/' + queue);
    for (const QString &name : dir.entryList({QStringLiteral("job-*.title")}, QDir::Files, QDir::Name)) {
        QFile title(dir.filePath(name));
        QFile data(dir.filePath(QString(name).replace(QLatin1String(".title"), QLatin1String(".data"))));
        if (!title.open(QIODevice::ReadOnly) || !data.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(title.readAll()).split('\n');
        jobs.append({lines.value(0), lines.value(1).toInt(), data.readAll()});
    }
    return jobs;
}

QStringList titles(const QList<KeptJob> &jobs)
{
    QStringList result;
    for (const KeptJob &job : jobs)
        result << job.title;
    return result;
}

// Pages of what reached the queue: the PostScript of Windows' driver, or the PDF the print server made of it on the
// way to the queue's filter.
int pageCount(const QByteArray &document)
{
    if (document.startsWith("%PDF-")) {
        const std::unique_ptr<Poppler::Document> pdf = Poppler::Document::loadFromData(document);
        return pdf ? pdf->numPages() : -1;
    }
    if (document.startsWith("%!PS"))
        return int(document.count("\n%%Page: "));
    return -1;
}

// What Credential Manager holds under a generic target, read with the system's own call.
std::optional<QString> credential(const QString &target)
{
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(reinterpret_cast<LPCWSTR>(target.utf16()), CRED_TYPE_GENERIC, 0, &cred))
        return std::nullopt;
    // QtKeychain stores the UTF-8 bytes of the secret.
    const QString value =
        QString::fromUtf8(reinterpret_cast<const char *>(cred->CredentialBlob), int(cred->CredentialBlobSize));
    CredFree(cred);
    return value;
}

} // namespace

class TestWindowsPlatform : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void printersComeFromTheSpooler();
    void printGoesThroughTheSpooler();
    void jobCallsRunBesideAPrint();
    void abandonedPrintSendsNothing();
    void jobSettingsReachTheDriver_data();
    void jobSettingsReachTheDriver();
    void fileQueueDefaultIsRefused();
    void posterPrintsWhileAJobPrints();
    void pipelinePagesReachTheDriverAsTheyAre();
    void autostartedAgentPrintsQueuedJobs();
    void jobsGoToThePrinterChosenForTheirKind();
    void aLostRecordIsLookedUpInTheQueues();
    void movingDefaultPrinterIsReadFromTheRegistry();
    void signInLivesInRegistryAndCredentialManager();
    void plainKeyMovesIntoCredentialManager();
    void olderCredentialIsAdoptedOnlyWhenSignedIn_data();
    void olderCredentialIsAdoptedOnlyWhenSignedIn();
    void runKeyWrittenAndRemoved();
    void taskManagersSwitchIsHonoured();
    void posterDrawsWithBundledFonts();
    void leftoverFilesOfEndedAgentsAreRemoved();
    void powerFollowsTheAgent();
    void networkReturnsComeFromTheNetworkListManager();

private:
    QString _defaultPrinter;
    QString _otherPrinter;
    QString _monoPrinter;
    QString _filePrinter;
};

void TestWindowsPlatform::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelmora Agent"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion));
    _defaultPrinter = qEnvironmentVariable("ZELMORA_TEST_DEFAULT_PRINTER");
    _otherPrinter = qEnvironmentVariable("ZELMORA_TEST_OTHER_PRINTER");
    _monoPrinter = qEnvironmentVariable("ZELMORA_TEST_MONO_PRINTER");
    _filePrinter = qEnvironmentVariable("ZELMORA_TEST_FILE_PRINTER");
    QVERIFY2(!_defaultPrinter.isEmpty() && !qEnvironmentVariable("ZELMORA_TEST_PRINT_OUT").isEmpty(),
             "run by scripts/windows-test, which sets up the printers");
}

void TestWindowsPlatform::init()
{
    // Each test starts from no saved sign-in and no login item, as a fresh install would.
    QSettings(kPreferencesKey, QSettings::NativeFormat).remove(QString());
    QSettings(kRunKey, QSettings::NativeFormat).remove(QStringLiteral("Zelmora Agent"));
    QCoro::waitFor(KeychainSecretStore().remove(QStringLiteral("api_key")));
    // The folder itself belongs to the print server's filter, which cannot make it again.
    QDir out(qEnvironmentVariable("ZELMORA_TEST_PRINT_OUT"));
    for (const QString &queue : out.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QDir(out.filePath(queue)).removeRecursively();
}

void TestWindowsPlatform::printersComeFromTheSpooler()
{
    const PrinterList list = QCoro::waitFor(SpoolerPrinterBackend().listPrinters(std::make_shared<PrinterCall>()));
    QVERIFY2(list.error.isEmpty(), qPrintable(list.error));
    QStringList ids;
    QString defaultId;
    for (const PrinterRecord &printer : list.printers) {
        ids << printer.id;
        if (printer.isDefault)
            defaultId = printer.id;
    }
    QVERIFY2(ids.contains(_defaultPrinter) && ids.contains(_otherPrinter), qPrintable(ids.join(", ")));
    QCOMPARE(defaultId, _defaultPrinter);
    // Every queue of this PC is described, not only the default: the shop is never offered one that saves files.
    for (const PrinterRecord &printer : list.printers)
        if (printer.id == _filePrinter || printer.id == _otherPrinter)
            QCOMPARE(printer.savesToFile, printer.id == _filePrinter);
}

void TestWindowsPlatform::printGoesThroughTheSpooler()
{
    SpoolerPrinterBackend backend;
    const PrinterList list = QCoro::waitFor(backend.listPrinters(std::make_shared<PrinterCall>()));
    const auto printer = std::find_if(list.printers.begin(), list.printers.end(),
                                      [&](const PrinterRecord &record) { return record.id == _otherPrinter; });
    QVERIFY(printer != list.printers.end());

    const QByteArray pdf = makePdf(3);
    const auto call = std::make_shared<PrinterCall>();
    const PrintOutcome outcome = QCoro::waitFor(backend.print(
        *printer, QStringLiteral("Job 42"), [&](const PageFormat &) { return pdf; }, {}, {}, call));
    QVERIFY2(outcome.accepted, qPrintable(outcome.error));
    QVERIFY(outcome.spoolerJobId > 0);
    // Known to whoever waits for the call, too: it cancels the job by it when it gives up on the call.
    QCOMPARE(call->spoolerJobId(), outcome.spoolerJobId);

    QTRY_COMPARE_WITH_TIMEOUT(keptJobs(_otherPrinter).size(), 1, 30000);
    const KeptJob job = keptJobs(_otherPrinter).first();
    QCOMPARE(job.title, QStringLiteral("Job 42"));
    QCOMPARE(job.copies, 1);
    QCOMPARE(pageCount(job.data), 3);
    QVERIFY(keptJobs(_defaultPrinter).isEmpty());

    // A document the backend cannot read never reaches the spooler.
    const PrintOutcome broken = QCoro::waitFor(backend.print(
        *printer, QStringLiteral("Job 43"), [](const PageFormat &) { return QByteArray("%PDF-1.4 cut"); }, {}, {},
        std::make_shared<PrinterCall>()));
    QVERIFY(!broken.accepted);
    QVERIFY(!broken.error.isEmpty());
    QTest::qWait(500);
    QCOMPARE(keptJobs(_otherPrinter).size(), 1);
}

namespace {

// A print long enough to look at its job while it runs: many pages, each with its own trip through the driver.
struct RunningPrint
{
    std::shared_ptr<PrinterCall> call = std::make_shared<PrinterCall>();
    QByteArray pdf = makePdf(100);
    std::optional<QCoro::Task<PrintOutcome>> task;

    RunningPrint() = default;
    RunningPrint(const RunningPrint &) = delete;
    RunningPrint &operator=(const RunningPrint &) = delete;
    // A test that failed half-way leaves no print running behind it.
    ~RunningPrint()
    {
        if (task && !task->isReady()) {
            call->abandon();
            QCoro::waitFor(std::move(*task));
        }
    }

    void start(PrinterBackend &backend, const PrinterRecord &printer, const QString &title)
    {
        task.emplace(backend.print(
            printer, title, [this](const PageFormat &) { return pdf; }, {}, {}, call));
    }
};

PrinterRecord printerNamed(const QString &id)
{
    PrinterRecord printer;
    printer.id = printer.displayName = id;
    return printer;
}

} // namespace

// Wine keeps a job in its own list only from StartDoc to EndDoc, in the printing process, and hands it to the print
// server at EndDoc: a job can be looked at here only while its document is being spooled. Its SetJob finds the job but
// ignores the command, its EnumJobs lists nothing and fails, and a GetJob or SetJob of a job it does not list fails
// without setting the error. So this shows the calls answered beside a busy printing thread, GetJob read back and a
// failed listing taken for what it is; not that a cancelled job leaves a Windows queue, nor a job that is gone.
void TestWindowsPlatform::jobCallsRunBesideAPrint()
{
    SpoolerPrinterBackend backend;
    const PrinterRecord printer = printerNamed(_otherPrinter);
    const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-1);
    RunningPrint running;
    running.start(backend, printer, QStringLiteral("Job_51"));
    QTRY_VERIFY_WITH_TIMEOUT(running.call->spoolerJobId() != 0, 30000);
    const qint64 id = running.call->spoolerJobId();

    // The printing thread is busy with the document's pages, as it would be stuck in a hung driver: each answer comes
    // while the print still runs.
    const SpoolerJobs states = QCoro::waitFor(backend.jobStates(printer, {id}, std::make_shared<PrinterCall>()));
    QVERIFY(!running.task->isReady());
    QVERIFY2(states.known, qPrintable(states.error));
    QCOMPARE(states.jobs.size(), size_t(1));
    QCOMPARE(states.jobs.front().id, id);
    QCOMPARE(states.jobs.front().title, QStringLiteral("Job_51"));
    QVERIFY(states.jobs.front().state != SpoolerJob::State::Gone);

    const SpoolerJobs found =
        QCoro::waitFor(backend.findJobs(printer, {QStringLiteral("Job_51"), QStringLiteral("Job_51 - Copy 2")}, since,
                                        std::make_shared<PrinterCall>()));
    QVERIFY(!running.task->isReady());
    // A listing the spooler refused is not a queue without the job: taken for one, the job would be sent again. (Wine's
    // EnumJobs is a stub that fails without setting an error code; Windows lists the job.)
    if (found.known) {
        QCOMPARE(found.jobs.size(), size_t(1));
        QCOMPARE(found.jobs.front().id, id);
    } else {
        QVERIFY(!found.error.isEmpty());
    }

    const SpoolerAnswer cancelled = QCoro::waitFor(backend.cancelJob(printer, id, std::make_shared<PrinterCall>()));
    QVERIFY(!running.task->isReady());
    QVERIFY2(cancelled.done, qPrintable(cancelled.error));
    QCoro::waitFor(std::move(*running.task));
}

void TestWindowsPlatform::abandonedPrintSendsNothing()
{
    SpoolerPrinterBackend backend;
    const PrinterRecord printer = printerNamed(_otherPrinter);

    // Given up on before the printing thread got to it: not even a job is made.
    RunningPrint early;
    early.call->abandon();
    early.start(backend, printer, QStringLiteral("Job_61"));
    const PrintOutcome none = QCoro::waitFor(std::move(*early.task));
    QVERIFY(!none.accepted);
    QCOMPARE(none.spoolerJobId, 0);

    // Given up on once its job is made: no page more reaches the spooler, and the job is aborted.
    RunningPrint late;
    late.start(backend, printer, QStringLiteral("Job_62"));
    QTRY_VERIFY_WITH_TIMEOUT(late.call->spoolerJobId() != 0, 30000);
    late.call->abandon();
    const PrintOutcome aborted = QCoro::waitFor(std::move(*late.task));
    QVERIFY(!aborted.accepted);
    QCOMPARE(aborted.spoolerJobId, late.call->spoolerJobId());

    QTest::qWait(3000);
    QVERIFY2(keptJobs(_otherPrinter).isEmpty(), qPrintable(titles(keptJobs(_otherPrinter)).join(", ")));
}

void TestWindowsPlatform::jobSettingsReachTheDriver_data()
{
    QTest::addColumn<QString>("printer");
    QTest::addColumn<bool>("colourJob");
    QTest::addColumn<bool>("driverHasColour");
    QTest::addColumn<short>("color");

    const QString colour = qEnvironmentVariable("ZELMORA_TEST_DEFAULT_PRINTER");
    const QString mono = qEnvironmentVariable("ZELMORA_TEST_MONO_PRINTER");
    QTest::newRow("gray job, colour driver") << colour << false << true << devmode::kMonochrome;
    QTest::newRow("colour job, colour driver") << colour << true << true << devmode::kColour;
    QTest::newRow("gray job, mono driver") << mono << false << false << devmode::kMonochrome;
    QTest::newRow("colour job, mono driver") << mono << true << false << devmode::kMonochrome;
}

void TestWindowsPlatform::jobSettingsReachTheDriver()
{
    QFETCH(QString, printer);
    QFETCH(bool, colourJob);
    QFETCH(bool, driverHasColour);
    QFETCH(short, color);

    // Read back from the driver after it merged the job's request into the printer's saved defaults.
    const SpoolerPrinterBackend::JobSettings job = SpoolerPrinterBackend::jobSettings(printer, colourJob);
    QVERIFY2(job.error.isEmpty(), qPrintable(job.error));
    QCOMPARE(job.driverHasColour, driverHasColour);
    QCOMPARE(job.settings.color, color);
    QCOMPARE(job.settings.paperSize, devmode::kPaperA4);
    QCOMPARE(job.settings.orientation, devmode::kPortrait);
    QCOMPARE(job.settings.copies, short(1));
    QCOMPARE(job.settings.scale, short(100));
    if (job.settings.fields & devmode::kDuplex)
        QCOMPARE(job.settings.duplex, devmode::kSimplex);
}

void TestWindowsPlatform::fileQueueDefaultIsRefused()
{
    // As Windows often leaves it: the PDF printer is the default.
    QVERIFY(SetDefaultPrinterW(reinterpret_cast<LPCWSTR>(_filePrinter.utf16())));
    PrintService service;
    const PrintResult result =
        QCoro::waitFor(service.printJob(makePdf(1), 2, false, QStringLiteral("Job_77"), QStringLiteral("1")));
    QVERIFY(SetDefaultPrinterW(reinterpret_cast<LPCWSTR>(_defaultPrinter.utf16())));
    QVERIFY(!result.printed);
    QCOMPARE(result.failure, JobFailure::NoRealPrinter);
    QCOMPARE(jobFailureReason(result.failure, result.printer), noRealPrinterError(_filePrinter));
    QTest::qWait(1000);
    for (const QString &queue : {_filePrinter, _defaultPrinter, _otherPrinter, _monoPrinter})
        QVERIFY2(keptJobs(queue).isEmpty(), qPrintable(queue));
}

void TestWindowsPlatform::posterPrintsWhileAJobPrints()
{
    // The poster goes to its own printer through a backend of its own, as the preview screen does, while the job
    // manager's pipeline prints: neither may disturb the other.
    const QByteArray poster = ShopQrGenerator::generateQrPdf(QStringLiteral("shop-42"), QStringLiteral("Corner Prints"),
                                                             QStringLiteral("https://zelmora.example"));
    PrintService service;
    for (int round = 0; round < 10; ++round) {
        const std::unique_ptr<PrinterBackend> backend = makePlatformPrinterBackend();
        PrinterRecord printer;
        printer.id = printer.displayName = _otherPrinter;
        QCoro::Task<PrintResult> job =
            service.printJob(makePdf(3), 1, false, QStringLiteral("Job_%1").arg(round), QStringLiteral("1"));
        const PrintOutcome posterOutcome = QCoro::waitFor(backend->print(
            printer, QStringLiteral("Shop_QR_Code_shop-42.pdf"), [&](const PageFormat &) { return poster; }, {}, {},
            std::make_shared<PrinterCall>()));
        QVERIFY2(posterOutcome.accepted, qPrintable(posterOutcome.error));
        QVERIFY(QCoro::waitFor(std::move(job)).printed);
    }
    QTRY_COMPARE_WITH_TIMEOUT(keptJobs(_defaultPrinter).size(), 10, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(keptJobs(_otherPrinter).size(), 10, 60000);
}

// The pipeline's own pages go to the driver as the 300-dpi pictures they are (Wine's driver takes no JPEG, so the photo
// goes as 24-bit colour), and what a page puts into an EMF spool stays within the goals on a 600-dpi A4 device.
void TestWindowsPlatform::pipelinePagesReachTheDriverAsTheyAre()
{
    QImage page(2481, 3508, QImage::Format_RGB32);
    page.fill(Qt::white);
    for (int y = 300; y < 3200; y += 70)
        for (int x = 300; x < 2180; x += 45)
            page.setPixel(x, y, qRgb(30, 30, 30));
    const QByteArray gray = print::buildOutputDocument({print::packRaster(page, true)}, QStringLiteral("1"));
    const QByteArray colour = print::buildOutputDocument({print::packRaster(page, false)}, QStringLiteral("1"));
    const QByteArray photo = print::buildOutputDocument({print::EncodedImage{makePhotoJpeg(4032, 3024)}}, "1");

    SpoolerPrinterBackend backend;
    const PrinterRecord printer = printerNamed(_otherPrinter);
    const PrintOutcome outcome = QCoro::waitFor(backend.print(
        printer, QStringLiteral("Job 44"), [&](const PageFormat &) { return gray; }, {}, {},
        std::make_shared<PrinterCall>()));
    QVERIFY2(outcome.accepted, qPrintable(outcome.error));
    QTRY_COMPARE_WITH_TIMEOUT(keptJobs(_otherPrinter).size(), 1, 30000);
    QCOMPARE(pageCount(keptJobs(_otherPrinter).first().data), 1);

    constexpr qint64 kMiB = 1024 * 1024;
    const DeviceGeometry laser{600, 600, 4961, 7016, 100, 100, 4761, 6816};
    QString error;
    const qint64 grayBytes = SpoolerPrinterBackend::enhancedMetafileBytes(gray, 0, laser, false, &error);
    QVERIFY2(grayBytes > 0 && grayBytes <= 9 * kMiB, qPrintable(QString::number(grayBytes) + error));
    const qint64 colourBytes = SpoolerPrinterBackend::enhancedMetafileBytes(colour, 0, laser, false, &error);
    QVERIFY2(colourBytes > 0 && colourBytes <= 26 * kMiB, qPrintable(QString::number(colourBytes) + error));
    const qint64 rasterPhoto = SpoolerPrinterBackend::enhancedMetafileBytes(photo, 0, laser, false, &error);
    QVERIFY2(rasterPhoto > 0 && rasterPhoto <= 26 * kMiB, qPrintable(QString::number(rasterPhoto) + error));
}

void TestWindowsPlatform::autostartedAgentPrintsQueuedJobs()
{
    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"owner@shop.test", "pw", "shop-3", "Corner Prints", "key-3"});
    service.queueJob("shop-3", {1, "flyer.pdf", makePdf(2), 2, "bw", "2", {}});
    service.queueJob("shop-3", {2, "photo.jpg", makeJpeg(800, 600), 1, "color", "1", {}});

    Preferences preferences;
    KeychainSecretStore keyring;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, keyring).save("shop-3", "Corner Prints", "key-3")), QString());

    RunKeyLoginItem loginItem;
    RecordingUrlOpener browser;
    Agent agent(preferences, keyring, loginItem, browser, service.baseUrl(), std::chrono::milliseconds(200));
    QCoro::waitFor(agent.start({"--autostart"}));
    QVERIFY(agent.started());
    QVERIFY(!agent.window()->isVisible());

    JobManager *jobs = agent.jobManager();
    QTRY_VERIFY_WITH_TIMEOUT(jobs->totalJobsToday() == 2, 120000);
    QTest::qWait(600); // a few more polls: nothing may print again
    jobs->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!jobs->isPolling() && agent.updateCheckDone(), 30000);

    QTRY_COMPARE_WITH_TIMEOUT(keptJobs(_defaultPrinter).size(), 3, 30000);
    const QList<KeptJob> printed = keptJobs(_defaultPrinter);
    QCOMPARE(titles(printed), (QStringList{"Job_1", "Job_1 - Copy 2", "Job_2"}));
    // The gray flyer's two pages two-up on one sheet, for each copy; the photo on one.
    QCOMPARE(pageCount(printed[0].data), 1);
    QCOMPARE(pageCount(printed[1].data), 1);
    QCOMPARE(pageCount(printed[2].data), 1);
    QCOMPARE(service.completedJobs(), (QList<qint64>{1, 2}));
    QVERIFY(keptJobs(_otherPrinter).isEmpty());
}

void TestWindowsPlatform::jobsGoToThePrinterChosenForTheirKind()
{
    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"owner@shop.test", "pw", "shop-4", "Two Printers", "key-4"});
    // Ids of their own: the job journal, kept under this Windows user, remembers the earlier rows' jobs 1 and 2.
    service.queueJob("shop-4", {41, "letter.pdf", makePdf(1), 2, "bw", "1", {}});
    service.queueJob("shop-4", {42, "photo.jpg", makeJpeg(800, 600), 1, "Color", "1", {}});

    // Chosen in the settings before this start, by the spooler's names of the queues.
    Preferences preferences;
    preferences.setText("printer_gray", _monoPrinter);
    preferences.setText("printer_color", _otherPrinter);
    KeychainSecretStore keyring;
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, keyring).save("shop-4", "Two Printers", "key-4")), QString());

    RunKeyLoginItem loginItem;
    RecordingUrlOpener browser;
    Agent agent(preferences, keyring, loginItem, browser, service.baseUrl(), std::chrono::milliseconds(200));
    QCoro::waitFor(agent.start({"--autostart"}));
    QVERIFY(agent.started());
    JobManager *jobs = agent.jobManager();
    QTRY_VERIFY_WITH_TIMEOUT(jobs->totalJobsToday() == 2, 120000);
    QTest::qWait(600); // a few more polls: nothing may print again
    jobs->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!jobs->isPolling() && agent.updateCheckDone(), 30000);

    QTRY_COMPARE_WITH_TIMEOUT(keptJobs(_monoPrinter).size(), 2, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(keptJobs(_otherPrinter).size(), 1, 30000);
    QCOMPARE(titles(keptJobs(_monoPrinter)), (QStringList{"Job_41", "Job_41 - Copy 2"}));
    QCOMPARE(titles(keptJobs(_otherPrinter)), QStringList{"Job_42"});
    // The default took nothing, wherever Windows had moved it.
    QVERIFY(keptJobs(_defaultPrinter).isEmpty());
    QCOMPARE(jobs->jobStore().find(jobs->apiService().shopId().value_or(QString()), 41)->printerId, _monoPrinter);
    QCOMPARE(jobs->jobStore().find(jobs->apiService().shopId().value_or(QString()), 42)->printerId, _otherPrinter);
    QCOMPARE(service.completedJobs(), (QList<qint64>{41, 42}));
}

// A store set aside as damaged: each job it does not know is first looked for in the queues in use, whose retained
// copies say what printed under the lost record. Windows lists the queue's jobs and the job, never seen there, prints
// once; Wine's EnumJobs is a stub that fails, and a queue that cannot be listed may hold the job: it waits, unprinted.
void TestWindowsPlatform::aLostRecordIsLookedUpInTheQueues()
{
    QTemporaryDir data;
    const QString path = data.filePath("job-store.sqlite3");
    {
        QFile damaged(path);
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray(4096, '\x5a'));
    }
    JobStore store(path);
    const JobStore::Opened opened = QCoro::waitFor(store.open("shop-6"));
    QVERIFY(opened.failure.ok());
    QVERIFY(!opened.setAsideAs.isEmpty());
    QVERIFY(store.lostRecordSince().isValid());

    local::LocalService service;
    QVERIFY(service.listen());
    service.addShop({"owner@shop.test", "pw", "shop-6", "Lost Record", "key-6"});
    service.queueJob("shop-6", {61, "letter.pdf", makePdf(1), 1, "bw", "1", {}});
    QNetworkAccessManager network;
    ApiService api(network, "key-6", "shop-6", "Lost Record", service.baseUrl());
    PrintService print;
    const bool listable = QCoro::waitFor(print.backend().findJobs(printerNamed(_defaultPrinter), {"Job_61"},
                                                                  QDateTime(), std::make_shared<PrinterCall>()))
                              .known;
    JobManager jobs(api, print, std::chrono::milliseconds(200));
    jobs.setJobStore(store);
    const qsizetype before = keptJobs(_defaultPrinter).size();
    LogCapture capture;
    jobs.start();
    if (listable) {
        QTRY_VERIFY_WITH_TIMEOUT(service.completedJobs().contains(61), 120000);
        QTest::qWait(600);
        QTRY_COMPARE_WITH_TIMEOUT(titles(keptJobs(_defaultPrinter).mid(before)), QStringList{"Job_61"}, 30000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(
            !capture.messages("zelmora.jobs", QtWarningMsg).filter("Job 61 waits for the next poll").isEmpty(), 60000);
        QTest::qWait(1000); // more polls: each looks again, none prints
        QVERIFY(service.completedJobs().isEmpty());
        QCOMPARE(keptJobs(_defaultPrinter).size(), before);
    }
    jobs.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!jobs.isPolling(), 30000);
}

void TestWindowsPlatform::movingDefaultPrinterIsReadFromTheRegistry()
{
    QSettings windows("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                      QSettings::NativeFormat);
    const QVariant before = windows.value("LegacyDefaultPrinterMode");
    const bool windows10 = QOperatingSystemVersion::current() >= QOperatingSystemVersion::Windows10;
    windows.setValue("LegacyDefaultPrinterMode", 1);
    windows.sync();
    QVERIFY(!systemMovesDefaultPrinter());
    windows.setValue("LegacyDefaultPrinterMode", 0);
    windows.sync();
    QCOMPARE(systemMovesDefaultPrinter(), windows10);
    windows.remove("LegacyDefaultPrinterMode");
    windows.sync();
    QCOMPARE(systemMovesDefaultPrinter(), windows10);
    if (before.isValid())
        windows.setValue("LegacyDefaultPrinterMode", before);
}

void TestWindowsPlatform::signInLivesInRegistryAndCredentialManager()
{
    Preferences preferences;
    KeychainSecretStore keyring;
    SignInStore store(preferences, keyring);
    QCOMPARE(QCoro::waitFor(store.save("shop-9", "Nine Prints", "key-Secret-9")), QString());

    QSettings registry(kPreferencesKey, QSettings::NativeFormat);
    QCOMPARE(registry.value("shop_id").toString(), QStringLiteral("shop-9"));
    QCOMPARE(registry.value("shop_name").toString(), QStringLiteral("Nine Prints"));
    QVERIFY(!registry.contains("api_key"));
    // Under a name of the agent's own: a bare "api_key" credential is any program's.
    QCOMPARE(credential(QStringLiteral("Zelmora Agent/api_key")),
             std::optional<QString>(QStringLiteral("key-Secret-9")));
    QVERIFY(!credential(QStringLiteral("api_key")));

    const SavedSignIn restored = QCoro::waitFor(store.restore());
    QCOMPARE(restored.apiKey, std::optional<QString>(QStringLiteral("key-Secret-9")));
    QCOMPARE(restored.shopId, std::optional<QString>(QStringLiteral("shop-9")));

    QCOMPARE(QCoro::waitFor(store.clear()), QString());
    QVERIFY(!credential(QStringLiteral("Zelmora Agent/api_key")));
    QVERIFY(!QSettings(kPreferencesKey, QSettings::NativeFormat).contains("shop_id"));
}

void TestWindowsPlatform::plainKeyMovesIntoCredentialManager()
{
    // As an older agent left it: the key in the clear beside the shop.
    {
        QSettings registry(kPreferencesKey, QSettings::NativeFormat);
        registry.setValue("shop_id", "shop-5");
        registry.setValue("api_key", "key-Plain-5");
    }
    Preferences preferences;
    KeychainSecretStore keyring;
    const SavedSignIn restored = QCoro::waitFor(SignInStore(preferences, keyring).restore());
    QCOMPARE(restored.apiKey, std::optional<QString>(QStringLiteral("key-Plain-5")));
    QCOMPARE(credential(QStringLiteral("Zelmora Agent/api_key")),
             std::optional<QString>(QStringLiteral("key-Plain-5")));
    QVERIFY(!QSettings(kPreferencesKey, QSettings::NativeFormat).contains("api_key"));
}

void TestWindowsPlatform::olderCredentialIsAdoptedOnlyWhenSignedIn_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("olderAgents"); // written as agents before the agent's own name wrote it, through QtKeychain
    QTest::newRow("signed in") << true << true;
    QTest::newRow("signed out") << false << true;
    QTest::newRow("signed in, another program's entry") << true << false;
}

void TestWindowsPlatform::olderCredentialIsAdoptedOnlyWhenSignedIn()
{
    QFETCH(bool, signedIn);
    QFETCH(bool, olderAgents);
    // The bare-named generic credential that agents before the agent's own name wrote, and any other program may.
    std::wstring target = L"api_key";
    std::wstring comment = L"QtKeychain";
    QByteArray secret("key-Older-7");
    CREDENTIALW written{};
    written.Type = CRED_TYPE_GENERIC;
    written.TargetName = target.data();
    written.CredentialBlobSize = DWORD(secret.size());
    written.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    written.Comment = olderAgents ? comment.data() : nullptr;
    written.Persist = olderAgents ? CRED_PERSIST_ENTERPRISE : CRED_PERSIST_LOCAL_MACHINE;
    QVERIFY(CredWriteW(&written, 0));
    if (signedIn)
        QSettings(kPreferencesKey, QSettings::NativeFormat).setValue("shop_id", "shop-7");

    Preferences preferences;
    KeychainSecretStore keyring;
    const SavedSignIn restored = QCoro::waitFor(SignInStore(preferences, keyring).restore());
    const std::optional<QString> left = credential(QStringLiteral("api_key"));
    CredDeleteW(L"api_key", CRED_TYPE_GENERIC, 0);
    const bool adopted = signedIn && olderAgents;
    QCOMPARE(restored.apiKey, adopted ? std::optional<QString>("key-Older-7") : std::nullopt);
    QCOMPARE(credential(QStringLiteral("Zelmora Agent/api_key")),
             adopted ? std::optional<QString>("key-Older-7") : std::nullopt);
    // Another program's entry is never removed.
    QCOMPARE(left, adopted ? std::nullopt : std::optional<QString>("key-Older-7"));
}

void TestWindowsPlatform::runKeyWrittenAndRemoved()
{
    RunKeyLoginItem item;
    QVERIFY(!item.isEnabled());
    item.describe(QStringLiteral("C:/Program Files/Zelmora Agent/zelmora-agent.exe"), {"--autostart"});
    QVERIFY(item.setEnabled(true));
    QVERIFY(item.isEnabled());
    QCOMPARE(QSettings(kRunKey, QSettings::NativeFormat).value("Zelmora Agent").toString(),
             QStringLiteral("\"C:\\Program Files\\Zelmora Agent\\zelmora-agent.exe\" --autostart"));
    QVERIFY(item.setEnabled(false));
    QVERIFY(!item.isEnabled());
    QVERIFY(!QSettings(kRunKey, QSettings::NativeFormat).contains("Zelmora Agent"));
}

void TestWindowsPlatform::taskManagersSwitchIsHonoured()
{
    const wchar_t approvedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
    RunKeyLoginItem item;
    item.describe(QStringLiteral("C:/Zelmora/zelmora-agent.exe"), {"--autostart"});
    QVERIFY(item.setEnabled(true));
    QVERIFY(item.isEnabled());

    // Task Manager's start-up list switched the agent off: its Run value stays, its approval says disabled.
    const unsigned char disabled[] = {0x03, 0x00, 0x00, 0x00, 0x5c, 0x1d, 0x8b, 0x3a, 0x27, 0x4f, 0xd9, 0x01};
    QCOMPARE(RegSetKeyValueW(HKEY_CURRENT_USER, approvedKey, L"Zelmora Agent", REG_BINARY, disabled, sizeof disabled),
             LONG(ERROR_SUCCESS));
    QVERIFY(QSettings(kRunKey, QSettings::NativeFormat).contains("Zelmora Agent"));
    QVERIFY(!item.isEnabled());

    // Switched on again in the agent: enabled in both places, as the shell itself writes it.
    QVERIFY(item.setEnabled(true));
    QVERIFY(item.isEnabled());
    unsigned char read[12] = {};
    DWORD size = sizeof read;
    QCOMPARE(RegGetValueW(HKEY_CURRENT_USER, approvedKey, L"Zelmora Agent", RRF_RT_REG_BINARY, nullptr, read, &size),
             LONG(ERROR_SUCCESS));
    QCOMPARE(int(read[0]), 0x02);

    QVERIFY(item.setEnabled(false));
    size = sizeof read;
    QCOMPARE(RegGetValueW(HKEY_CURRENT_USER, approvedKey, L"Zelmora Agent", RRF_RT_REG_BINARY, nullptr, read, &size),
             LONG(ERROR_FILE_NOT_FOUND));
    QVERIFY(!item.isEnabled());
}

void TestWindowsPlatform::posterDrawsWithBundledFonts()
{
    // Windows has neither Helvetica nor its stand-ins: the fonts come from the folder beside the program.
    QVERIFY(registerBundledFonts(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts")) > 0);
    const QByteArray pdf = ShopQrGenerator::generateQrPdf(QStringLiteral("shop-42"), QStringLiteral("Corner Prints"),
                                                          QStringLiteral("https://zelmora.example"));
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    QVERIFY(document && !document->isLocked());
    QCOMPARE(document->numPages(), 1);
    std::unique_ptr<Poppler::Page> page = document->page(0);
    const QString text = page->text(QRectF());
    QVERIFY2(text.contains(QStringLiteral("Corner Prints")), qPrintable(text));
    QVERIFY2(text.contains(ShopQrGenerator::uploadUrl(QStringLiteral("https://zelmora.example"), "shop-42")) ||
                 text.contains(QStringLiteral("zelmora.example")),
             qPrintable(text));
    QStringList fonts;
    for (const Poppler::FontInfo &font : document->fonts())
        fonts << font.name();
    QVERIFY2(fonts.join(' ').contains(QStringLiteral("NimbusSans")), qPrintable(fonts.join(", ")));
}

void TestWindowsPlatform::leftoverFilesOfEndedAgentsAreRemoved()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Left by an agent that ended long ago: nobody holds it.
    const QString gone = QStringLiteral("zelmora-pages-4000000-a1B2c3.spool");
    {
        QFile file(folder.filePath(gone));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Held by a live agent in the middle of a job.
    QProcess agent;
    agent.start(QCoreApplication::applicationDirPath() + QStringLiteral("/held_file_probe.exe"), {folder.path()});
    QVERIFY(agent.waitForStarted());
    const QString prefix = QStringLiteral("zelmora-print-%1-").arg(agent.processId());
    auto held = [&] {
        const QStringList names = QDir(folder.path()).entryList({prefix + QLatin1Char('*')}, QDir::Files);
        return names.value(0);
    };
    QTRY_VERIFY_WITH_TIMEOUT(!held().isEmpty(), 30000);
    const QString heldName = held();

    QCOMPARE(print::removeLeftoverFiles(folder.path()), QStringList{gone});
    QVERIFY(QFile::exists(folder.filePath(heldName)));

    // Ended as a crash would end it: Windows closes its handles, and the file is a leftover like any other.
    agent.kill();
    QVERIFY(agent.waitForFinished());
    QCOMPARE(print::removeLeftoverFiles(folder.path()), QStringList{heldName});
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());
}

// A job manager polling the stand-in service, which holds no job: what the power rows watch is how often it asks.
struct PollingAgent
{
    PollingAgent()
    {
        listening = service.listen();
        service.addShop({"a@b.c", "pw", "shop-1", "Shop", "key"});
        api = std::make_unique<ApiService>(network, "key", "shop-1", "Shop", service.baseUrl());
        manager = std::make_unique<JobManager>(*api, print, std::chrono::hours(1)); // no tick within the test
    }

    qsizetype polls() const
    {
        qsizetype count = 0;
        for (const local::RecordedRequest &request : service.requests())
            count += request.path() == "/api/jobs.php";
        return count;
    }

    local::LocalService service;
    bool listening = false;
    QNetworkAccessManager network;
    std::unique_ptr<ApiService> api;
    PrintService print; // never reached: the service holds no job
    std::unique_ptr<JobManager> manager;
};

// The execution state and the resume broadcast through the seam, as the agent wires them. Wine's
// SetThreadExecutionState keeps the last state it was given and returns the one before, as Windows does, but Wine never
// sleeps: this shows what the agent asks of Windows while it runs and that it clears it on stop, and that a resume
// sent to its top-level window makes it poll at once; not that a real PC stays awake or wakes.
void TestWindowsPlatform::powerFollowsTheAgent()
{
    PollingAgent agent;
    QVERIFY(agent.listening);
    JobManager &manager = *agent.manager;
    ExecutionStateSystemPower power;
    QVERIFY(power.window());
    followSystemPower(manager, power);
    const EXECUTION_STATE awake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;

    manager.start();
    // Setting the state the agent should hold returns the one it holds, and changes nothing.
    QCOMPARE(::SetThreadExecutionState(awake), awake);
    QTRY_VERIFY(agent.polls() == 1 && !manager.isPolling());

    // Windows sends the resume to every top-level window; a message-only window (its parent not the desktop) would not
    // get it. Sent to the agent's window alone: a broadcast would tell every program on a real PC of a false resume.
    QCOMPARE(::GetAncestor(power.window(), GA_PARENT), ::GetDesktopWindow());
    QVERIFY(::SendMessageW(power.window(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
    QTRY_COMPARE(agent.polls(), 2);
    // A resume a user caused follows it with PBT_APMRESUMESUSPEND: one wake, one poll.
    QVERIFY(::SendMessageW(power.window(), WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0));
    QTRY_VERIFY(!manager.isPolling());
    QTest::qWait(300);
    QCOMPARE(agent.polls(), 2);

    manager.stop();
    QCOMPARE(::SetThreadExecutionState(ES_CONTINUOUS), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
    // Stopped: a resume asks nothing.
    QVERIFY(::SendMessageW(power.window(), WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
    QTest::qWait(300);
    QCOMPARE(agent.polls(), 2);
}

// The agent ships Qt's Network List Manager backend, and its power object follows it. Wine raises no network events,
// so the return itself is the backend's signal sent by hand: what this shows is that the backend loads beside the
// agent and that a return it reports polls at once, not that Windows reports one.
void TestWindowsPlatform::networkReturnsComeFromTheNetworkListManager()
{
    PollingAgent agent;
    QVERIFY(agent.listening);
    JobManager &manager = *agent.manager;
    ExecutionStateSystemPower power;
    followSystemPower(manager, power);
    QNetworkInformation *information = QNetworkInformation::instance();
    QVERIFY2(information, "no network reachability backend loaded");
    QCOMPARE(information->backendName(), QStringLiteral("networklistmanager"));
    QVERIFY(information->supports(QNetworkInformation::Feature::Reachability));

    manager.start();
    QTRY_VERIFY(agent.polls() == 1 && !manager.isPolling());
    emit information->reachabilityChanged(QNetworkInformation::Reachability::Disconnected);
    emit information->reachabilityChanged(QNetworkInformation::Reachability::Online);
    QTRY_COMPARE(agent.polls(), 2);
    // Online again is no return.
    QTRY_VERIFY(!manager.isPolling());
    emit information->reachabilityChanged(QNetworkInformation::Reachability::Online);
    QTest::qWait(300);
    QCOMPARE(agent.polls(), 2);
    manager.stop();
}

QTEST_MAIN(TestWindowsPlatform)
#include "test_windows_platform.moc"
