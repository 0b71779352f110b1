#include "local_service.h"
#include "platform/unix/cups_printer_backend.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/spool_watch.h"
#include "services/update_service.h"
#include "support/cups_fixture.h"
#include "support/faulty_vfs.h"
#include "support/forwarding_backend.h"
#include "support/log_capture.h"
#include "support/recording_url_opener.h"
#include "support/sample_documents.h"
#include "support/tls_fixture.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <tuple>

using namespace zelmora;
using local::LocalService;
using local::QueuedJob;

namespace {

// The CUPS backend, except that the print server freezes the moment the first print request is about to be made: it
// takes the connection and then answers nothing, until the test lets it go on.
class FreezeOnFirstPrint : public ForwardingBackend
{
public:
    FreezeOnFirstPrint(CupsFixture &cups, std::chrono::milliseconds inactivity)
        : ForwardingBackend(std::make_unique<CupsPrinterBackend>(inactivity)), _cups(cups)
    {}

    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override
    {
        if (std::exchange(_first, false))
            _cups.pauseScheduler();
        return ForwardingBackend::print(std::move(printer), std::move(documentName), std::move(document), format,
                                        std::move(settings), std::move(call));
    }

private:
    CupsFixture &_cups;
    bool _first = true;
};

// The CUPS backend, except that the answer to the first print is lost after the server took the job whole: the agent
// hears of a failure for a job that prints.
class LosesFirstAnswer : public ForwardingBackend
{
public:
    LosesFirstAnswer() : ForwardingBackend(std::make_unique<CupsPrinterBackend>()) {}

    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override
    {
        PrintOutcome outcome = co_await inner().print(std::move(printer), std::move(documentName), std::move(document),
                                                      format, std::move(settings), call);
        if (std::exchange(_first, false)) {
            outcome.accepted = false;
            outcome.error = QStringLiteral("The connection to the print server was lost");
        }
        co_return outcome;
    }

private:
    bool _first = true;
};

const QString kShop = QStringLiteral("shop-1");
const QString kJobs = QStringLiteral("zelmora.jobs");
} // namespace

class TestJobManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void printsEachJobOnceAndReportsIt();
    void startAndStopAnnounceOnce();
    void startAfterStopPollsAtOnce_data();
    void startAfterStopPollsAtOnce();
    void cookiesAreNeitherKeptNorSent();
    void jobsThatFail_data();
    void jobsThatFail();
    void hostileAnswers_data();
    void hostileAnswers();
    void reportFailureStillCounts();
    void stalledServerDoesNotStopPolling();
    void stopDuringAJobLetsItFinish();
    void unreachableServerKeepsPolling();
    void jobFileThroughTheSystemProxy();
    void frozenPrintServerPrintsTheJobOnceAfterTheThaw();
    void lostAnswerDoesNotPrintTheJobAgain();
    void theCounterRecordsEachJob();
    void aJobIdUnderTwoShopsPrintsForEach();
    void aJobSpooledLongAgoIsNotPrintedAgain();
    void eachJobIsPricedAtTheRatesItCameAt();
    void eachShopKeepsItsPricingAcrossRestarts();
    void aPricingWriteThatFailsIsWrittenAgain();

private:
    // Polls until `done` or the deadline; returns what `done` last said.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs = 30000);
    void makeManager(std::chrono::milliseconds interval);

    std::unique_ptr<CupsFixture> _cups;
    std::unique_ptr<LocalService> _service;
    QNetworkAccessManager _network;
    std::unique_ptr<ApiService> _api;
    std::unique_ptr<PrintService> _print;
    std::unique_ptr<JobStore> _store; // outlives the manager that writes to it
    std::unique_ptr<JobManager> _manager;
};

void TestJobManager::initTestCase()
{
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY(_cups->addQueue("shop", "Shop printer"));
}

void TestJobManager::init()
{
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"a@b.c", "pw", kShop, "Shop", "key"});
    _api = std::make_unique<ApiService>(_network, "key", kShop, "Shop", _service->baseUrl());
    _api->setInactivityTimeout(std::chrono::seconds(2));
    _print = std::make_unique<PrintService>(std::make_unique<CupsPrinterBackend>());
}

void TestJobManager::cleanup()
{
    if (_manager) {
        _manager->stop();
        // A poll in flight refers to the manager; let it end before the manager goes.
        QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    }
    _manager.reset();
    _store.reset();
}

bool TestJobManager::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    return done();
}

void TestJobManager::makeManager(std::chrono::milliseconds interval)
{
    _manager = std::make_unique<JobManager>(*_api, *_print, interval);
}

void TestJobManager::printsEachJobOnceAndReportsIt()
{
    // Ticks every 50 ms while a gray PDF takes far longer to print: the server offers the job on every poll until
    // it is reported, so any overlap would print it twice.
    makeManager(std::chrono::milliseconds(50));
    _service->queueJob(kShop, QueuedJob{42, "a.pdf", makePdf(2), 2, "bw", "1", {}});
    _service->queueJob(kShop, QueuedJob{43, "b.jpg", makeJpeg(300, 200), 1, "Color", "2", {}});
    QSignalSpy changes(_manager.get(), &JobManager::changed);
    LogCapture capture;

    _manager->start();
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 2; }));
    QTest::qWait(300); // time for a wrong second print to show
    QVERIFY(_cups->waitForJobs("shop"));

    QCOMPARE(_cups->jobTitles("shop"), (QStringList{"Job_42", "Job_42 - Copy 2", "Job_43"}));
    QCOMPARE(_service->completedJobs(), (QList<qint64>{42, 43}));
    for (const local::RecordedRequest &request : _service->requests())
        if (request.path() == "/api/job-complete.php")
            QVERIFY(request.body == R"({"job_id":42,"status":"done"})" ||
                    request.body == R"({"job_id":43,"status":"done"})");
    QCOMPARE(_manager->totalJobsToday(), 2);
    QVERIFY(_manager->lastJob());
    QCOMPARE(_manager->lastJob()->jobId(), 43);
    QCOMPARE(changes.count(), 3); // the start, then each processed job
    QCOMPARE(capture.messages(kJobs, QtInfoMsg).filter("job", Qt::CaseInsensitive),
             (QStringList{"New job found: 42", "Job 42 completed successfully", "New job found: 43",
                          "Job 43 completed successfully"}));
    const QStringList printLines = capture.messages("zelmora.print", QtInfoMsg).filter("Processing");
    QCOMPARE(printLines, (QStringList{"Processing Job_42 (Color: false, Layout: 1, A4 Enforcement: ON)",
                                      "Processing Job_43 (Color: true, Layout: 2, A4 Enforcement: ON)"}));
    QVERIFY(capture.messages(kJobs, QtCriticalMsg).isEmpty());
}

void TestJobManager::startAndStopAnnounceOnce()
{
    makeManager(std::chrono::milliseconds(100));
    QCOMPARE(_manager->statusText(), "Disconnected");
    QSignalSpy changes(_manager.get(), &JobManager::changed);

    _manager->start();
    _manager->start();
    QCOMPARE(changes.count(), 1);
    QCOMPARE(_manager->statusText(), "Connected");
    QVERIFY(waitUntil([this] { return _service->requests().size() >= 3; }, 5000));

    _manager->stop();
    QCOMPARE(_manager->statusText(), "Stopped");
    QVERIFY(!_manager->isRunning());
    QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    const qsizetype polls = _service->requests().size();
    QTest::qWait(350);
    QCOMPARE(_service->requests().size(), polls); // the timer is gone
    _manager->stop();
    QCOMPARE(changes.count(), 3); // a stop while stopped announces again

    _manager->start();
    QCOMPARE(_manager->statusText(), "Connected");

    _manager->updateLocalRates(3.5, 7.0);
    _manager->updateLocalUpi("shop@upi");
    _manager->updatePrintMode("Zerox");
    QCOMPARE(changes.count(), 7);
    QCOMPARE(_manager->bwRate(), 3.5);
    QCOMPARE(_manager->upiId(), "shop@upi");
}

void TestJobManager::startAfterStopPollsAtOnce_data()
{
    QTest::addColumn<bool>("jobPrinting"); // the poll from before the stop is still printing a job at the start
    QTest::newRow("idle") << false;
    QTest::newRow("a job still printing") << true;
}

void TestJobManager::startAfterStopPollsAtOnce()
{
    QFETCH(bool, jobPrinting);
    // No tick comes within the test, so every poll seen is one that a start made.
    makeManager(std::chrono::hours(1));
    if (jobPrinting)
        _service->queueJob(kShop, QueuedJob{9, "a.pdf", makePdf(4), 1, "bw", "1", {}});
    const auto requestsTo = [this](const QByteArray &path) {
        QList<qsizetype> at;
        const QList<local::RecordedRequest> requests = _service->requests();
        for (qsizetype i = 0; i < requests.size(); ++i)
            if (requests[i].path() == path)
                at << i;
        return at;
    };
    const auto polls = [&] { return requestsTo("/api/jobs.php").size(); };
    LogCapture capture;

    _manager->start();
    QVERIFY(waitUntil([&] { return polls() == 1; }));
    if (jobPrinting)
        QVERIFY(waitUntil([&] { return !capture.messages(kJobs, QtInfoMsg).filter("New job found: 9").isEmpty(); }));
    else
        QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    QCOMPARE(_manager->isPolling(), jobPrinting);

    _manager->stop();
    _manager->start();
    // The start's poll comes at once, or as soon as the poll in flight has ended; never at the next tick.
    QVERIFY(waitUntil([&] { return polls() == 2; }));
    if (jobPrinting) {
        // It asked only after the job was done: one job is never processed twice at the same time.
        const QList<qsizetype> reports = requestsTo("/api/job-complete.php");
        QCOMPARE(reports.size(), 1);
        QVERIFY(reports.first() < requestsTo("/api/jobs.php").last());
        QCOMPARE(_manager->totalJobsToday(), 1);
    }
    QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    QTest::qWait(200);
    QCOMPARE(polls(), 2);
    QCOMPARE(_manager->statusText(), "Connected");
}

void TestJobManager::cookiesAreNeitherKeptNorSent()
{
    // The service sets a session cookie at sign-in, as many web services do. Job files and the update check come
    // from the same host here, so a kept cookie would go out with each of them.
    const QList<QPair<QByteArray, QByteArray>> cookie{{"Set-Cookie", "session=s3cret; Path=/; HttpOnly"}};
    const QByteArray signedIn = R"({"status":"success","shop_id":"shop-1","shop_name":"Shop","api_key":"key"})";
    _service->script("/api/agent-login.php", local::ScriptedResponse{200, signedIn, "application/json", false, -1,
                                                                     local::CutOff::Close, cookie});
    const QString fileUrl = _service->queueJob(kShop, QueuedJob{12, "a.jpg", makeJpeg(100, 100), 1, "color", "1", {}});
    _service->setLatestVersion("1.0.0", "https://dl.example/z.exe");
    QVERIFY(isSuccess(QCoro::waitFor(_api->login("a@b.c", "pw"))));

    makeManager(std::chrono::hours(1));
    _manager->start();
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }));
    RecordingUrlOpener opener;
    QCoro::waitFor(UpdateService::checkForUpdates(_network, opener, _service->baseUrl()));

    QStringList sent;
    for (const local::RecordedRequest &request : _service->requests())
        sent << QString::fromLatin1(request.path());
    QCOMPARE(sent, (QStringList{"/api/agent-login.php", "/api/jobs.php", "/files/12/a.jpg", "/api/job-complete.php",
                                "/api/check-update.php"}));
    for (const local::RecordedRequest &request : _service->requests())
        QVERIFY2(request.header("Cookie").isEmpty(), request.path().constData());
    QVERIFY(_network.cookieJar()->cookiesForUrl(QUrl(fileUrl)).isEmpty());
}

void TestJobManager::jobsThatFail_data()
{
    QTest::addColumn<QString>("fileUrl"); // empty: the service's own URL for a good PDF
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("404 download") << "/files/none.pdf" << QByteArray()
                                  << QStringList{"Failed to download file for job 5"};
    QTest::newRow("local file refused") << "file:///etc/hostname" << QByteArray()
                                        << QStringList{
                                               "Download error: 'file:///etc/hostname' is not downloaded: Only https",
                                               "Failed to download file for job 5"};
    QTest::newRow("unprintable file") << "" << QByteArray("not a picture") << QStringList{"Failed to print job 5"};
}

void TestJobManager::jobsThatFail()
{
    QFETCH(QString, fileUrl);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, errors);
    if (fileUrl.startsWith('/'))
        fileUrl = _service->baseUrl() + fileUrl;

    makeManager(std::chrono::hours(1)); // only the poll at start
    _service->queueJob(kShop, QueuedJob{5, "x.bin", bytes, 1, "bw", "1", fileUrl});
    QSignalSpy changes(_manager.get(), &JobManager::changed);
    LogCapture capture;
    _manager->start();
    QVERIFY(waitUntil([&] { return changes.count() == 2; }));
    QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));

    const QStringList logged = capture.messages(kJobs, QtCriticalMsg);
    QCOMPARE(logged.size(), errors.size());
    for (qsizetype i = 0; i < errors.size(); ++i)
        QVERIFY2(logged[i].startsWith(errors[i]), qPrintable(logged[i]));
    QVERIFY(_service->completedJobs().isEmpty());
    QCOMPARE(_manager->totalJobsToday(), 0);
    QVERIFY(!_manager->lastJob());
}

void TestJobManager::hostileAnswers_data()
{
    QTest::addColumn<QByteArray>("firstAnswer"); // the first poll's answer; %BASE% is the service's base URL
    QTest::addColumn<QByteArray>("filePath");    // a path the stand-in answers as `fileAnswer` says
    QTest::addColumn<QString>("fileAnswer");     // "endless", "trickle" or empty
    QTest::addColumn<QStringList>("errors");     // error lines of the API client and the job manager, each a prefix
    QTest::addColumn<QList<int>>("failures");    // what the shop is told, by job

    const QByteArray job21 = R"({"job_id":21,"file_url":"%BASE%/stream/21.pdf","copies":1,"color":"bw","layout":"1"})";
    const QList<int> downloadFailed{int(JobFailure::DownloadFailed)};
    QTest::newRow("huge jobs answer") << QByteArray(R"({"status":"empty","pad":")") + QByteArray(2 << 20, 'x') + "\"}"
                                      << QByteArray() << QString()
                                      << QStringList{"Error fetching jobs: The answer is larger than 1 MB"}
                                      << QList<int>{};
    QByteArray manyKeys = "{";
    for (int i = 0; i < 40000; ++i)
        manyKeys += "\"k" + QByteArray::number(i) + "\":0,";
    manyKeys += R"("status":"empty"})";
    QTest::newRow("40000 keys") << manyKeys << QByteArray() << QString()
                                << QStringList{"[fetchNextJob] JSON parse error: The answer holds more than 1000 keys"}
                                << QList<int>{};
    QTest::newRow("endless download") << job21 << QByteArray("/stream/21.pdf") << "endless"
                                      << QStringList{"Download refused: the file is larger than 1 MB",
                                                     "Failed to download file for job 21"}
                                      << downloadFailed;
    QTest::newRow("trickling download") << job21 << QByteArray("/stream/21.pdf") << "trickle"
                                        << QStringList{"Download error: The whole answer did not arrive within 1.5 s",
                                                       "Failed to download file for job 21"}
                                        << downloadFailed;
    QTest::newRow("10^12 copies") << QByteArray(
                                         R"({"job_id":21,"file_url":"%BASE%/files/22/b.jpg","copies":1000000000000,)"
                                         R"("color":"bw","layout":"1"})")
                                  << QByteArray() << QString()
                                  << QStringList{"Not printing job 21: it asks for 1000000000000 copies, more than 100"}
                                  << QList<int>{int(JobFailure::TooManyCopies)};
    QTest::newRow("plain http file URL")
        << QByteArray(R"({"job_id":21,"file_url":"http://files.example/jobs/21.pdf?token=s3cret","copies":1,)"
                      R"("color":"bw","layout":"1"})")
        << QByteArray() << QString()
        << QStringList{"Download error: 'http://files.example/jobs/21.pdf' is not downloaded: Plain http is allowed "
                       "only to this computer",
                       "Failed to download file for job 21"}
        << downloadFailed;
}

// Each hostile answer ends its own poll or job the way the shop can live with, and the next job still prints.
void TestJobManager::hostileAnswers()
{
    QFETCH(QByteArray, firstAnswer);
    QFETCH(QByteArray, filePath);
    QFETCH(QString, fileAnswer);
    QFETCH(QStringList, errors);
    QFETCH(QList<int>, failures);

    firstAnswer.replace("%BASE%", _service->baseUrl().toUtf8());
    _service->script("/api/jobs.php", local::ScriptedResponse{200, firstAnswer});
    if (fileAnswer == "endless")
        _service->setOverride(
            filePath,
            local::ScriptedResponse{
                200, {}, "application/pdf", false, -1, local::CutOff::Close, {}, false, QByteArray(64 * 1024, '%'), 0});
    else if (fileAnswer == "trickle")
        _service->setOverride(
            filePath,
            local::ScriptedResponse{200, {}, "application/pdf", false, -1, local::CutOff::Close, {}, false, "%", 200});
    _service->queueJob(kShop, QueuedJob{22, "b.jpg", makeJpeg(60, 40), 1, "color", "1", {}});
    makeManager(std::chrono::milliseconds(300));
    _manager->setDownloadLimits(1 << 20, std::chrono::milliseconds(1500));
    QList<int> told;
    connect(_manager.get(), &JobManager::jobFailed, this,
            [&told](qint64, JobFailure failure) { told << int(failure); });
    LogCapture capture;

    _manager->start();
    // Counted once its report has gone out and come back.
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }));
    QCOMPARE(_service->completedJobs(), QList<qint64>{22});
    QVERIFY(_manager->isRunning());
    QCOMPARE(_manager->totalJobsToday(), 1);
    QStringList logged = capture.messages("zelmora.api", QtCriticalMsg) + capture.messages(kJobs, QtCriticalMsg);
    QCOMPARE(logged.size(), errors.size());
    for (qsizetype i = 0; i < errors.size(); ++i)
        QVERIFY2(logged[i].startsWith(errors[i]), qPrintable(logged[i]));
    QCOMPARE(told, failures);
    QCOMPARE(_cups->jobTitles("shop").filter("Job_21"), QStringList());
    // Nothing the service names as a secret reaches the log.
    for (const LogLine &line : capture.lines())
        QVERIFY2(!line.message.contains("s3cret"), qPrintable(line.message));
}

void TestJobManager::reportFailureStillCounts()
{
    makeManager(std::chrono::hours(1));
    _service->queueJob(kShop, QueuedJob{6, "a.jpg", makeJpeg(100, 100), 1, "color", "1", {}});
    _service->setOverride("/api/job-complete.php", local::ScriptedResponse{500, "{}", "application/json", false});
    LogCapture capture;
    _manager->start();
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }));
    QVERIFY(_manager->lastJob() && _manager->lastJob()->jobId() == 6);
    QCOMPARE(capture.messages("zelmora.api", QtCriticalMsg), QStringList{"Failed to complete job: 500"});
    QVERIFY(capture.messages(kJobs, QtCriticalMsg).isEmpty());
}

void TestJobManager::stalledServerDoesNotStopPolling()
{
    _api->setInactivityTimeout(std::chrono::milliseconds(300));
    makeManager(std::chrono::milliseconds(100));
    _service->script("/api/jobs.php", local::ScriptedResponse{200, {}, "application/json", true});
    _service->queueJob(kShop, QueuedJob{11, "a.jpg", makeJpeg(100, 100), 1, "color", "1", {}});
    LogCapture capture;
    _manager->start();
    // The silent answer ends the first poll by time-out; a later poll finds the job.
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }, 10000));
    const QStringList errors = capture.messages("zelmora.api", QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("Error fetching jobs: ") && errors.first().contains("timed out"),
             qPrintable(errors.first()));
    QCOMPARE(_service->completedJobs(), QList<qint64>{11});
}

void TestJobManager::stopDuringAJobLetsItFinish()
{
    makeManager(std::chrono::hours(1));
    _service->queueJob(kShop, QueuedJob{8, "a.pdf", makePdf(3), 1, "bw", "2", {}});
    LogCapture capture;
    _manager->start();
    QVERIFY(waitUntil([&] { return !capture.messages(kJobs, QtInfoMsg).filter("New job found: 8").isEmpty(); }));
    _manager->stop();

    QVERIFY(waitUntil([this] { return !_manager->isPolling(); }));
    QCOMPARE(_service->completedJobs(), QList<qint64>{8});
    QCOMPARE(_manager->totalJobsToday(), 1);
    QVERIFY(!_manager->isRunning());
    QCOMPARE(_manager->statusText(), "Stopped");
}

void TestJobManager::unreachableServerKeepsPolling()
{
    const QString url = _service->baseUrl();
    _service.reset(); // nothing listens there any more
    _api = std::make_unique<ApiService>(_network, "key", kShop, "Shop", url);
    makeManager(std::chrono::milliseconds(100));
    LogCapture capture;
    _manager->start();
    QVERIFY(waitUntil([&] { return capture.messages("zelmora.api", QtCriticalMsg).size() >= 3; }, 5000));
    QVERIFY(_manager->isRunning());
    QCOMPARE(_manager->statusText(), "Connected");
    for (const QString &line : capture.messages("zelmora.api", QtCriticalMsg))
        QVERIFY2(line.startsWith("Error fetching jobs: "), qPrintable(line));
}

// Shops behind a proxy: Qt takes the system's proxy settings (here https_proxy), so a job file on a host that only
// the proxy can reach is still downloaded, through a tunnel the proxy opens to it.
void TestJobManager::jobFileThroughTheSystemProxy()
{
    const QString host = QStringLiteral("files.shop-proxy.test");
    TlsFixture tls(host);
    QVERIFY2(tls.isValid(), qPrintable(tls.error()));
    tls.trustForProcess();
    LocalService files;
    files.enableTls(tls.certificate(), tls.key());
    QVERIFY(files.listen());
    files.queueJob("elsewhere", QueuedJob{5, "5.jpg", makeJpeg(120, 80), 1, "bw", "1", {}});

    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    QList<QByteArray> requestLines;
    connect(&proxy, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *client = proxy.nextPendingConnection();
        auto *upstream = new QTcpSocket(client);
        auto head = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::readyRead, client, [&, client, upstream, head] {
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
                return;
            }
            *head += client->readAll();
            if (!head->contains("\r\n\r\n"))
                return;
            const QByteArray line = head->left(head->indexOf("\r\n"));
            requestLines << line;
            if (line != "CONNECT " + host.toLatin1() + ":443 HTTP/1.1") {
                client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            upstream->connectToHost(QHostAddress::LocalHost, files.port());
            upstream->waitForConnected(5000);
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        });
    });
    // The service itself stays direct, as a shop's proxy exceptions would have it.
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    qputenv("https_proxy", proxyUrl);
    qputenv("no_proxy", "127.0.0.1,localhost");
    const auto restore = qScopeGuard([] {
        qunsetenv("https_proxy");
        qunsetenv("no_proxy");
    });

    _service->queueJob(kShop, QueuedJob{5, "5.jpg", {}, 1, "bw", "1", "https://" + host + "/files/5/5.jpg"});
    makeManager(std::chrono::hours(1));
    LogCapture capture;
    _manager->start();
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }, 15000));
    QCOMPARE(requestLines, QList<QByteArray>{"CONNECT " + host.toLatin1() + ":443 HTTP/1.1"});
    QCOMPARE(files.requests().size(), 1);
    QCOMPARE(files.requests().first().target, QByteArray("/files/5/5.jpg"));
    QCOMPARE(_service->completedJobs(), QList<qint64>{5});
    QVERIFY(capture.messages(kJobs, QtCriticalMsg).isEmpty());
}

// A print server that freezes in the middle of a job and thaws minutes later must not print the job twice: the
// request given up on is looked up (and what it left cancelled) before the job goes out again, and the agent waits
// while the server cannot be asked.
void TestJobManager::frozenPrintServerPrintsTheJobOnceAfterTheThaw()
{
    QVERIFY(_cups->addQueue("frozen", "Frozen printer"));
    QVERIFY(_cups->setDefault("frozen"));
    _print = std::make_unique<PrintService>(std::make_unique<FreezeOnFirstPrint>(*_cups, std::chrono::seconds(2)),
                                            std::chrono::seconds(3));
    makeManager(std::chrono::milliseconds(200));
    _service->queueJob(kShop, QueuedJob{77, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    LogCapture capture;
    _manager->start();

    QVERIFY(
        waitUntil([&] { return !capture.messages(kJobs, QtCriticalMsg).filter("Failed to print job 77").isEmpty(); }));
    // Asked again while frozen, the server cannot say what it holds: nothing is sent.
    QVERIFY(waitUntil(
        [&] { return !capture.messages(kJobs, QtWarningMsg).filter("Job 77 waits for the next poll").isEmpty(); }));
    QVERIFY(_cups->resumeScheduler());

    QVERIFY(waitUntil([this] { return _service->completedJobs() == QList<qint64>{77}; }));
    QVERIFY2(_cups->waitForJobs("frozen"), qPrintable(_cups->error()));
    QTest::qWait(1000); // time for a wrong second print to show
    // Whatever the frozen request left behind ends cancelled, never printed.
    QStringList stray;
    QCOMPARE(_cups->printedTitles("frozen", stray), QStringList{"Job_77"});
    QCOMPARE(stray, QStringList());
    QCOMPARE(_manager->totalJobsToday(), 1);
    QVERIFY(_cups->deleteQueue("frozen"));
    QVERIFY(_cups->setDefault("shop"));
}

// A request that failed is cancelled before the job is tried again; when the spooler had printed it already, the
// cancel changes nothing, and the job must not be sent a second time.
void TestJobManager::lostAnswerDoesNotPrintTheJobAgain()
{
    QVERIFY(_cups->addQueue("lost", "Lost answers"));
    QVERIFY(_cups->setDefault("lost"));
    _print = std::make_unique<PrintService>(std::make_unique<LosesFirstAnswer>());
    makeManager(std::chrono::milliseconds(200));
    _service->queueJob(kShop, QueuedJob{78, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    LogCapture capture;
    _manager->start();

    QVERIFY(waitUntil([this] { return _service->completedJobs() == QList<qint64>{78}; }));
    QVERIFY(!capture.messages(kJobs, QtCriticalMsg).filter("Failed to print job 78").isEmpty());
    QVERIFY2(_cups->waitForJobs("lost"), qPrintable(_cups->error()));
    QTest::qWait(1000); // time for a wrong second print to show
    QStringList stray;
    QCOMPARE(_cups->printedTitles("lost", stray), QStringList{"Job_78"});
    QCOMPARE(stray, QStringList());
    QCOMPARE(_manager->totalJobsToday(), 1);
    QVERIFY(_cups->deleteQueue("lost"));
    QVERIFY(_cups->setDefault("shop"));
}

// What the shop's counter keeps of a job: what came, how it went out, what became of each copy, and its price at the
// rates of the moment it came; a job that fails says why.
void TestJobManager::theCounterRecordsEachJob()
{
    makeManager(std::chrono::milliseconds(100));
    _manager->spoolWatch().setTiming(std::chrono::milliseconds(50), std::chrono::minutes(10));
    _manager->updateLocalRates(3.5, 7.0);
    _service->queueJob(kShop, QueuedJob{42, "a.pdf", makePdf(3), 2, "bw", "2", {}});
    _service->queueJob(kShop, QueuedJob{43, "b.jpg", makeJpeg(300, 200), 1, "Color", "1", {}});
    _service->queueJob(kShop, QueuedJob{44, "c.pdf", QByteArray("not a document at all"), 1, "bw", "1", {}});
    QSignalSpy failed(_manager.get(), &JobManager::jobFailed);
    _manager->start();
    QVERIFY(waitUntil([&] { return _manager->totalJobsToday() == 2 && !failed.isEmpty(); }));
    QVERIFY(_cups->waitForJobs("shop"));
    JobStore &store = _manager->jobStore();
    const auto jobs = [&] {
        QHash<qint64, JobRecord> byId;
        for (const JobRecord &record : QCoro::waitFor(store.jobsOn(kShop, QDate::currentDate())))
            byId.insert(record.jobId, record);
        return byId;
    };
    QVERIFY(waitUntil([&] {
        const QHash<qint64, JobRecord> now = jobs();
        return now.value(42).outcome == JobRecord::Outcome::Printed &&
               now.value(43).outcome == JobRecord::Outcome::Printed;
    }));
    const QHash<qint64, JobRecord> records = jobs();
    QCOMPARE(records.size(), 3);

    const JobRecord pdf = records.value(42);
    QCOMPARE(pdf.shopId, kShop);
    QVERIFY(qAbs(pdf.received.secsTo(QDateTime::currentDateTimeUtc())) < 120);
    QCOMPARE(pdf.fileKind, QStringLiteral("PDF"));
    QCOMPARE(pdf.filePages, 3);
    QCOMPARE(pdf.sheetsPerCopy, 2); // three pages two-up
    QCOMPARE(pdf.copies, 2);
    QCOMPARE(pdf.color, QStringLiteral("bw"));
    QCOMPARE(pdf.layout, QStringLiteral("2"));
    QCOMPARE(pdf.printer, QStringLiteral("Shop printer"));
    QVERIFY(pdf.fileUrl.endsWith("a.pdf"));
    QCOMPARE(pdf.copyFates.size(), 2);
    for (qsizetype i = 0; i < pdf.copyFates.size(); ++i) {
        QCOMPARE(pdf.copyFates[i].copy, i + 1);
        QVERIFY(pdf.copyFates[i].spoolerJobId > 0);
        QCOMPARE(pdf.copyFates[i].fate, QStringLiteral("printed"));
    }
    QCOMPARE(pdf.pricePaise, 2 * 2 * 350); // sheets × copies × ₹3.50

    const JobRecord photo = records.value(43);
    QCOMPARE(photo.fileKind, QStringLiteral("JPEG"));
    QCOMPARE(photo.filePages, 1);
    QCOMPARE(photo.sheetsPerCopy, 1);
    QCOMPARE(photo.pricePaise, 700); // colour rate

    const JobRecord broken = records.value(44);
    QCOMPARE(broken.outcome, JobRecord::Outcome::Failed);
    QCOMPARE(broken.reason, jobFailureReason(JobFailure::NotPrintable));
    QCOMPARE(broken.pricePaise, 0);
    QVERIFY(broken.copyFates.isEmpty());
}

// A job id seen before under another shop signed in on this PC is this shop's own job, and prints.
void TestJobManager::aJobIdUnderTwoShopsPrintsForEach()
{
    makeManager(std::chrono::milliseconds(100));
    JobStore::Entry earlier;
    earlier.shopId = QStringLiteral("shop-before");
    earlier.jobId = 7;
    earlier.state = JobStore::State::Reported;
    earlier.printerId = earlier.printerName = QStringLiteral("shop");
    earlier.started = QDateTime::currentDateTimeUtc().addSecs(-3600);
    earlier.reported = earlier.started.addSecs(10);
    earlier.copyStates.insert(1, CopyState{1, CopyStage::Printed, 0, false});
    QVERIFY(QCoro::waitFor(_manager->jobStore().commit(JobStore::Step::of(earlier))).ok());
    const qsizetype before = _cups->jobTitles("shop").count("Job_7");
    _service->queueJob(kShop, QueuedJob{7, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _manager->start();
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }));
    QVERIFY(_cups->waitForJobs("shop"));
    QCOMPARE(_cups->jobTitles("shop").count("Job_7"), before + 1);
    QCOMPARE(_manager->jobStore().find(kShop, 7)->state, JobStore::State::Reported);
    QCOMPARE(_manager->jobStore().find("shop-before", 7)->copyStates, earlier.copyStates);
}

// The spooler took the job eight days ago and the service never took the report: however long it keeps offering the
// job, the job is reported again, never printed again.
void TestJobManager::aJobSpooledLongAgoIsNotPrintedAgain()
{
    QTemporaryDir data;
    const QString path = data.filePath("job-store.sqlite3");
    const QDateTime then = QDateTime::currentDateTimeUtc().addDays(-8);
    {
        JobStore earlier(path);
        QVERIFY(QCoro::waitFor(earlier.open(kShop, then)).failure.ok());
        JobStore::Entry entry;
        entry.shopId = kShop;
        entry.jobId = 8;
        entry.state = JobStore::State::Spooled;
        entry.printerId = entry.printerName = QStringLiteral("shop");
        entry.started = then;
        entry.copyStates.insert(1, CopyState{1, CopyStage::Taken, 0, false});
        QVERIFY(QCoro::waitFor(earlier.commit(JobStore::Step::of(entry), then)).ok());
    }
    _store = std::make_unique<JobStore>(path);
    QVERIFY(QCoro::waitFor(_store->open(kShop)).failure.ok());
    makeManager(std::chrono::milliseconds(100));
    _manager->setJobStore(*_store);
    const QStringList before = _cups->jobTitles("shop");
    _service->queueJob(kShop, QueuedJob{8, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _manager->start();
    QVERIFY(waitUntil([this] {
        const std::optional<JobStore::Entry> entry = _store->find(kShop, 8);
        return entry && entry->state == JobStore::State::Reported;
    }));
    QVERIFY(_service->completedJobs().contains(8));
    QTest::qWait(300); // time for a wrong print to show
    QCOMPARE(_cups->jobTitles("shop"), before);
    QCOMPARE(_store->find(kShop, 8)->state, JobStore::State::Reported);
}

// The rates change at noon while the morning's job waits in a stopped queue: it prints after the change and is still
// priced at the morning's rates; the afternoon's job at the new ones.
void TestJobManager::eachJobIsPricedAtTheRatesItCameAt()
{
    makeManager(std::chrono::milliseconds(100));
    _manager->spoolWatch().setTiming(std::chrono::milliseconds(50), std::chrono::minutes(10));
    _manager->updateLocalRates(3.0, 10.0);
    QVERIFY2(_cups->stopQueue("shop"), qPrintable(_cups->error()));
    JobStore &store = _manager->jobStore();
    const auto outcome = [&](qint64 jobId) {
        const std::optional<JobRecord> record = QCoro::waitFor(store.job(kShop, jobId));
        return record ? record->outcome : JobRecord::Outcome::Printing;
    };
    _service->queueJob(kShop, QueuedJob{61, "a.pdf", makePdf(1), 2, "bw", "1", {}});
    _manager->start();
    QVERIFY(waitUntil([&] { return outcome(61) == JobRecord::Outcome::Queued; }));

    _manager->updateLocalRates(4.0, 12.0); // noon
    _service->queueJob(kShop, QueuedJob{62, "b.jpg", makeJpeg(300, 200), 1, "color", "1", {}});
    QVERIFY(waitUntil([&] { return outcome(62) == JobRecord::Outcome::Queued; }));
    _manager->updateLocalRates(9.0, 20.0); // later still: neither job is priced at these
    QVERIFY2(_cups->startQueue("shop"), qPrintable(_cups->error()));
    QVERIFY(waitUntil(
        [&] { return outcome(61) == JobRecord::Outcome::Printed && outcome(62) == JobRecord::Outcome::Printed; }));
    const JobRecord morning = *QCoro::waitFor(store.job(kShop, 61));
    QCOMPARE(morning.bwRate, std::optional<double>(3.0));
    QCOMPARE(morning.pricePaise, 1 * 2 * 300);
    const JobRecord afternoon = *QCoro::waitFor(store.job(kShop, 62));
    QCOMPARE(afternoon.colorRate, std::optional<double>(12.0));
    QCOMPARE(afternoon.pricePaise, 1 * 1 * 1200);
}

// Rates and UPI id pushed by a shop are its own after a restart and after another shop signed in on the same PC in
// between; a shop that never pushed starts at 2.00, 5.00 and no UPI id; a read for a shop answered after a push
// never undoes the push.
void TestJobManager::eachShopKeepsItsPricingAcrossRestarts()
{
    QTemporaryDir data;
    const QString path = data.filePath("job-store.sqlite3");
    const auto restart = [&] {
        _manager.reset();
        _store = std::make_unique<JobStore>(path);
        QVERIFY(QCoro::waitFor(_store->open(_api->shopId().value_or(QString()))).failure.ok());
        makeManager(std::chrono::milliseconds(100));
        _manager->setJobStore(*_store);
    };
    const auto pricing = [&] { return std::make_tuple(_manager->bwRate(), _manager->colorRate(), _manager->upiId()); };
    using Pricing = std::tuple<double, double, QString>;
    restart();
    _manager->updateLocalRates(3.0, 10.0);
    _manager->updateLocalUpi("first@upi");
    QCoro::waitFor(_store->committed());

    restart();
    QCOMPARE(pricing(), Pricing(2.0, 5.0, QString()));
    QSignalSpy changes(_manager.get(), &JobManager::changed);
    QCoro::waitFor(_manager->loadShopPricing());
    QCOMPARE(pricing(), Pricing(3.0, 10.0, "first@upi"));
    QCOMPARE(changes.count(), 1);
    QCoro::waitFor(_manager->loadShopPricing()); // in memory already: nothing read, nothing announced
    QCOMPARE(changes.count(), 1);

    // Another shop signs in on this PC: it has pushed nothing, then pushes its own.
    _api->setShopId("shop-2");
    QCoro::waitFor(_manager->loadShopPricing());
    QCOMPARE(pricing(), Pricing(2.0, 5.0, QString()));
    _manager->updateLocalRates(1.5, 6.0);
    _manager->updateLocalUpi("second@upi");

    // The first signs in again, and a push lands while its read is still on the worker: the push wins.
    _api->setShopId(kShop);
    QCoro::Task<void> reading = _manager->loadShopPricing();
    _manager->updateLocalRates(3.5, 11.0);
    QCoro::waitFor(std::move(reading));
    QCOMPARE(_manager->bwRate(), 3.5);
    QCoro::waitFor(_store->committed());

    restart();
    QCoro::waitFor(_manager->loadShopPricing());
    QCOMPARE(pricing(), Pricing(3.5, 11.0, "first@upi"));
    _api->setShopId("shop-2");
    QCoro::waitFor(_manager->loadShopPricing());
    QCOMPARE(pricing(), Pricing(1.5, 6.0, "second@upi"));
    _api->setShopId(kShop);
}

// A rates write the disk refuses does not stop printing; it is written again at the next poll.
void TestJobManager::aPricingWriteThatFailsIsWrittenAgain()
{
    QTemporaryDir data;
    const QString path = data.filePath("job-store.sqlite3");
    _store = std::make_unique<JobStore>(path);
    _store->setVfs(test::FaultyVfs::name());
    QVERIFY(QCoro::waitFor(_store->open(kShop)).failure.ok());
    makeManager(std::chrono::milliseconds(100));
    _manager->setJobStore(*_store);
    LogCapture capture;
    test::FaultyVfs::fail(test::FaultyVfs::Call::Write, SQLITE_FULL, 1);
    _manager->updateLocalRates(4.0, 9.0);
    QCoro::waitFor(_store->committed());
    test::FaultyVfs::clear();
    QVERIFY(!capture.messages(kJobs, QtCriticalMsg).filter("Could not keep the rates of shop shop-1").isEmpty());
    QCOMPARE(_manager->recordingProblem(), QString());
    QCOMPARE(QCoro::waitFor(_store->pricing(kShop))->ratesSince, QDateTime());

    _service->queueJob(kShop, QueuedJob{71, "a.pdf", makePdf(1), 1, "bw", "1", {}});
    _manager->start();
    QVERIFY(waitUntil([this] { return _manager->totalJobsToday() == 1; }));
    QVERIFY(waitUntil([this] { return QCoro::waitFor(_store->pricing(kShop))->ratesSince.isValid(); }));
    QCOMPARE(QCoro::waitFor(_store->pricing(kShop))->colorRate, 9.0);
    QCOMPARE(QCoro::waitFor(_store->job(kShop, 71))->bwRate, std::optional<double>(4.0));
}

QTEST_MAIN(TestJobManager)
#include "test_job_manager.moc"
