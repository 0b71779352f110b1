#include "local_service.h"
#include "platform/notifier.h"
#include "platform/unix/cups_printer_backend.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/printer_watch.h"
#include "services/shop_notices.h"
#include "services/spool_watch.h"
#include "support/cups_fixture.h"
#include "support/forwarding_backend.h"
#include "support/log_capture.h"
#include "support/sample_documents.h"
#include "ui/printer_line.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace zelmora;
using local::LocalService;
using local::QueuedJob;

namespace {

const QString kShop = QStringLiteral("shop-4");

class RecordingNotifier : public Notifier
{
public:
    void notify(const QString &title, const QString &text) override { notices << title + " | " + text; }
    QStringList notices;
};

// The CUPS backend, counting how often the printers are listed and a printer's state is read.
class CountingBackend : public ForwardingBackend
{
public:
    CountingBackend() : ForwardingBackend(std::make_unique<CupsPrinterBackend>()) {}

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override
    {
        ++lists;
        PrinterList list = co_await inner().listPrinters(call);
        // As the Windows spooler marks a PDF, XPS, OneNote or fax queue, or one printing to a file port.
        for (PrinterRecord &record : list.printers)
            record.savesToFile = savesToFile;
        co_return list;
    }
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall> call) override
    {
        ++statusReads;
        co_return co_await inner().printerStatus(std::move(printer), call);
    }

    int lists = 0;
    int statusReads = 0;
    bool savesToFile = false;
};

enum class Printer
{
    Ready,
    Rejecting, // cupsreject: the print server refuses every job
    None,      // the print server has no printer at all
    StoppedWithReason,
    PaperOut,    // the printer's backend finds no paper at the next job and stops the queue
    SavesToFile, // the default queue keeps a file instead of printing
    Network,     // a driverless queue for a network printer of its own (ippeveprinter)
};

} // namespace

Q_DECLARE_METATYPE(Printer)

// The notices the shop gets while the agent works unseen: the real job manager, print pipeline and CUPS backend
// against the stand-in service and a private print server, the notices read from a recording notifier.
class TestShopNotices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void printerNotReady_data();
    void printerNotReady();
    void failedJob_data();
    void failedJob();
    void laterSuccessSaysNothing();
    void printerIsReadOnStartAndWhenAJobIsSent();
    void refusingQueueHoldsTheJobUnfetched();
    void jobTheSpoolerKeepsFromPrintingIsTold_data();
    void jobTheSpoolerKeepsFromPrintingIsTold();
    void networkPrinterOutOfPaper();
    void networkPrinterSwitchedOff();

private:
    void makeParts(Printer printer, std::chrono::milliseconds printerCheckInterval);
    qsizetype offers(const LogCapture &capture, qint64 jobId) const;

    std::unique_ptr<CupsFixture> _cups;
    QString _queue;
    int _row = 0;
    std::unique_ptr<LocalService> _service;
    QNetworkAccessManager _network;
    std::unique_ptr<ApiService> _api;
    CountingBackend *_backend = nullptr;
    std::unique_ptr<PrintService> _print;
    std::unique_ptr<JobManager> _manager;
    RecordingNotifier _notifier;
    std::unique_ptr<ShopNotices> _notices;
};

void TestShopNotices::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
}

void TestShopNotices::init()
{
    // A queue of its own for each test, the only one on the server.
    _queue = QStringLiteral("printer_%1").arg(++_row);
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"a@b.c", "pw", kShop, "Shop", "key"});
    _api = std::make_unique<ApiService>(_network, "key", kShop, "Shop", _service->baseUrl());
    _api->setInactivityTimeout(std::chrono::seconds(2));
    _notifier.notices.clear();
}

void TestShopNotices::cleanup()
{
    if (_manager) {
        _manager->stop();
        // Polls and state reads in flight refer to these objects; let them end first.
        QTRY_VERIFY_WITH_TIMEOUT(!_manager->isPolling() && !_notices->isCheckingPrinter(), 30000);
    }
    _notices.reset();
    _manager.reset();
    _print.reset();
    _api.reset();
    _service.reset();
    _cups->deleteQueue(_queue);
}

void TestShopNotices::makeParts(Printer printer, std::chrono::milliseconds printerCheckInterval)
{
    if (printer == Printer::Network) {
        QVERIFY2(_cups->addIppPrinterQueue(_queue), qPrintable(_cups->error()));
    } else if (printer == Printer::PaperOut) {
        QVERIFY2(_cups->addPaperQueue(_queue, "Shop printer"), qPrintable(_cups->error()));
        QVERIFY2(_cups->setPaperOut(_queue, true), qPrintable(_cups->error()));
    } else if (printer != Printer::None) {
        QVERIFY2(_cups->addQueue(_queue, "Shop printer"), qPrintable(_cups->error()));
    }
    if (printer != Printer::None)
        QVERIFY2(_cups->setDefault(_queue), qPrintable(_cups->error()));
    if (printer == Printer::Rejecting)
        QVERIFY2(_cups->rejectJobs(_queue), qPrintable(_cups->error()));

    auto backend = std::make_unique<CountingBackend>();
    backend->savesToFile = printer == Printer::SavesToFile;
    _backend = backend.get();
    _print = std::make_unique<PrintService>(std::move(backend));
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(100));
    _notices = std::make_unique<ShopNotices>(*_manager, _notifier, printerCheckInterval);
}

qsizetype TestShopNotices::offers(const LogCapture &capture, qint64 jobId) const
{
    return capture.messages("zelmora.jobs", QtInfoMsg).count(QStringLiteral("New job found: %1").arg(jobId));
}

void TestShopNotices::printerNotReady_data()
{
    QTest::addColumn<Printer>("printer");
    QTest::addColumn<QString>("reason");

    QTest::newRow("stopped with a reason") << Printer::StoppedWithReason << "Paper tray 2 is empty";
    QTest::newRow("backend reports paper out") << Printer::PaperOut << "out of paper";
}

void TestShopNotices::printerNotReady()
{
    QFETCH(Printer, printer);
    QFETCH(QString, reason);
    makeParts(printer, std::chrono::milliseconds(200));
    LogCapture capture;
    _manager->start();

    if (printer == Printer::StoppedWithReason) {
        QTRY_VERIFY(_backend->statusReads > 0); // seen ready first: that says nothing
        QVERIFY2(_cups->stopQueue(_queue, "Paper tray 2 is empty."), qPrintable(_cups->error()));
    } else {
        // The paper runs out at this job: the printer takes it, then stops.
        _service->queueJob(kShop, QueuedJob{7, "a.jpg", makeJpeg(200, 100), 1, "color", "1", {}});
        QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == QList<qint64>{7}, 30000);
    }
    const QString notReady =
        "Zelmora Agent | Printer Shop printer is not ready: " + reason + ". Jobs wait in its queue.";
    QTRY_COMPARE_WITH_TIMEOUT(_notifier.notices, QStringList{notReady}, 30000);
    // Many more looks while it stays so: nothing more to say.
    const int reads = _backend->statusReads;
    QTRY_VERIFY(_backend->statusReads >= reads + 3);
    QCOMPARE(_notifier.notices, QStringList{notReady});

    if (printer == Printer::PaperOut)
        QVERIFY2(_cups->setPaperOut(_queue, false), qPrintable(_cups->error()));
    QVERIFY2(_cups->startQueue(_queue), qPrintable(_cups->error()));
    const QStringList both{notReady, "Zelmora Agent | Printer Shop printer is ready again."};
    QTRY_COMPARE_WITH_TIMEOUT(_notifier.notices, both, 30000);
    const int readyReads = _backend->statusReads;
    QTRY_VERIFY(_backend->statusReads >= readyReads + 3);
    QCOMPARE(_notifier.notices, both);

    // The job waited in the queue and printed once the paper was back; the agent sent it once and reported it once.
    if (printer == Printer::Network) {
        QVERIFY2(_cups->addIppPrinterQueue(_queue), qPrintable(_cups->error()));
    } else if (printer == Printer::PaperOut) {
        QVERIFY(_cups->waitForJobs(_queue));
        QCOMPARE(_cups->jobTitles(_queue), QStringList{"Job_7"});
        QVERIFY(!_cups->printedBytes(_queue).isEmpty());
    }
    QCOMPARE(_service->completedJobs(), printer == Printer::PaperOut ? QList<qint64>{7} : QList<qint64>{});
    QVERIFY(capture.messages("zelmora.jobs", QtCriticalMsg).isEmpty());
}

void TestShopNotices::failedJob_data()
{
    QTest::addColumn<Printer>("printer");
    QTest::addColumn<QString>("fileUrl"); // empty: the service's own URL for the bytes
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint64>("copies");

    const QString notPrintable = "The file is not a PDF or a supported picture";
    QTest::newRow("broken picture, gray")
        << Printer::Ready << "" << QByteArray("not a picture") << "bw" << notPrintable << qint64(1);
    QTest::newRow("broken picture, colour")
        << Printer::Ready << "" << QByteArray("not a picture either") << "color" << notPrintable << qint64(1);
    QTest::newRow("broken PDF") << Printer::Ready << "" << QByteArray("%PDF-1.7\nbroken") << "bw" << notPrintable
                                << qint64(1);
    QTest::newRow("download fails") << Printer::Ready << "/files/none.pdf" << QByteArray() << "bw"
                                    << "The file could not be downloaded" << qint64(1);
    QTest::newRow("no printer") << Printer::None << "" << makeJpeg(100, 100) << "color"
                                << "No printer is set up" << qint64(1);
    QTest::newRow("default saves files") << Printer::SavesToFile << "" << makeJpeg(100, 100) << "color"
                                         << "No real printer is the default: Shop printer saves files instead of "
                                            "printing"
                                         << qint64(1);
    // A job beyond what one job may be: the shop hears why it was not printed, as for any other.
    QTest::newRow("10^12 copies") << Printer::Ready << "" << makeJpeg(100, 100) << "color"
                                  << "The job asks for more than 100 copies" << qint64(1000000000000);
    QTest::newRow("PDF of 501 pages") << Printer::Ready << "" << makePdf(501) << "bw"
                                      << "The file has more than 500 pages" << qint64(1);
}

void TestShopNotices::failedJob()
{
    QFETCH(Printer, printer);
    QFETCH(QString, fileUrl);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, color);
    QFETCH(QString, reason);
    QFETCH(qint64, copies);
    if (fileUrl.startsWith('/'))
        fileUrl = _service->baseUrl() + fileUrl;
    makeParts(printer, std::chrono::milliseconds(200));
    LogCapture capture;

    // The service offers the unreported job at every poll.
    _service->queueJob(kShop, QueuedJob{42, "x.bin", bytes, copies, color, "1", fileUrl});
    _manager->start();
    QTRY_VERIFY_WITH_TIMEOUT(offers(capture, 42) >= 3, 30000);
    QTRY_VERIFY(capture.messages("zelmora.jobs", QtCriticalMsg).filter("job 42").size() >= 3);

    QCOMPARE(_notifier.notices, QStringList{"Job 42 could not be printed | " + reason});
    QVERIFY(_service->completedJobs().isEmpty());
    if (printer != Printer::None)
        QCOMPARE(_cups->jobTitles(_queue), QStringList{});
}

void TestShopNotices::laterSuccessSaysNothing()
{
    makeParts(Printer::Ready, std::chrono::milliseconds(200));
    _service->queueJob(kShop, QueuedJob{9, "a.jpg", makeJpeg(100, 100), 1, "color", "1", {}});
    _service->script("/files/9/a.jpg", local::ScriptedResponse{404, "missing", "text/plain"});
    _manager->start();
    QTRY_VERIFY_WITH_TIMEOUT(_manager->totalJobsToday() == 1, 30000);
    QTest::qWait(300);
    QCOMPARE(_notifier.notices, QStringList{"Job 9 could not be printed | The file could not be downloaded"});
    QCOMPARE(_service->completedJobs(), QList<qint64>{9});
}

void TestShopNotices::printerIsReadOnStartAndWhenAJobIsSent()
{
    // Once an hour: within the test only the look at start-up is due.
    makeParts(Printer::Ready, std::chrono::hours(1));
    _manager->start();
    QTRY_VERIFY(_backend->statusReads == 1 && !_notices->isCheckingPrinter());
    QCOMPARE(_backend->lists, 1);
    QTest::qWait(500); // five polls
    _manager->stop();
    _manager->start(); // again within the hour: no new look
    QTest::qWait(300);
    QCOMPARE(_backend->statusReads, 1);

    _service->queueJob(kShop, QueuedJob{3, "a.jpg", makeJpeg(100, 100), 1, "color", "1", {}});
    QTRY_VERIFY_WITH_TIMEOUT(_manager->totalJobsToday() == 1, 30000);
    // The job's route asked whether the queue takes jobs, the job's printer is read as it was sent; the route and the
    // pipeline each listed the printers once.
    QTRY_COMPARE(_backend->statusReads, 3);
    QCOMPARE(_backend->lists, 3);
    QVERIFY(_notifier.notices.isEmpty());
}

// A queue set to refuse jobs (cupsreject): the job waits for it unfetched, however many polls offer it, the shop
// hears of it once, and the job prints once when the queue takes jobs again.
void TestShopNotices::refusingQueueHoldsTheJobUnfetched()
{
    makeParts(Printer::Rejecting, std::chrono::milliseconds(200));
    LogCapture capture;
    _service->queueJob(kShop, QueuedJob{5, "a.jpg", makeJpeg(100, 100), 1, "color", "1", {}});
    _manager->start();
    QTRY_VERIFY_WITH_TIMEOUT(offers(capture, 5) >= 5, 30000);
    const auto fetches = [this] {
        const QList<local::RecordedRequest> requests = _service->requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const local::RecordedRequest &request) { return request.target.contains("a.jpg"); });
    };
    QCOMPARE(fetches(), 0);
    const QString refusing =
        "Zelmora Agent | Printer Shop printer is not accepting jobs. Jobs for it wait until it accepts them again.";
    QTRY_COMPARE(_notifier.notices, QStringList{refusing});
    const PrinterInUse &line = _manager->printerWatch().printers().value(0);
    QVERIFY(line.status.known);
    QVERIFY(!line.status.accepting);
    QCOMPARE(ui::printerLineLook(line).text, QStringLiteral("Not accepting jobs"));
    QVERIFY(_service->completedJobs().isEmpty());
    QCOMPARE(_cups->jobTitles(_queue), QStringList{});

    QVERIFY2(_cups->acceptJobs(_queue), qPrintable(_cups->error()));
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == QList<qint64>{5}, 30000);
    QVERIFY(_cups->waitForJobs(_queue));
    QCOMPARE(_cups->jobTitles(_queue), QStringList{"Job_5"});
    QCOMPARE(fetches(), 1);
    QTRY_VERIFY(_manager->printerWatch().printers().value(0).status.accepting);
    QCOMPARE(_notifier.notices, QStringList{refusing});
}

void TestShopNotices::jobTheSpoolerKeepsFromPrintingIsTold_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("notice");
    QTest::newRow("cancelled at the queue") << true << "Zelmora Agent | Job 9 was not printed: ";
    QTest::newRow("held while the printer is ready")
        << false << "Zelmora Agent | Job 9 has waited 10 minutes in the printer's queue";
}

// After the agent has handed a job over and reported it, the spooler may still keep it from paper: someone cancels
// it at the queue, or it sits held while the printer is ready. The shop hears of it once.
void TestShopNotices::jobTheSpoolerKeepsFromPrintingIsTold()
{
    QFETCH(bool, cancelled);
    QFETCH(QString, notice);
    makeParts(Printer::Ready, std::chrono::hours(1));
    _manager->spoolWatch().setTiming(std::chrono::milliseconds(100), std::chrono::seconds(1));
    // The job waits in the queue until the test has done with it what someone at the counter would.
    QVERIFY2(_cups->stopQueue(_queue), qPrintable(_cups->error()));
    _service->queueJob(kShop, QueuedJob{9, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _manager->start();
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == QList<qint64>{9}, 30000);
    const QList<CupsFixture::Job> jobs = _cups->jobs(_queue);
    QCOMPARE(jobs.size(), 1);
    if (cancelled) {
        QVERIFY2(_cups->cancelJob(jobs.first().id), qPrintable(_cups->error()));
    } else {
        QProcess hold;
        hold.start("lp", {"-i", QString::number(jobs.first().id), "-H", "hold"});
        QVERIFY(hold.waitForFinished(10000) && hold.exitCode() == 0);
        QVERIFY2(_cups->startQueue(_queue), qPrintable(_cups->error()));
    }
    const auto told = [this, notice] { return _notifier.notices.filter(notice); };
    QTRY_COMPARE_WITH_TIMEOUT(told().size(), 1, 30000);
    // Time for a second notice to show, which must not come.
    QTest::qWait(1500);
    QCOMPARE(told().size(), 1);
    QCOMPARE(_notifier.notices.filter("Job 9").size(), 1);
}

// A network printer runs out of paper while a job waits in it: the print server passes on what the printer says, the
// line says it in words, the shop hears of it once the copy has stood still a while, and the job prints once when
// paper is loaded.
void TestShopNotices::networkPrinterOutOfPaper()
{
    makeParts(Printer::Network, std::chrono::milliseconds(200));
    if (QTest::currentTestFailed())
        return;
    _manager->printerWatch().setStallTime(std::chrono::seconds(2));
    QVERIFY2(_cups->setIppPaperOut(true), qPrintable(_cups->error()));
    _service->queueJob(kShop, QueuedJob{21, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _manager->start();
    const auto line = [this] { return ui::printerLineLook(_manager->printerWatch().printers().value(0)).text; };
    const QString notReady = "Zelmora Agent | Printer Shop printer is not ready: out of paper. Jobs wait in its queue.";
    QTRY_VERIFY_WITH_TIMEOUT(_notifier.notices.contains(notReady), 60000);
    QCOMPARE(line(), QStringLiteral("Out of paper"));
    QCOMPARE(_cups->ippPrintedCount(), 0);

    QVERIFY2(_cups->setIppPaperOut(false), qPrintable(_cups->error()));
    QTRY_COMPARE_WITH_TIMEOUT(_cups->ippPrintedCount(), 1, 60000);
    QVERIFY(_cups->waitForJobs(_queue));
    QTRY_COMPARE_WITH_TIMEOUT(line(), QStringLiteral("Ready"), 30000);
    QTRY_VERIFY(_notifier.notices.contains("Zelmora Agent | Printer Shop printer is ready again."));
    QCOMPARE(_cups->jobTitles(_queue), QStringList{"Job_21"});
    QCOMPARE(_service->completedJobs(), QList<qint64>{21});
    QCOMPARE(_notifier.notices.filter(notReady).size(), 1);
    QCOMPARE(_cups->ippPrintedCount(), 1);
}

// A network printer switched off with a job for it: the print server keeps the job printing while it retries, the
// line says the printer cannot be reached and the shop hears of it once; the job prints once when the printer is back.
void TestShopNotices::networkPrinterSwitchedOff()
{
    makeParts(Printer::Network, std::chrono::milliseconds(200));
    if (QTest::currentTestFailed())
        return;
    _manager->printerWatch().setCannotReachTime(std::chrono::seconds(3));
    QVERIFY2(_cups->stopIppPrinter(), qPrintable(_cups->error()));
    _service->queueJob(kShop, QueuedJob{22, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _manager->start();
    const auto line = [this] { return ui::printerLineLook(_manager->printerWatch().printers().value(0)).text; };
    const QString unreachable = "Zelmora Agent | Printer Shop printer cannot be reached: job 22 waits in its queue.";
    QTRY_VERIFY_WITH_TIMEOUT(_notifier.notices.contains(unreachable), 180000);
    QCOMPARE(line(), QStringLiteral("Cannot be reached"));
    QCOMPARE(_cups->activeJobTitles(_queue), QStringList{"Job_22"});

    QVERIFY2(_cups->startIppPrinter(), qPrintable(_cups->error()));
    QTRY_COMPARE_WITH_TIMEOUT(_cups->ippPrintedCount(), 1, 120000);
    QVERIFY(_cups->waitForJobs(_queue));
    QTRY_VERIFY_WITH_TIMEOUT(line() != QStringLiteral("Cannot be reached"), 30000);
    QCOMPARE(_cups->jobTitles(_queue), QStringList{"Job_22"});
    QCOMPARE(_service->completedJobs(), QList<qint64>{22});
    QCOMPARE(_notifier.notices.filter("cannot be reached").size(), 1);
    QCOMPARE(_cups->ippPrintedCount(), 1);
}

QTEST_MAIN(TestShopNotices)
#include "test_shop_notices.moc"
