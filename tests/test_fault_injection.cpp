#include "build_config.h"
#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "startup.h"
#include "support/cups_fixture.h"
#include "support/log_capture.h"
#include "support/recording_url_opener.h"
#include "support/sample_documents.h"

#include <QMainWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zelmora;
using local::CutOff;
using local::LocalService;
using local::QueuedJob;
using local::ScriptedResponse;

Q_DECLARE_METATYPE(zelmora::local::ScriptedResponse)

namespace {

const QString kShop = QStringLiteral("shop-7");
const QString kQueue = QStringLiteral("shop");
const QByteArray kJobsPath = "/api/jobs.php";
const QByteArray kReportPath = "/api/job-complete.php";
// Job files come from a storage host of their own, as a real service's do, so a download can fail on its own.
const QString kFileName = QStringLiteral("photo.jpg");
const QByteArray kFilePath = "/files/1/photo.jpg";

// Where a row's fault strikes.
enum class Target
{
    Api,     // the service's API, at `path`
    Files,   // the storage host, at `path`
    ApiDown, // the service stops listening, then comes back on the same port
    FilesDown,
};

ScriptedResponse answer(int status, QByteArray body, QByteArray contentType = "application/json")
{
    return ScriptedResponse{status, std::move(body), std::move(contentType), false};
}

ScriptedResponse cutShort(QByteArray body, qsizetype sent, CutOff cutOff)
{
    ScriptedResponse response = answer(200, std::move(body));
    response.sentBodyBytes = sent;
    response.cutOff = cutOff;
    return response;
}

// About 20 MB of text that starts like a job and never becomes valid JSON.
QByteArray oversizedJson()
{
    const QByteArray piece = R"({"status":"success","job_id":1,"file_url":"http:\/\/x\/","copies":1,)";
    return piece.repeated(20 * 1024 * 1024 / piece.size());
}

const QByteArray kHtmlPage = "<!DOCTYPE html><html><head><title>503 Service Unavailable</title></head>"
                             "<body><h1>Service Unavailable</h1><p>Try again later.</p></body></html>";

} // namespace

Q_DECLARE_METATYPE(Target)

// The whole agent, started as a login item, facing a service, a storage host and a print server that misbehave: every
// fault must end in a logged failure, never a crash, a stopped agent, a report of a job that did not print, or a
// second print of a job that was reported.
class TestFaultInjection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void agentSurvivesFault_data();
    void agentSurvivesFault();

private:
    std::unique_ptr<CupsFixture> _cups;
    QTemporaryDir _home;
    std::unique_ptr<QTemporaryDir> _data;
    std::unique_ptr<KeychainSecretStore> _keyring;
    std::unique_ptr<Preferences> _preferences;
    XdgAutostartLoginItem _loginItem;
    RecordingUrlOpener _browser;

    std::unique_ptr<LocalService> _service;
    std::unique_ptr<LocalService> _files;
    std::unique_ptr<Agent> _agent;
    qsizetype _titlesBefore = 0;
};

void TestFaultInjection::initTestCase()
{
    // As start-up sets it; the update check compares against it.
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion));
    _cups = std::make_unique<CupsFixture>();
    QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    QVERIFY2(_cups->addQueue(kQueue, "Shop printer"), qPrintable(_cups->error()));

    QVERIFY(_home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _home.path());
    qputenv("XDG_CONFIG_HOME", _home.filePath("config").toUtf8());
    _keyring = std::make_unique<KeychainSecretStore>(
        QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid()));
    _preferences = std::make_unique<Preferences>();
    QCOMPARE(QCoro::waitFor(SignInStore(*_preferences, *_keyring).save(kShop, "Fault Prints", "key-7")), QString());
}

void TestFaultInjection::cleanupTestCase()
{
    if (_keyring)
        QCOMPARE(QCoro::waitFor(_keyring->remove("api_key")), QString());
}

void TestFaultInjection::init()
{
    _service = std::make_unique<LocalService>();
    QVERIFY(_service->listen());
    _service->addShop({"owner@fault.test", "pw", kShop, "Fault Prints", "key-7"});
    _files = std::make_unique<LocalService>();
    QVERIFY(_files->listen());
    _titlesBefore = _cups->jobTitles(kQueue).size();
    // Each row its own data folder: the job journal there remembers the job ids the next row uses again.
    _data = std::make_unique<QTemporaryDir>();
    QVERIFY(_data->isValid());
    qputenv("XDG_DATA_HOME", _data->path().toUtf8());

    _agent = std::make_unique<Agent>(*_preferences, *_keyring, _loginItem, _browser, _service->baseUrl(),
                                     std::chrono::milliseconds(200));
    QCoro::waitFor(_agent->start({"--autostart"}));
    QVERIFY(_agent->started());
    QVERIFY(_agent->jobManager()->isRunning());
    QVERIFY(!_agent->window()->isVisible());
    // A stall must end in a second, not in the real 30; the first poll went out before this, so let it end first.
    _agent->apiService()->setInactivityTimeout(std::chrono::seconds(1));
    QTRY_VERIFY(!_service->requests().isEmpty() && !_agent->jobManager()->isPolling());
}

void TestFaultInjection::cleanup()
{
    if (_agent && _agent->jobManager()) {
        _agent->jobManager()->stop();
        // A poll in flight refers to the services; let it and the update check end before they go.
        QTRY_VERIFY_WITH_TIMEOUT(!_agent->jobManager()->isPolling() && _agent->updateCheckDone(), 30000);
    }
    _agent.reset();
    _files.reset();
    _service.reset();
    _data.reset();
}

void TestFaultInjection::agentSurvivesFault_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<ScriptedResponse>("fault"); // answered once, in place of the real answer
    // Critical lines the fault must cause, in order, each a prefix; a stopped listener repeats them once a poll.
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("printed");

    const QStringList once{"Job_1", "Job_2"};
    const QString fetch = QStringLiteral("Error fetching jobs: ");
    const QString parse = QStringLiteral("[fetchNextJob] JSON parse error: ");
    const QString download = QStringLiteral("Download error: ");
    const QString notDownloaded = QStringLiteral("Failed to download file for job 1");
    const QString notPrinted = QStringLiteral("Failed to print job 1");
    const QString printError = QStringLiteral("Error during processed printing: ");
    const QString timedOut = QStringLiteral("No data sent or received for 1 s; the request timed out");
    // Qt's text for a connection that ended before the answer did, by a reset or an orderly close alike.
    const QString closed = QStringLiteral("Connection closed");
    const QByteArray job = R"({"status":"success","job_id":1,"file_url":"http:\/\/127.0.0.1:1\/x.jpg","copies":1})";
    const QByteArray pdf = makePdf(2);

    // The jobs endpoint: no job comes of the poll, and the next poll finds the job.
    QTest::newRow("jobs 500") << Target::Api << kJobsPath << answer(500, "{}")
                              << QStringList{"Failed to fetch jobs: 500"} << once;
    QTest::newRow("jobs 404") << Target::Api << kJobsPath << answer(404, kHtmlPage, "text/html")
                              << QStringList{"Failed to fetch jobs: 404"} << once;
    QTest::newRow("jobs refused") << Target::ApiDown << QByteArray() << ScriptedResponse()
                                  << QStringList{fetch + "Connection refused"} << once;
    QTest::newRow("jobs reset mid-body") << Target::Api << kJobsPath << cutShort(job, 20, CutOff::Reset)
                                         << QStringList{fetch + closed} << once;
    QTest::newRow("jobs truncated") << Target::Api << kJobsPath << cutShort(job, 20, CutOff::Close)
                                    << QStringList{fetch + closed} << once;
    QTest::newRow("jobs stalled") << Target::Api << kJobsPath << ScriptedResponse{.stall = true}
                                  << QStringList{fetch + timedOut} << once;
    // Refused as it arrives, before any of it is parsed.
    QTest::newRow("jobs oversized") << Target::Api << kJobsPath << answer(200, oversizedJson())
                                    << QStringList{fetch + "The answer is larger than"} << once;
    QTest::newRow("jobs garbage JSON") << Target::Api << kJobsPath << answer(200, R"({"status":"success","job_id":)")
                                       << QStringList{parse} << once;
    QTest::newRow("jobs HTML page, 200") << Target::Api << kJobsPath << answer(200, kHtmlPage, "text/html")
                                         << QStringList{parse} << once;

    // The download: the job is not printed or reported, so the service offers it again and it prints then.
    QTest::newRow("file 500") << Target::Files << kFilePath << answer(500, kHtmlPage, "text/html")
                              << QStringList{notDownloaded} << once;
    QTest::newRow("file 404") << Target::Files << kFilePath << answer(404, "{}") << QStringList{notDownloaded} << once;
    // Statuses Qt reports as errors of other kinds are answers all the same: no download error of their own.
    QTest::newRow("file 400") << Target::Files << kFilePath << answer(400, kHtmlPage, "text/html")
                              << QStringList{notDownloaded} << once;
    QTest::newRow("file 407") << Target::Files << kFilePath << answer(407, kHtmlPage, "text/html")
                              << QStringList{notDownloaded} << once;
    QTest::newRow("file host refused") << Target::FilesDown << QByteArray() << ScriptedResponse()
                                       << QStringList{download + "Connection refused", notDownloaded} << once;
    QTest::newRow("file reset mid-body") << Target::Files << kFilePath << cutShort(pdf, pdf.size() / 2, CutOff::Reset)
                                         << QStringList{download + closed, notDownloaded} << once;
    QTest::newRow("file truncated") << Target::Files << kFilePath << cutShort(pdf, pdf.size() / 2, CutOff::Close)
                                    << QStringList{download + closed, notDownloaded} << once;
    QTest::newRow("file stalled") << Target::Files << kFilePath << ScriptedResponse{.stall = true}
                                  << QStringList{download + timedOut, notDownloaded} << once;

    // The file arrives whole but is no document: the print fails, and the job is left for the next poll.
    QTest::newRow("file empty") << Target::Files << kFilePath << answer(200, {}, "image/jpeg")
                                << QStringList{printError + "The image file is empty", notPrinted} << once;
    QTest::newRow("file is an HTML page")
        << Target::Files << kFilePath << answer(200, kHtmlPage, "text/html")
        << QStringList{printError + "The file is not an image in a recognised format", notPrinted} << once;
    QTest::newRow("file is a truncated PDF")
        << Target::Files << kFilePath << answer(200, pdf.left(pdf.size() / 2), "application/pdf")
        << QStringList{printError + "The PDF document could not be read", notPrinted} << once;
    QTest::newRow("file is a decompression bomb")
        << Target::Files << kFilePath << answer(200, makePngClaiming(30000, 30000), "image/png")
        << QStringList{printError + "The image is too large (30000 x 30000 pixels", notPrinted} << once;

    // The report: the job printed, but the service never heard so and hands it out again. The agent remembers it
    // printed the job and only reports it again: a customer's job never comes out twice.
    QTest::newRow("report 500") << Target::Api << kReportPath << answer(500, "{}")
                                << QStringList{"Failed to complete job: 500"} << once;
    QTest::newRow("report 418") << Target::Api << kReportPath << answer(418, "{}")
                                << QStringList{"Failed to complete job: 418"} << once;
    QTest::newRow("report reset mid-body")
        << Target::Api << kReportPath << cutShort(R"({"status":"success"})", 5, CutOff::Reset)
        << QStringList{"Error completing job: " + closed} << once;
    QTest::newRow("report stalled") << Target::Api << kReportPath << ScriptedResponse{.stall = true}
                                    << QStringList{"Error completing job: " + timedOut} << once;
}

void TestFaultInjection::agentSurvivesFault()
{
    QFETCH(Target, target);
    QFETCH(QByteArray, path);
    QFETCH(ScriptedResponse, fault);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, printed);

    JobManager *jobs = _agent->jobManager();
    LogCapture capture;
    const auto errors = [&capture] {
        QStringList found;
        for (const LogLine &line : capture.lines())
            if (line.type == QtCriticalMsg && line.category.startsWith("zelmora."))
                found << line.message;
        return found;
    };
    const auto queue = [this](qint64 id) {
        const QString url =
            _files->queueJob("storage", QueuedJob{id, kFileName, makeJpeg(300, 200), 1, "color", "1", {}});
        _service->queueJob(kShop, QueuedJob{id, kFileName, {}, 1, "color", "1", url});
    };

    const quint16 servicePort = _service->port();
    const quint16 filesPort = _files->port();
    if (target == Target::Api)
        _service->script(path, fault);
    else if (target == Target::Files)
        _files->script(path, fault);
    else if (target == Target::ApiDown)
        _service->stopListening();
    queue(1);
    if (target == Target::FilesDown)
        _files->stopListening();

    // Down for a few polls, then back where the agent expects it.
    const bool down = target == Target::ApiDown || target == Target::FilesDown;
    QTRY_VERIFY_WITH_TIMEOUT(errors().filter(lines.first()).size() >= (down ? 3 : 1), 20000);
    if (target == Target::ApiDown)
        QCOMPARE(_service->listen(QHostAddress::LocalHost, servicePort), servicePort);
    if (target == Target::FilesDown)
        QCOMPARE(_files->listen(QHostAddress::LocalHost, filesPort), filesPort);

    queue(2);
    QTRY_VERIFY_WITH_TIMEOUT(_service->completedJobs().contains(2), 60000);
    QTest::qWait(600); // a few more polls: nothing may print or be reported again
    QVERIFY(jobs->isRunning());
    QCOMPARE(jobs->statusText(), "Connected");
    jobs->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!jobs->isPolling(), 30000);

    QVERIFY(_cups->waitForJobs(kQueue));
    QCOMPARE(_cups->jobTitles(kQueue).mid(_titlesBefore), printed);
    QCOMPARE(_service->completedJobs(), (QList<qint64>{1, 2}));
    QCOMPARE(jobs->totalJobsToday(), printed.size());

    // One line says why each time the fault struck, and nothing else went wrong.
    const QStringList logged = errors();
    QVERIFY2(!logged.isEmpty(), "the fault left no line in the log");
    for (qsizetype i = 0; i < logged.size(); ++i) {
        const QString &expected = lines.at(i % lines.size());
        QVERIFY2(logged.at(i).startsWith(expected), qPrintable(logged.at(i) + " -- expected: " + expected));
    }
    QCOMPARE(logged.size() % lines.size(), 0);
    if (!down)
        QCOMPARE(logged.size(), lines.size());
}

QTEST_MAIN(TestFaultInjection)
#include "test_fault_injection.moc"
