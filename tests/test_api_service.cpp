#include "local_service.h"
#include "services/api_service.h"
#include "services/wire_format.h"
#include "support/log_capture.h"
#include "support/raw_http_capture.h"
#include "support/tls_fixture.h"

#include <QNetworkAccessManager>
#include <QTcpSocket>
#include <QTest>

#include <cmath>
#include <limits>

using namespace zelmora;
using local::LocalService;
using local::ScriptedResponse;

namespace {

const QString kApi = QStringLiteral("zelmora.api");

// What an operation gave back, as one comparable text.
QString outcome(const std::optional<PrintJob> &job)
{
    return job ? job->toString() : QStringLiteral("none");
}

QString outcome(const Answer &answer)
{
    return QString::fromStdString(answer.dump());
}

QString outcome(bool done)
{
    return done ? QStringLiteral("true") : QStringLiteral("false");
}

QString run(ApiService &api, const QString &operation)
{
    if (operation == "login")
        return outcome(QCoro::waitFor(api.login("a@b.c", "pw")));
    if (operation == "fetchNextJob")
        return outcome(QCoro::waitFor(api.fetchNextJob()));
    if (operation == "markJobAsComplete")
        return outcome(QCoro::waitFor(api.markJobAsComplete(42)));
    return outcome(QCoro::waitFor(api.updatePricing("Photo", "upi@x", 2.0, 5.0)));
}

const QMap<QString, QByteArray> kPaths = {{"login", "/api/agent-login.php"},
                                          {"fetchNextJob", "/api/jobs.php"},
                                          {"markJobAsComplete", "/api/job-complete.php"},
                                          {"updatePricing", "/api/update-pricing.php"}};

// Each expected line is a prefix of the logged one, and the count must match.
void compareLog(const QStringList &logged, const QStringList &expected)
{
    QVERIFY2(logged.size() == expected.size(), qPrintable("logged: " + logged.join(" | ")));
    for (qsizetype i = 0; i < expected.size(); ++i)
        QVERIFY2(logged[i].startsWith(expected[i]), qPrintable(logged[i] + "  does not start with  " + expected[i]));
}

} // namespace

class TestApiService : public QObject
{
    Q_OBJECT

private slots:
    void formatRate_data();
    void formatRate();
    void formEscape_data();
    void formEscape();
    void decodeBody_data();
    void decodeBody();

    void requestBytes_data();
    void requestBytes();
    void answers_data();
    void answers();
    void parseJsonSnippet_data();
    void parseJsonSnippet();
    void notSignedInSendsNothing();
    void transportFailures();
    void signInAndJobRoundTripOverHttps();
    void redirects_data();
    void redirects();
    void eachRequestGoesOutOnce();

private:
    QNetworkAccessManager _network;
};

void TestApiService::formatRate_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 2.0 << "2.0";
    QTest::newRow("half") << 2.5 << "2.5";
    QTest::newRow("tenth") << 0.1 << "0.1";
    QTest::newRow("shortest round trip") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("negative") << -7.25 << "-7.25";
    QTest::newRow("negative zero") << -0.0 << "-0.0";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("just below 1e21") << 1e20 << "100000000000000000000.0";
    QTest::newRow("1e21") << 1e21 << "1e+21";
    QTest::newRow("large with digits") << 1.5e300 << "1.5e+300";
    QTest::newRow("1e-6 plain") << 1e-6 << "0.000001";
    QTest::newRow("1e-7") << 1e-7 << "1e-7";
    QTest::newRow("small with digits") << 1.25e-7 << "1.25e-7";
    QTest::newRow("max") << std::numeric_limits<double>::max() << "1.7976931348623157e+308";
    QTest::newRow("denormal") << 5e-324 << "5e-324";
    QTest::newRow("NaN") << std::nan("") << "NaN";
    QTest::newRow("Infinity") << std::numeric_limits<double>::infinity() << "Infinity";
    QTest::newRow("-Infinity") << -std::numeric_limits<double>::infinity() << "-Infinity";
}

void TestApiService::formatRate()
{
    QFETCH(double, rate);
    QFETCH(QString, text);
    QCOMPARE(wire::formatRate(rate), text);
}

void TestApiService::formEscape_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("escaped");
    QTest::newRow("unreserved kept") << "AZaz09-._~" << QByteArray("AZaz09-._~");
    QTest::newRow("space and at") << "shop pay@upi" << QByteArray("shop+pay%40upi");
    QTest::newRow("plus and separators") << "a+b&c=d/e?f#g" << QByteArray("a%2Bb%26c%3Dd%2Fe%3Ff%23g");
    QTest::newRow("utf-8 upper-case hex") << QString::fromUtf8("₹ü") << QByteArray("%E2%82%B9%C3%BC");
    QTest::newRow("marks outside the set") << "*'()!%" << QByteArray("%2A%27%28%29%21%25");
}

void TestApiService::formEscape()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, escaped);
    QCOMPARE(wire::formEscape(text), escaped);
}

void TestApiService::decodeBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("text"); // "!" for a decoding failure

    const QByteArray utf8 = QString::fromUtf8("café").toUtf8();
    const QByteArray latin1 = QString::fromUtf8("café").toLatin1();
    QTest::newRow("json is utf-8") << utf8 << QByteArray("application/json") << QString::fromUtf8("café");
    QTest::newRow("json type in capitals") << utf8 << QByteArray("Application/JSON") << QString::fromUtf8("café");
    QTest::newRow("html is latin-1") << latin1 << QByteArray("text/html") << QString::fromUtf8("café");
    QTest::newRow("no content type is latin-1") << utf8 << QByteArray() << QString::fromLatin1(utf8);
    QTest::newRow("charset named") << utf8 << QByteArray("text/plain; charset=UTF-8") << QString::fromUtf8("café");
    QTest::newRow("charset quoted") << utf8 << QByteArray("text/plain;charset=\"utf-8\"") << QString::fromUtf8("café");
    QTest::newRow("json latin-1 charset")
        << latin1 << QByteArray("application/json; charset=iso-8859-1") << QString::fromUtf8("café");
    QTest::newRow("unknown charset is latin-1")
        << utf8 << QByteArray("application/json; charset=klingon") << QString::fromLatin1(utf8);
    QTest::newRow("malformed utf-8") << QByteArray("{\"a\":\"\xC3\x28\"}") << QByteArray("application/json") << "!";
    QTest::newRow("truncated utf-8") << QByteArray("caf\xC3") << QByteArray("text/plain; charset=utf-8") << "!";
}

void TestApiService::decodeBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, text);
    const wire::DecodedText decoded = wire::decodeBody(body, contentType);
    if (text == "!") {
        QVERIFY(!decoded.text);
        QVERIFY(!decoded.error.isEmpty());
    } else {
        QCOMPARE(decoded.text.value_or("<failed>"), text);
    }
}

void TestApiService::requestBytes_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("shopId");
    QTest::addColumn<QByteArray>("requestLine");
    QTest::addColumn<QByteArray>("contentType"); // empty: no Content-Type header at all
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("login form") << "login"
                                << "s1" << QByteArray("POST /api/agent-login.php HTTP/1.1")
                                << QByteArray("application/x-www-form-urlencoded")
                                << QByteArray("email=a+b%2Bc%40x.com&password=+p%26ss%3Dw%C3%BCrd~+");
    QTest::newRow("job complete json") << "markJobAsComplete"
                                       << "s1" << QByteArray("POST /api/job-complete.php HTTP/1.1")
                                       << QByteArray("application/json")
                                       << QByteArray(R"({"job_id":42,"status":"done"})");
    QTest::newRow("jobs query plain id") << "fetchNextJob"
                                         << "Ab-9._~z" << QByteArray("GET /api/jobs.php?shop_id=Ab-9._~z HTTP/1.1")
                                         << QByteArray() << QByteArray();
    QTest::newRow("jobs query escaped id")
        << "fetchNextJob"
        << "a b&x=1/#" << QByteArray("GET /api/jobs.php?shop_id=a+b%26x%3D1%2F%23 HTTP/1.1") << QByteArray()
        << QByteArray();
    QTest::newRow("pricing form") << "updatePricing"
                                  << "s 1" << QByteArray("POST /api/update-pricing.php HTTP/1.1")
                                  << QByteArray("application/x-www-form-urlencoded")
                                  << QByteArray("shop_id=s+1&api_key=k%2B%2F1&price_bw=2.0&price_color=5.0"
                                                "&print_mode=Zerox&upi_id=shop+pay%40upi");
}

void TestApiService::requestBytes()
{
    QFETCH(QString, operation);
    QFETCH(QString, shopId);
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    RawHttpCapture peer;
    ApiService api(_network, QStringLiteral("k+/1"), shopId, QStringLiteral("Shop"), peer.baseUrl());
    if (operation == "login")
        QCoro::waitFor(api.login("a b+c@x.com", QString::fromUtf8(" p&ss=würd~ ")));
    else if (operation == "fetchNextJob")
        QCoro::waitFor(api.fetchNextJob());
    else if (operation == "markJobAsComplete")
        QCoro::waitFor(api.markJobAsComplete(42));
    else
        QCoro::waitFor(api.updatePricing("Zerox", "shop pay@upi", 2, 5));

    QCOMPARE(peer.requests().size(), 1);
    const QByteArray raw = peer.requests().first();
    const qsizetype headerEnd = raw.indexOf("\r\n\r\n");
    const QList<QByteArray> headerLines = raw.left(headerEnd).split('\n');
    QCOMPARE(headerLines.first().trimmed(), requestLine);
    QCOMPARE(raw.mid(headerEnd + 4), body);

    QList<QByteArray> contentTypes;
    for (const QByteArray &line : headerLines) {
        const QByteArray lower = line.toLower();
        if (lower.startsWith("content-type:"))
            contentTypes << line.mid(13).trimmed();
        // Only the pricing push may carry the key, and in its form body, never in a header.
        QVERIFY2(!lower.startsWith("authorization:") && !line.contains("k+/1") && !line.contains("k%2B"), line);
    }
    QCOMPARE(contentTypes, contentType.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{contentType});
    // A GET carries no body, so no Content-Length either: Qt sends one, and keeps an upload device for the request,
    // when a GET is made as a custom request with an empty body.
    if (requestLine.startsWith("GET "))
        QVERIFY2(!raw.toLower().contains("\r\ncontent-length:"), raw.constData());
    if (operation != "updatePricing")
        QVERIFY(!raw.contains("k%2B%2F1"));
}

void TestApiService::answers_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("log"); // error lines of "zelmora.api", each a prefix

    const QByteArray json = "application/json";
    const QString connectionFailed = R"({"status":"error","message":"Connection failed"})";
    const QString invalidResponse = R"({"status":"error","message":"Invalid server response"})";
    const QString updateFailed = R"({"status":"error","message":"Update failed"})";
    const QByteArray job =
        R"({"status":"success","job_id":9,"file_url":"https:\/\/f\/x.pdf","copies":2,"color":"color"})";

    QTest::newRow("login: server's object kept in order")
        << "login" << 200 << json << QByteArray(R"({"status":"error","message":"Wrong password","z":1,"a":[]})")
        << R"({"status":"error","message":"Wrong password","z":1,"a":[]})" << QStringList{};
    QTest::newRow("login: 401") << "login" << 401 << json << QByteArray("{}") << connectionFailed << QStringList{};
    QTest::newRow("login: 201 is no success")
        << "login" << 201 << json << QByteArray(R"({"status":"success"})") << connectionFailed << QStringList{};
    QTest::newRow("login: empty body") << "login" << 200 << json << QByteArray() << invalidResponse
                                       << QStringList{"[login] Empty response body"};
    QTest::newRow("login: null") << "login" << 200 << json << QByteArray("null") << invalidResponse << QStringList{};
    QTest::newRow("login: white space only")
        << "login" << 200 << json << QByteArray("  ") << invalidResponse << QStringList{"[login] JSON parse error: "};
    QTest::newRow("login: array") << "login" << 200 << json << QByteArray("[1]") << connectionFailed
                                  << QStringList{"Login error: "};
    QTest::newRow("login: malformed utf-8")
        << "login" << 200 << json << QByteArray("{\"m\":\"\xFF\"}") << connectionFailed << QStringList{"Login error: "};
    QTest::newRow("login: latin-1 html") << "login" << 200 << QByteArray("text/html")
                                         << QByteArray("{\"status\":\"caf\xE9\"}")
                                         << QString::fromUtf8(R"({"status":"café"})") << QStringList{};

    QTest::newRow("jobs: empty") << "fetchNextJob" << 200 << json << QByteArray(R"({"status":"empty"})") << "none"
                                 << QStringList{};
    QTest::newRow("jobs: a job") << "fetchNextJob" << 200 << json << job
                                 << "PrintJob(jobId: 9, fileUrl: https://f/x.pdf, copies: 2, color: color, layout: 1)"
                                 << QStringList{};
    QTest::newRow("jobs: error object") << "fetchNextJob" << 200 << json
                                        << QByteArray(R"({"status":"error","message":"Bad key"})") << "none"
                                        << QStringList{"Error fetching jobs: type error: \"job_id\""};
    QTest::newRow("jobs: array") << "fetchNextJob" << 200 << json << QByteArray("[]") << "none"
                                 << QStringList{"Error fetching jobs: "};
    QTest::newRow("jobs: 500") << "fetchNextJob" << 500 << json << job << "none"
                               << QStringList{"Failed to fetch jobs: 500"};
    QTest::newRow("jobs: 204") << "fetchNextJob" << 204 << json << QByteArray() << "none"
                               << QStringList{"Failed to fetch jobs: 204"};
    QTest::newRow("jobs: empty body") << "fetchNextJob" << 200 << json << QByteArray() << "none"
                                      << QStringList{"[fetchNextJob] Empty response body"};
    QTest::newRow("jobs: html error page")
        << "fetchNextJob" << 200 << QByteArray("text/html") << QByteArray("<html>Service Unavailable</html>") << "none"
        << QStringList{"[fetchNextJob] JSON parse error: "};

    // Answers too large to be the service's: refused before they are decoded, without seconds on the UI thread.
    const QByteArray huge = R"({"status":"empty","pad":")" + QByteArray(2 << 20, 'x') + "\"}";
    QByteArray manyKeys = "{";
    for (int i = 0; i < 40000; ++i)
        manyKeys += "\"k" + QByteArray::number(i) + "\":0,";
    manyKeys += R"("status":"empty"})";
    QTest::newRow("jobs: over 1 MB") << "fetchNextJob" << 200 << json << huge << "none"
                                     << QStringList{"Error fetching jobs: The answer is larger than 1 MB"};
    QTest::newRow("jobs: 40000 keys") << "fetchNextJob" << 200 << json << manyKeys << "none"
                                      << QStringList{"[fetchNextJob] JSON parse error: The answer holds more than "
                                                     "1000 keys"};
    QTest::newRow("pricing: over 1 MB") << "updatePricing" << 200 << json << huge << updateFailed
                                        << QStringList{"Update pricing error: The answer is larger than 1 MB"};
    // The sign-in answer carries the api key: a broken one is logged without a word of its body.
    QTest::newRow("login: broken answer holding the key")
        << "login" << 200 << json << QByteArray(R"({"status":"success","api_key":"s3cret-key" "shop_id")")
        << invalidResponse << QStringList{"[login] JSON parse error: "};

    QTest::newRow("complete: 200, body unread")
        << "markJobAsComplete" << 200 << QByteArray() << QByteArray("\xFF<x") << "true" << QStringList{};
    QTest::newRow("complete: 201") << "markJobAsComplete" << 201 << json << QByteArray("{}") << "false"
                                   << QStringList{"Failed to complete job: 201"};

    QTest::newRow("pricing: success") << "updatePricing" << 200 << json
                                      << QByteArray(R"({"status":"success","message":"Saved"})")
                                      << R"({"status":"success","message":"Saved"})" << QStringList{};
    QTest::newRow("pricing: 500") << "updatePricing" << 500 << json << QByteArray("{}") << updateFailed
                                  << QStringList{};
    QTest::newRow("pricing: null") << "updatePricing" << 200 << json << QByteArray("null") << invalidResponse
                                   << QStringList{};
    QTest::newRow("pricing: text") << "updatePricing" << 200 << json << QByteArray("\"ok\"") << updateFailed
                                   << QStringList{"Update pricing error: "};

    // Qt reports these statuses as reply errors of many kinds (400 and 418 as an invalid operation, 407 as a proxy's
    // demand): each is still the server's answer, never a transport failure.
    for (const int code : {400, 403, 405, 407, 409, 418, 503}) {
        const QByteArray status = QByteArray::number(code);
        QTest::newRow(("jobs: " + status).constData())
            << "fetchNextJob" << code << json << job << "none" << QStringList{"Failed to fetch jobs: " + status};
        QTest::newRow(("complete: " + status).constData())
            << "markJobAsComplete" << code << json << QByteArray("{}") << "false"
            << QStringList{"Failed to complete job: " + status};
        QTest::newRow(("login: " + status).constData())
            << "login" << code << json << QByteArray(R"({"status":"success"})") << connectionFailed << QStringList{};
        QTest::newRow(("pricing: " + status).constData())
            << "updatePricing" << code << json << QByteArray(R"({"status":"success"})") << updateFailed
            << QStringList{};
    }
}

void TestApiService::answers()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, result);
    QFETCH(QStringList, log);

    LocalService service;
    QVERIFY(service.listen());
    service.script(kPaths[operation], ScriptedResponse{status, body, contentType, false});
    ApiService api(_network, QStringLiteral("key"), QStringLiteral("s1"), QStringLiteral("Shop"), service.baseUrl());

    LogCapture capture;
    QCOMPARE(run(api, operation), result);
    compareLog(capture.messages(kApi, QtCriticalMsg), log);
    // Nothing but those errors above debug level (a report the service took says so at debug level).
    qsizetype shown = 0;
    for (const LogLine &line : capture.lines(kApi)) {
        QVERIFY2(!line.message.contains("s3cret"), qPrintable(line.message));
        shown += line.type == QtDebugMsg ? 0 : 1;
    }
    QCOMPARE(shown, log.size());
    QCOMPARE(service.requests().size(), 1);
}

void TestApiService::parseJsonSnippet_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("snippet");
    const QString x150 = QString(150, 'x');
    const QString y100 = QString(100, 'y');
    const QString astral = QString::fromUtf8("\xF0\x9F\x96\xA8").repeated(120); // 120 printers, each a pair
    QTest::newRow("150 characters cut to 100") << x150 << x150.left(100);
    QTest::newRow("100 characters whole") << y100 << y100;
    QTest::newRow("cut by character, not half a pair") << astral << astral.left(200);
}

void TestApiService::parseJsonSnippet()
{
    QFETCH(QString, body);
    QFETCH(QString, snippet);
    ApiService api(_network, std::nullopt, std::nullopt, std::nullopt, "https://unused.example");
    LogCapture capture;
    QVERIFY(!api._parseJson(body, "ctx"));
    const QStringList logged = capture.messages(kApi, QtCriticalMsg);
    QCOMPARE(logged.size(), 1);
    QVERIFY2(logged.first().startsWith("[ctx] JSON parse error: "), qPrintable(logged.first()));
    QVERIFY(logged.first().endsWith("\nBody snippet: " + snippet));
}

void TestApiService::notSignedInSendsNothing()
{
    LocalService service;
    QVERIFY(service.listen());
    ApiService api(_network, std::nullopt, std::nullopt, QStringLiteral("Shop"), service.baseUrl());
    LogCapture capture;

    QCOMPARE(outcome(QCoro::waitFor(api.fetchNextJob())), "none");
    QVERIFY(capture.lines().isEmpty());

    QCOMPARE(outcome(QCoro::waitFor(api.updatePricing("Photo", "", 2, 5))),
             R"({"status":"error","message":"Update failed"})");
    compareLog(capture.messages(kApi, QtCriticalMsg), {"Update pricing error: "});

    api.setShopId("s1"); // an id alone, as after a half-restored sign-in, still holds the key back
    QCoro::waitFor(api.updatePricing("Photo", "", 2, 5));
    QVERIFY(service.requests().isEmpty());
}

void TestApiService::transportFailures()
{
    // A port held by a socket that never listens: connections are refused, and no other process (another test run
    // beside this one) can be given the port meanwhile, as it could be a port merely closed again.
    QTcpSocket holder;
    QVERIFY2(holder.bind(QHostAddress::LocalHost, 0), qPrintable(holder.errorString()));
    const QString closedUrl = QStringLiteral("http://127.0.0.1:%1").arg(holder.localPort());

    LocalService stalling;
    QVERIFY(stalling.listen());
    for (const QByteArray &path : kPaths)
        stalling.setOverride(path, ScriptedResponse{200, {}, "application/json", true});

    struct Case
    {
        QString operation;
        QString result;
        QString logPrefix;
    };
    const QList<Case> cases = {
        {"login", R"({"status":"error","message":"Connection failed"})", "Login error: "},
        {"fetchNextJob", "none", "Error fetching jobs: "},
        {"markJobAsComplete", "false", "Error completing job: "},
        {"updatePricing", R"({"status":"error","message":"Update failed"})", "Update pricing error: "},
    };
    for (const QString &baseUrl : {closedUrl, stalling.baseUrl()}) {
        ApiService api(_network, QStringLiteral("key"), QStringLiteral("s1"), QStringLiteral("Shop"), baseUrl);
        api.setInactivityTimeout(std::chrono::milliseconds(300));
        for (const Case &c : cases) {
            LogCapture capture;
            QCOMPARE(run(api, c.operation), c.result);
            const QStringList logged = capture.messages(kApi, QtCriticalMsg);
            compareLog(logged, {c.logPrefix});
            const QString reason = baseUrl == closedUrl ? "refused" : "timed out";
            QVERIFY2(logged.first().contains(reason), qPrintable(logged.first()));
        }
    }
    QCOMPARE(stalling.requests().size(), cases.size());
}

void TestApiService::signInAndJobRoundTripOverHttps()
{
#ifdef Q_OS_WIN
    QSKIP("the certificate is made with the openssl program, which Windows does not have");
#endif
    TlsFixture tls;
    QVERIFY2(tls.isValid(), qPrintable(tls.error()));
    LocalService service;
    service.enableTls(tls.certificate(), tls.key());
    QVERIFY(service.listen());
    QVERIFY(service.baseUrl().startsWith("https://"));
    service.addShop({"owner@shop.in", "pa ss+word", "shop-7", "Print Point", "secret-key"});

    {
        // Certificates are always verified: an unknown issuer is a transport failure.
        QNetworkAccessManager untrusting;
        ApiService api(untrusting, std::nullopt, std::nullopt, std::nullopt, service.baseUrl());
        LogCapture capture;
        QCOMPARE(outcome(QCoro::waitFor(api.login("owner@shop.in", "pa ss+word"))),
                 R"({"status":"error","message":"Connection failed"})");
        compareLog(capture.messages(kApi, QtCriticalMsg), {"Login error: "});
    }

    tls.trustForProcess();
    QNetworkAccessManager network; // a fresh manager: the other may keep the refused connection's settings
    ApiService api(network, std::nullopt, std::nullopt, std::nullopt, service.baseUrl());
    QCOMPARE(QString::fromStdString(QCoro::waitFor(api.login("owner@shop.in", "wrong")).value("status", "")), "error");
    const Answer answer = QCoro::waitFor(api.login("owner@shop.in", "pa ss+word"));
    QVERIFY(isSuccess(answer));
    QCOMPARE(answer.value("api_key", ""), "secret-key");
    api.setShopId(QString::fromStdString(answer["shop_id"].get<std::string>()));
    api.setApiKey(QString::fromStdString(answer["api_key"].get<std::string>()));

    const QString fileUrl = service.queueJob("shop-7", {31, "a.pdf", "%PDF-1.4", 2, "color", "2", {}});
    const std::optional<PrintJob> job = QCoro::waitFor(api.fetchNextJob());
    QVERIFY(job);
    QCOMPARE(job->jobId(), 31);
    QCOMPARE(job->fileUrl(), fileUrl);
    QVERIFY(QCoro::waitFor(api.markJobAsComplete(31)));
    QCOMPARE(service.completedJobs(), QList<qint64>{31});
    QVERIFY(!QCoro::waitFor(api.fetchNextJob()));

    QVERIFY(isSuccess(QCoro::waitFor(api.updatePricing("Zerox", "pay me@upi", 1.5, 1e21))));
    const auto pricing = service.pricing("shop-7");
    QVERIFY(pricing);
    QCOMPARE(pricing->priceBw, "1.5");
    QCOMPARE(pricing->priceColor, "1e+21");
    QCOMPARE(pricing->upiId, "pay me@upi");
}

void TestApiService::redirects_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status");
    // "other": another port of this machine, another site; "service": the service's own address; "relative": the
    // same, as a path only; "itself": the address asked, again and again.
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("log");
    // What the service gets: each request as method and path, and whether the last one carried the form.
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<bool>("formAlong");

    const QString saved = R"({"status":"success","message":"Saved"})";
    const QString updateFailed = R"({"status":"error","message":"Update failed"})";
    const QString notFollowed = "The server redirected the request to another site (";
    const QString pricing = "POST /api/update-pricing.php";
    QTest::newRow("pricing to another port")
        << "updatePricing" << 307 << "other" << updateFailed << QStringList{"Update pricing error: " + notFollowed}
        << QStringList{pricing} << true;
    QTest::newRow("jobs to another port")
        << "fetchNextJob" << 302 << "other"
        << "none" << QStringList{"Error fetching jobs: " + notFollowed} << QStringList{"GET /api/jobs.php"} << false;
    QTest::newRow("pricing within the service") << "updatePricing" << 307 << "service" << saved << QStringList{}
                                                << QStringList{pricing, "POST /moved/api/update-pricing.php"} << true;
    QTest::newRow("pricing to a path of the service")
        << "updatePricing" << 308 << "relative" << saved << QStringList{}
        << QStringList{pricing, "POST /moved/api/update-pricing.php"} << true;
    // See Other: the new address is fetched, and the form stays behind.
    QTest::newRow("pricing answered elsewhere in the service")
        << "updatePricing" << 303 << "service" << saved << QStringList{}
        << QStringList{pricing, "GET /moved/api/update-pricing.php"} << false;
    QTest::newRow("pricing redirected for ever")
        << "updatePricing" << 307 << "itself" << updateFailed
        << QStringList{"Update pricing error: The server redirected the request more than 50 times"}
        << QStringList(51, pricing) << true;
}

// A redirect is followed only within the service's own origin: the pricing push carries the api key in its body, and
// a 307 or 308 keeps both method and body. Each hop goes out once.
void TestApiService::redirects()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QString, to);
    QFETCH(QString, result);
    QFETCH(QStringList, log);
    QFETCH(QStringList, requests);
    QFETCH(bool, formAlong);

    LocalService service;
    QVERIFY(service.listen());
    LocalService other;
    QVERIFY(other.listen());
    service.addShop({"a@b.c", "pw", "s1", "Shop", "key"});
    other.addShop({"a@b.c", "pw", "s1", "Shop", "key"});
    const QString moved = "/moved" + kPaths[operation];
    const QString location = to == "other"      ? other.baseUrl() + moved
                             : to == "service"  ? service.baseUrl() + moved
                             : to == "relative" ? moved
                                                : service.baseUrl() + kPaths[operation];
    service.setOverride(
        kPaths[operation],
        ScriptedResponse{status, {}, {}, false, -1, local::CutOff::Close, {{"Location", location.toUtf8()}}});
    const ScriptedResponse savedAnswer{200, R"({"status":"success","message":"Saved"})", "application/json", false};
    service.setOverride(moved.toUtf8(), savedAnswer);
    other.setOverride(moved.toUtf8(), savedAnswer);
    // A manager of its own: no connection kept alive from an earlier test (whose port this one may have been given
    // again) can take the request.
    QNetworkAccessManager network;
    ApiService api(network, QStringLiteral("key"), QStringLiteral("s1"), QStringLiteral("Shop"), service.baseUrl());

    LogCapture capture;
    const QString answer = run(api, operation);
    // The capture holds every log line while it lives, so what went wrong is told in the failure itself.
    QString seen = QStringLiteral("answer %1").arg(answer);
    QStringList got;
    for (const local::RecordedRequest &request : service.requests()) {
        got << QString::fromLatin1(request.method + ' ' + request.path());
        seen += "\n  service got " + got.last() + ' ' + QString::fromLatin1(request.body.left(40));
    }
    for (const local::RecordedRequest &request : other.requests())
        seen += QStringLiteral("\n  other got %1 %2")
                    .arg(QString::fromLatin1(request.method), QString::fromLatin1(request.target));
    for (const LogLine &line : capture.lines())
        seen += QStringLiteral("\n  log [%1] %2").arg(line.category, line.message);
    QVERIFY2(answer == result, qPrintable(seen));
    compareLog(capture.messages(kApi, QtCriticalMsg), log);
    QCOMPARE(capture.lines(kApi).size(), log.size());
    QCOMPARE(other.requests().size(), 0);
    QVERIFY2(got == requests, qPrintable(seen));
    QCOMPARE(service.requests().last().body.startsWith("shop_id=s1&api_key=key&"), formAlong);
}

// Servers that end each answer by closing the connection, with no Content-Length (PHP's built-in server, many shared
// hosts): each request the agent makes reaches the server once.
void TestApiService::eachRequestGoesOutOnce()
{
#ifdef Q_OS_WIN
    QSKIP("the certificate is made with the openssl program, which Windows does not have");
#endif
    TlsFixture tls;
    QVERIFY2(tls.isValid(), qPrintable(tls.error()));
    tls.trustForProcess();
    LocalService service;
    service.enableTls(tls.certificate(), tls.key());
    QVERIFY(service.listen());
    ScriptedResponse closing{200, R"({"status":"empty"})", "application/json", false};
    closing.closeDelimited = true;
    service.setOverride("/api/jobs.php", closing);
    service.setOverride("/api/job-complete.php", closing);
    QNetworkAccessManager network;
    ApiService api(network, QStringLiteral("key"), QStringLiteral("s1"), QStringLiteral("Shop"), service.baseUrl());

    LogCapture capture;
    for (int i = 0; i < 10; ++i) {
        QVERIFY(!QCoro::waitFor(api.fetchNextJob()));
        QVERIFY(QCoro::waitFor(api.markJobAsComplete(i)));
    }
    QTest::qWait(300); // time for a request sent again to arrive
    QStringList paths;
    for (const local::RecordedRequest &request : service.requests())
        paths << QString::fromLatin1(request.path());
    QCOMPARE(paths.count("/api/jobs.php"), 10);
    QCOMPARE(paths.count("/api/job-complete.php"), 10);
    QVERIFY(capture.messages(kApi, QtCriticalMsg).isEmpty());
}

QTEST_GUILESS_MAIN(TestApiService)
#include "test_api_service.moc"
