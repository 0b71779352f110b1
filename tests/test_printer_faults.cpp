#include "local_service.h"
#include "platform/notifier.h"
#include "platform/unix/cups_printer_backend.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/shop_notices.h"
#include "support/cups_fixture.h"
#include "support/forwarding_backend.h"
#include "support/log_capture.h"
#include "support/sample_documents.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QPromise>
#include <QTest>

#include <memory>

using namespace zelmora;
using local::LocalService;
using local::QueuedJob;

namespace {

const QString kShop = QStringLiteral("shop-9");

enum class Fault
{
    StopQueue,     // cupsdisable: the queue still takes jobs, and holds them
    DeleteQueue,   // the printer is removed, then added again under the same name
    StopScheduler, // cupsd ends, then starts again on the same port
    Silence,       // cupsd hangs (stopped by a signal): connections are taken and never answered
};

// The printer facility call that takes the request and never answers.
enum class Silent
{
    Listing,
    Status,
};

// The CUPS backend, except that one kind of call hangs until answerAgain(): a spooler or driver that takes the call
// and then never answers it.
class SilentBackend : public ForwardingBackend
{
public:
    explicit SilentBackend(Silent silent) : ForwardingBackend(std::make_unique<CupsPrinterBackend>()), _silent(silent)
    {
        _answer.start();
    }

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override
    {
        ++inFlight;
        if (_silent == Silent::Listing)
            co_await _answer.future();
        PrinterList list = co_await inner().listPrinters(call);
        --inFlight;
        co_return list;
    }
    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override
    {
        ++inFlight;
        const PrintOutcome outcome = co_await inner().print(std::move(printer), std::move(documentName),
                                                            std::move(document), format, std::move(settings), call);
        --inFlight;
        co_return outcome;
    }
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall> call) override
    {
        ++inFlight;
        ++statusReads;
        if (_silent == Silent::Status)
            co_await _answer.future();
        const PrinterStatus status = co_await inner().printerStatus(std::move(printer), call);
        --inFlight;
        co_return status;
    }

    // Every call waiting gets its answer, late; later calls are answered at once.
    void answerAgain()
    {
        if (!_answer.future().isFinished())
            _answer.finish();
    }

    int inFlight = 0;
    int statusReads = 0;

private:
    Silent _silent;
    QPromise<void> _answer;
};

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Silent)

// The job manager with the real API client and print pipeline, printing to a private CUPS server whose queue or
// scheduler fails while the agent polls. A job must print exactly once, once the printer is back, and be reported only
// when CUPS holds it.
class TestPrinterFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void printerFault_data();
    void printerFault();
    void silentPrinterFacility_data();
    void silentPrinterFacility();

private:
    std::unique_ptr<CupsFixture> _cups;
    QString _queue;
    int _row = 0;
    std::unique_ptr<LocalService> _service;
    QNetworkAccessManager _network;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<PrintService> _print;
    std::unique_ptr<JobManager> _manager;
    SilentBackend *_silent = nullptr; // owned by _print, when a test puts one there
    NullNotifier _notifier;
    std::unique_ptr<ShopNotices> _notices;
};

void TestPrinterFaults::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
}

void TestPrinterFaults::init()
{
    // A queue of its own for each row, the only one on the server, so no row prints to another's printer.
    _queue = QStringLiteral("printer_%1").arg(++_row);
    QVERIFY2(_cups->addQueue(_queue, "Shop printer"), qPrintable(_cups->error()));
    QVERIFY2(_cups->setDefault(_queue), qPrintable(_cups->error()));

    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"a@b.c", "pw", kShop, "Shop", "key"});
    _api = std::make_unique<ApiService>(_network, "key", kShop, "Shop", _service->baseUrl());
    _api->setInactivityTimeout(std::chrono::seconds(2));
    // Short limits for a printer that stops answering, the backend's own under the bound on every printer call as in
    // the agent itself.
    _print = std::make_unique<PrintService>(std::make_unique<CupsPrinterBackend>(std::chrono::seconds(5)),
                                            std::chrono::seconds(15));
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(200));
}

void TestPrinterFaults::cleanup()
{
    if (_silent)
        _silent->answerAgain();
    if (_manager) {
        _manager->stop();
        // A poll in flight refers to the manager; let it end before the manager goes.
        QTRY_VERIFY_WITH_TIMEOUT(!_manager->isPolling(), 30000);
    }
    // Calls given up on still run; they hold the backend until they end.
    if (_silent)
        QTRY_VERIFY_WITH_TIMEOUT(_silent->inFlight == 0, 30000);
    _silent = nullptr;
    _notices.reset();
    _manager.reset();
    _print.reset();
    _api.reset();
    _service.reset();
    if (!_cups->resumeScheduler())
        QFAIL(qPrintable(_cups->error()));
    if (!_cups->schedulerRunning() && !_cups->restartScheduler())
        QFAIL(qPrintable(_cups->error()));
    _cups->deleteQueue(_queue);
}

void TestPrinterFaults::printerFault_data()
{
    QTest::addColumn<Fault>("fault");
    // Critical lines of the print pipeline while the printer is gone: the first names what failed at the printer,
    // every later one what failed at a later poll's try (while the print server cannot be asked, there is none).
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("later");

    // CUPS takes a job into a stopped queue and holds it until the queue starts again: the job is at the printer,
    // reported done, and must not be sent a second time.
    QTest::newRow("queue stopped") << Fault::StopQueue << QString() << QString();
    // Gone while the job was being laid out: the print request finds no such printer, later polls find no printer.
    QTest::newRow("queue deleted mid-job") << Fault::DeleteQueue << "Printer not found: printer_"
                                           << "No printers found";
    QTest::newRow("scheduler down mid-job") << Fault::StopScheduler << "Cannot connect to the print server localhost:"
                                            << "Cannot connect to the print server localhost:";
    // A print server that takes connections and never answers must not hold the poll for ever: each printer call
    // gives up, the job fails like any printing error, and the next poll tries again.
    QTest::newRow("scheduler silent mid-job") << Fault::Silence << "The print server localhost did not answer for 5 s"
                                              << "The print server localhost did not answer for 5 s";
}

void TestPrinterFaults::printerFault()
{
    QFETCH(Fault, fault);
    QFETCH(QString, first);
    QFETCH(QString, later);

    LogCapture capture;
    const auto printErrors = [&capture] { return capture.messages("zelmora.print", QtCriticalMsg); };
    // Four gray pages at 300 dpi keep the job in the pipeline long enough to pull the printer away under it.
    _service->queueJob(kShop, QueuedJob{1, "a.pdf", makePdf(4), 1, "bw", "1", {}});
    if (fault == Fault::StopQueue)
        QVERIFY2(_cups->stopQueue(_queue), qPrintable(_cups->error()));
    _manager->start();

    if (fault == Fault::StopQueue) {
        QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == QList<qint64>{1}, 60000);
        QTest::qWait(600); // a few more polls: the job must not be sent again
        QCOMPARE(_cups->activeJobTitles(_queue), QStringList{"Job_1"});
        QVERIFY(_cups->printedBytes(_queue).isEmpty());
        QVERIFY2(_cups->startQueue(_queue), qPrintable(_cups->error()));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!capture.messages("zelmora.print", QtInfoMsg).filter("Processing Job_1").isEmpty(),
                                 30000);
        if (fault == Fault::DeleteQueue)
            QVERIFY2(_cups->deleteQueue(_queue), qPrintable(_cups->error()));
        else if (fault == Fault::Silence)
            QVERIFY2(_cups->pauseScheduler(), qPrintable(_cups->error()));
        else
            QVERIFY2(_cups->stopScheduler(), qPrintable(_cups->error()));
        // The failed job stays with the service, which offers it again at every poll. The agent asks the print server
        // what the failed request left before it sends the job again; while the server cannot say, the job waits.
        const auto attempts = [&] {
            return printErrors().size() +
                   capture.messages("zelmora.jobs", QtWarningMsg).filter("Job 1 waits for the next poll").size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(attempts() >= 3, 60000);
        QVERIFY(_manager->isRunning());
        QVERIFY(_service->completedJobs().isEmpty());
        if (fault == Fault::DeleteQueue) {
            QVERIFY2(_cups->addQueue(_queue, "Shop printer"), qPrintable(_cups->error()));
            QVERIFY2(_cups->setDefault(_queue), qPrintable(_cups->error()));
        } else if (fault == Fault::Silence) {
            QCOMPARE(_manager->statusText(), "Connected");
            QVERIFY2(_cups->resumeScheduler(), qPrintable(_cups->error()));
        } else {
            QVERIFY2(_cups->restartScheduler(), qPrintable(_cups->error()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == QList<qint64>{1}, 60000);
    }

    _service->queueJob(kShop, QueuedJob{2, "b.jpg", makeJpeg(300, 200), 1, "color", "1", {}});
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs().contains(2), 60000);
    QTest::qWait(600);
    QVERIFY(_cups->waitForJobs(_queue));
    // What a request cut short by the fault left in the queue ends cancelled, never printed.
    QStringList stray;
    QCOMPARE(_cups->printedTitles(_queue, stray), (QStringList{"Job_1", "Job_2"}));
    QCOMPARE(stray, QStringList());
    QCOMPARE(_service->completedJobs(), (QList<qint64>{1, 2}));
    QCOMPARE(_manager->totalJobsToday(), 2);
    QVERIFY(_manager->isRunning());

    const QStringList errors = printErrors();
    const QStringList failedJobs = capture.messages("zelmora.jobs", QtCriticalMsg);
    QCOMPARE(failedJobs.size(), errors.size());
    for (const QString &line : failedJobs)
        QCOMPARE(line, "Failed to print job 1");
    for (qsizetype i = 0; i < errors.size(); ++i) {
        const QString expected = "Error during processed printing: " + (i == 0 ? first : later);
        QVERIFY2(errors.at(i).startsWith(expected), qPrintable(errors.at(i) + " -- expected: " + expected));
    }
    QVERIFY(capture.messages("zelmora.api", QtCriticalMsg).isEmpty());
}

void TestPrinterFaults::silentPrinterFacility_data()
{
    QTest::addColumn<Silent>("silent");
    // Every job lists the printers first: with the listing unanswered, each poll's job gives up on it at the bound and
    // fails, and the next poll tries again.
    QTest::newRow("listing never answers") << Silent::Listing;
    // The printer's state is read at start, after each job sent and once per check interval, one read at a time: a
    // read never given up on would be the last one.
    QTest::newRow("status read never answers") << Silent::Status;
}

// The bound on every printer call, here 2 s, holds for listing the printers and reading a printer's state as it does
// for printing: a call that never answers is given up on, and the agent polls and prints on.
void TestPrinterFaults::silentPrinterFacility()
{
    QFETCH(Silent, silent);
    const std::chrono::seconds bound(2);
    _manager.reset();
    auto backend = std::make_unique<SilentBackend>(silent);
    _silent = backend.get();
    _print = std::make_unique<PrintService>(std::move(backend), bound);
    _manager = std::make_unique<JobManager>(*_api, *_print, std::chrono::milliseconds(200));
    _notices = std::make_unique<ShopNotices>(*_manager, _notifier, std::chrono::milliseconds(500));

    LogCapture capture;
    const auto printErrors = [&capture] { return capture.messages("zelmora.print", QtCriticalMsg); };
    _service->queueJob(kShop, QueuedJob{1, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    QElapsedTimer sinceStart;
    sinceStart.start();
    _manager->start();

    if (silent == Silent::Listing) {
        QTRY_VERIFY_WITH_TIMEOUT(!printErrors().isEmpty(), 10000);
        QVERIFY2(sinceStart.elapsed() >= 2000, qPrintable(QString::number(sinceStart.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(printErrors().size() >= 3, 30000);
        for (const QString &line : printErrors())
            QCOMPARE(line, "Error during processed printing: Listing printers made no progress for 2 s");
        QVERIFY(_service->completedJobs().isEmpty());
        QVERIFY(_manager->isRunning());
        QCOMPARE(_manager->statusText(), "Connected");
        _silent->answerAgain();
    } else {
        // Job 1 prints while the first read hangs.
        QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == QList<qint64>{1}, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(_silent->statusReads >= 3, 30000);
        QVERIFY(printErrors().isEmpty());
    }

    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == QList<qint64>{1}, 60000);
    _service->queueJob(kShop, QueuedJob{2, "b.pdf", makePdf(1), 1, "bw", "1", {}});
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs() == (QList<qint64>{1, 2}), 60000);
    QVERIFY(_cups->waitForJobs(_queue));
    // What a request cut short by the fault left in the queue ends cancelled, never printed.
    QStringList stray;
    QCOMPARE(_cups->printedTitles(_queue, stray), (QStringList{"Job_1", "Job_2"}));
    QCOMPARE(stray, QStringList());
    // The service has the report before the agent has its answer and counts the job.
    QTRY_COMPARE(_manager->totalJobsToday(), 2);
    QVERIFY(_manager->isRunning());
}

QTEST_MAIN(TestPrinterFaults)
#include "test_printer_faults.moc"
