/*
 * Runs LocalService, an in-process HTTP and HTTPS server, through real requests and compares its
 * answers and stored state with exact expectations. Each test builds its own service, has start()
 * register two shops and begin listening, then sends requests through a blocking client that
 * returns a plain value to compare. State set on the service directly, such as queued jobs or
 * scripted answers, shows up in what the client receives, and requests sent show up in what the
 * service reports back. The certificate and key made once before the tests are the only state
 * shared between them.
 */
#include "local_service.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace zelmora::local;

namespace {

// Holds what one request produced, copied out so it outlives the reply. The defaults describe a
// request that did not finish: an error is set and the status is invalid, so toInt() gives 0 and
// status checks fail.
struct Answer
{
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    QVariant status;
    QByteArray body;
    // Kept apart from the value because rawHeader() returns an empty array both for a missing
    // header and for an empty one.
    bool hasContentType = false;
    QByteArray contentType;

    // A body that is not a JSON object yields an empty object, so a comparison with expected
    // fields fails without a separate parse check.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A real client over loopback, never through a proxy, so nothing leaves the machine.
class Client
{
public:
    // With a certificate given, it replaces the whole CA list, so the client accepts that
    // self-signed certificate and no public authority. Without one, m_tls stays null and send()
    // leaves the request's TLS settings alone.
    explicit Client(const QSslCertificate &trusted = QSslCertificate())
    {
        m_manager.setProxy(QNetworkProxy::NoProxy);
        if (!trusted.isNull()) {
            m_tls = QSslConfiguration::defaultConfiguration();
            m_tls.setCaCertificates({trusted});
        }
    }

    // Sends one request and blocks until it finishes, while qWaitFor keeps processing events so
    // that objects living in this thread can still work.
    Answer send(const QByteArray &verb, const QString &url, const QByteArray &body = {},
                const QByteArray &contentType = {}, int transferTimeoutMs = 10000)
    {
        QNetworkRequest request(QUrl(url, QUrl::StrictMode));
        // The default of 10000 ms lies below the 15000 ms wait further down, so a silent server
        // ends as a finished reply with OperationCanceledError. A timeout above 15000 would
        // instead return the default Answer.
        request.setTransferTimeout(transferTimeoutMs);
        if (!m_tls.isNull())
            request.setSslConfiguration(m_tls);
        if (!contentType.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        request.setRawHeader("X-Probe", "Zelmora");
        // The manager would keep the reply until its own destruction; the unique_ptr frees it on
        // each return, including the early one.
        std::unique_ptr<QNetworkReply> reply(m_manager.sendCustomRequest(request, verb, body));
        Answer answer;
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 15000))
            return answer;
        answer.error = reply->error();
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An aborted reply is already closed, and reading from a closed device only produces a
        // warning.
        if (reply->isOpen())
            answer.body = reply->readAll();
        answer.hasContentType = reply->hasRawHeader("Content-Type");
        answer.contentType = reply->rawHeader("Content-Type");
        return answer;
    }

    Answer get(const QString &url, int transferTimeoutMs = 10000)
    {
        return send("GET", url, {}, {}, transferTimeoutMs);
    }
    Answer postForm(const QString &url, const QByteArray &form)
    {
        return send("POST", url, form, "application/x-www-form-urlencoded");
    }

private:
    QNetworkAccessManager m_manager;
    QSslConfiguration m_tls = QSslConfiguration();
};

const Shop shopOne{"ana+prints@example.in", "p w+1&\u00fc", "S1", "Ana Prints", "key-one"};
// The second shop supplies a key that is valid but belongs to another shop, and a job queue that
// must stay separate from the first.
const Shop shopTwo{"ben@example.in", "secret", "S2", "Ben Copies", "key-two"};

} // namespace

// Qt Test calls initTestCase first and then the other slots in order. A slot ending in _data fills
// the table for the slot it is named after and is not run as a test itself.
class TestLocalService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signIn_data();
    void signIn();
    void pricingNeedsShopCredentials();
    void jobHandedOutUntilReported_data();
    void jobHandedOutUntilReported();
    void scriptedAnswerComesOnce_data();
    void scriptedAnswerComesOnce();
    void overridePersistsUntilCleared();
    void everyRequestIsRecorded();
    void stalledRequestIsNeverAnswered();

private:
    void start(LocalService &service, bool tls = false);

    QTemporaryDir m_dir;
    // Stays null when openssl fails, which is what the https row tests before it skips.
    QSslCertificate m_certificate;
    QSslKey m_key;
};

void TestLocalService::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", "-keyout", "key.pem", "-out", "cert.pem"});
    // waitForFinished also returns false when openssl cannot be started, so a machine without it
    // still runs the plain HTTP tests.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return; // The TLS rows skip themselves.
    QFile certFile(m_dir.filePath("cert.pem"));
    QFile keyFile(m_dir.filePath("key.pem"));
    QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    m_certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    m_key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
}

// Shops and TLS are set up before listen(), which reports failure as 0. Tests read baseUrl() after
// this call, since the address includes the port.
void TestLocalService::start(LocalService &service, bool tls)
{
    service.addShop(shopOne);
    service.addShop(shopTwo);
    if (tls)
        service.enableTls(m_certificate, m_key);
    QVERIFY2(service.listen() != 0, qPrintable(service.errorString()));
    QVERIFY(service.baseUrl().startsWith(tls ? "https://127.0.0.1:" : "http://127.0.0.1:"));
}

void TestLocalService::signIn_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("accepted");

    const QByteArray form = "application/x-www-form-urlencoded";
    QTest::newRow("space as plus") << QByteArray("email=ana%2Bprints%40example.in&password=p+w%2B1%26%C3%BC") << form
                                   << true;
    // Fields must be found by name, not position, and an unknown one such as remember must not
    // spoil the sign-in.
    QTest::newRow("space as %20, fields reordered, extra field")
        << QByteArray("remember=1&password=p%20w%2B1%26%C3%BC&email=ana%2Bprints%40example.in") << form << true;
    QTest::newRow("charset parameter on the type")
        << QByteArray("email=ana%2Bprints%40example.in&password=p+w%2B1%26%C3%BC")
        << QByteArray("application/x-www-form-urlencoded; charset=UTF-8") << true;
    QTest::newRow("unencoded plus in the email is a space")
        << QByteArray("email=ana+prints%40example.in&password=p+w%2B1%26%C3%BC") << form << false;
    QTest::newRow("wrong password") << QByteArray("email=ana%2Bprints%40example.in&password=p+w%2B2%26%C3%BC") << form
                                    << false;
    // The body equals that of the first row, so the type alone causes the refusal.
    QTest::newRow("not sent as a form") << QByteArray("email=ana%2Bprints%40example.in&password=p+w%2B1%26%C3%BC")
                                        << QByteArray("text/plain") << false;
}

void TestLocalService::signIn()
{
    QFETCH(QByteArray, form);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, accepted);

    LocalService service;
    start(service);
    Client client;
    const Answer answer = client.send("POST", service.baseUrl() + "/api/agent-login.php", form, contentType);

    // A refused sign-in also answers 200; the outcome is carried by the status field in the JSON.
    QCOMPARE(answer.status.toInt(), 200);
    QCOMPARE(answer.contentType, "application/json");
    // Whole objects are compared, so a refusal that also carried shop fields would fail.
    const QJsonObject expected = accepted ? QJsonObject{{"status", "success"},
                                                        {"message", "Login successful"},
                                                        {"shop_id", "S1"},
                                                        {"shop_name", "Ana Prints"},
                                                        {"api_key", "key-one"}}
                                          : QJsonObject{{"status", "error"}, {"message", "Invalid email or password"}};
    QCOMPARE(answer.json(), expected);
}

void TestLocalService::pricingNeedsShopCredentials()
{
    LocalService service;
    start(service);
    Client client;
    const QString url = service.baseUrl() + "/api/update-pricing.php";

    // The key exists but belongs to S2, so this shows that shop and key are checked as a pair. The
    // refused request must leave no pricing behind.
    Answer answer = client.postForm(url, "shop_id=S1&api_key=key-two&price_bw=2.00&price_color=10&print_mode=both");
    QCOMPARE(answer.json(), (QJsonObject{{"status", "error"}, {"message", "Invalid shop credentials"}}));
    QVERIFY(!service.pricing("S1"));

    // Prices stay text, so 2.50 keeps its trailing zero, while bw+only is decoded to "bw only".
    answer = client.postForm(url, "shop_id=S1&api_key=key-one&price_bw=2.50&price_color=10.00&print_mode=bw+only&"
                                  "upi_id=ana%2Bprints%40upi");
    QCOMPARE(answer.json(), (QJsonObject{{"status", "success"}, {"message", "Pricing updated successfully"}}));
    const std::optional<Pricing> stored = service.pricing("S1");
    // Must come before the dereferences below, as the optional is empty when nothing was stored.
    QVERIFY(stored);
    QCOMPARE(stored->priceBw, "2.50");
    QCOMPARE(stored->priceColor, "10.00");
    QCOMPARE(stored->printMode, "bw only");
    QCOMPARE(stored->upiId, "ana+prints@upi");
    QVERIFY(!service.pricing("S2"));
}

void TestLocalService::jobHandedOutUntilReported_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

// Follows jobs through their whole life: queued, polled, downloaded, reported and gone. The same
// steps run over HTTP and HTTPS.
void TestLocalService::jobHandedOutUntilReported()
{
    QFETCH(bool, tls);
    if (tls && m_certificate.isNull())
        QSKIP("openssl could not make a test certificate");

    LocalService service;
    start(service, tls);
    Client client(tls ? m_certificate : QSslCertificate());
    const QString base = service.baseUrl();
    const QString poll = base + "/api/jobs.php?shop_id=S1";

    // Nine header bytes plus 70000 more. Since 7 and 256 share no factor, each run of 256 steps
    // covers every byte value (0, 7, 14 ... 252, 3 ...), so stopping at a zero byte or converting
    // line ends would show.
    QByteArray pdf("%PDF-1.4\n");
    for (int i = 0; i < 70000; ++i)
        pdf.append(char(i * 7 % 256));
    const QString pdfUrl = service.queueJob("S1", QueuedJob{.jobId = 41,
                                                            .fileName = QString::fromUtf8("Bill M\u00e4rz 1.pdf"),
                                                            .fileBytes = pdf,
                                                            .copies = 2,
                                                            .color = "color",
                                                            .layout = "2"});
    QCOMPARE(pdfUrl, base + "/files/41/Bill%20M%C3%A4rz%201.pdf");
    // Queued between the two S1 jobs to show that each shop is handed its own work.
    service.queueJob("S2", QueuedJob{.jobId = 7, .fileName = "other.pdf", .fileBytes = "x"});
    // The upper-case extension must still give image/jpeg, and the unset fields take their
    // defaults, checked below as 1 copy, bw and layout 1.
    const QString photoUrl =
        service.queueJob("S1", QueuedJob{.jobId = 42, .fileName = "photo.JPG", .fileBytes = "\xff\xd8\xff"});

    const QJsonObject first{{"status", "success"}, {"job_id", 41},     {"file_url", pdfUrl},
                            {"copies", 2},         {"color", "color"}, {"layout", "2"}};
    // Polling does not remove a job; the same one comes back until it is reported done.
    for (int round = 0; round < 2; ++round)
        QCOMPARE(client.get(poll).json(), first);

    Answer file = client.get(pdfUrl);
    QCOMPARE(file.status.toInt(), 200);
    QCOMPARE(file.contentType, "application/pdf");
    QVERIFY(file.body == pdf);
    // The job id is right but the name is not, so both parts of the path must match.
    QCOMPARE(client.get(base + "/files/41/missing.pdf").status.toInt(), 404);

    const QString complete = base + "/api/job-complete.php";
    // Here job_id is the string "41" rather than a number, which is rejected instead of converted.
    Answer bad = client.send("POST", complete, R"({"job_id":"41","status":"done"})", "application/json");
    QCOMPARE(bad.status.toInt(), 400);
    QCOMPARE(bad.json(), (QJsonObject{{"status", "error"}, {"message", "Bad request"}}));
    QCOMPARE(client.send("POST", complete, "{not json", "application/json").status.toInt(), 400);
    QVERIFY(service.completedJobs().isEmpty());

    // This report takes job 41 off the queue, so the next poll moves on to 42.
    QCOMPARE(client.send("POST", complete, R"({"job_id":41,"status":"done"})", "application/json").json(),
             (QJsonObject{{"status", "success"}}));
    const QJsonObject second{{"status", "success"}, {"job_id", 42},  {"file_url", photoUrl},
                             {"copies", 1},         {"color", "bw"}, {"layout", "1"}};
    QCOMPARE(client.get(poll).json(), second);
    file = client.get(photoUrl);
    QCOMPARE(file.contentType, "image/jpeg");
    QCOMPARE(file.body, "\xff\xd8\xff");

    client.send("POST", complete, R"({"job_id":42,"status":"done"})", "application/json");
    QCOMPARE(client.get(poll).json(), (QJsonObject{{"status", "empty"}}));
    QCOMPARE(service.completedJobs(), (QList<qint64>{41, 42}));
    QCOMPARE(client.get(base + "/api/jobs.php?shop_id=S2").json().value("job_id"), 7);
    // An unregistered shop gets an error, distinct from the "empty" answer of a known shop without
    // jobs.
    QCOMPARE(client.get(base + "/api/jobs.php?shop_id=S9").json(),
             (QJsonObject{{"status", "error"}, {"message", "Unknown shop"}}));
}

void TestLocalService::scriptedAnswerComesOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");

    // An empty type stands for no Content-Type header at all, not for a header with an empty
    // value.
    QTest::newRow("unusual success code, no content type")
        << 299 << QByteArray(R"({"status":"empty"})") << QByteArray();
    QTest::newRow("created") << 201 << QByteArray("{}") << QByteArray("application/json");
    QTest::newRow("server error, empty body") << 500 << QByteArray() << QByteArray("application/json");
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the body must pass through unchanged
    // rather than as decoded text.
    QTest::newRow("malformed utf-8") << 200 << QByteArray("{\"status\":\"\xff\xfe\"}")
                                     << QByteArray("text/html; charset=utf-8");
}

void TestLocalService::scriptedAnswerComesOnce()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);

    LocalService service;
    start(service);
    Client client;
    const ScriptedResponse scripted{status, body, contentType, false};
    const QString poll = service.baseUrl() + "/api/jobs.php?shop_id=S1";

    service.script("/api/jobs.php", scripted);
    const Answer answer = client.get(poll);
    QCOMPARE(answer.status.toInt(), status);
    QCOMPARE(answer.body, body);
    QCOMPARE(answer.hasContentType, !contentType.isEmpty());
    QCOMPARE(answer.contentType, contentType);

    // The scripted answer is used up, so the service's own reply for a shop without jobs returns.
    const Answer after = client.get(poll);
    QCOMPARE(after.status.toInt(), 200);
    QCOMPARE(after.json(), (QJsonObject{{"status", "empty"}}));

    // Lenient clients read a status line without the space after the code, or an empty Content-Type header as none;
    // strict ones do not, so look at the bytes themselves.
    service.script("/api/jobs.php", scripted);
    QTcpSocket raw;
    // The request can be written at once because QTcpSocket buffers it until the connection is
    // made.
    raw.connectToHost(QHostAddress::LocalHost, QUrl(service.baseUrl()).port());
    raw.write("GET /api/jobs.php?shop_id=S1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray head;
    // The macro evaluates its expression repeatedly and processes events in between, so each try
    // appends newly arrived bytes until the blank line is in.
    QTRY_VERIFY_WITH_TIMEOUT((head += raw.readAll()).contains("\r\n\r\n"), 10000);
    // Drops the body but keeps the line end of the last header, so the search below for a header
    // between two line ends also works when it comes last.
    head.truncate(head.indexOf("\r\n\r\n") + 2);
    // For 299 this demands "HTTP/1.1 299 " with the space, even when the reason text is empty.
    const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.1 %1 [\\x20-\\x7e]*\\r\\n").arg(status));
    QVERIFY2(statusLine.match(QString::fromLatin1(head)).hasMatch(), head.constData());
    // Lower-casing first means the header is found in any spelling when it should be absent.
    QCOMPARE(head.toLower().contains("\r\ncontent-type:"), !contentType.isEmpty());
    if (!contentType.isEmpty())
        QVERIFY2(head.contains("\r\nContent-Type: " + contentType + "\r\n"), head.constData());
}

void TestLocalService::overridePersistsUntilCleared()
{
    LocalService service;
    start(service);
    Client client;
    const QString url = service.baseUrl() + "/api/check-update.php";

    service.setOverride("/api/check-update.php", ScriptedResponse{503, "down", "text/plain", false});
    service.script("/api/check-update.php", ScriptedResponse{202, "first", "text/plain", false});
    service.script("/api/check-update.php", ScriptedResponse{203, "second", "text/plain", false});
    // One-shot answers go before the override, in the order they were scripted.
    QCOMPARE(client.get(url).body, "first");
    QCOMPARE(client.get(url).body, "second");
    // The override answers repeatedly, and the differing query shows that matching goes by path
    // alone.
    for (int round = 0; round < 2; ++round) {
        const Answer answer = client.get(url + "?round=" + QString::number(round));
        QCOMPARE(answer.status.toInt(), 503);
        QCOMPARE(answer.body, "down");
    }

    // Passing nullopt removes the override and brings back the built-in answer, whose download
    // link points at the service itself.
    service.setOverride("/api/check-update.php", std::nullopt);
    QCOMPARE(client.get(url).json(),
             (QJsonObject{{"version", "1.2.1"}, {"download_url", service.baseUrl() + "/download"}}));
    service.setLatestVersion("1.3.0", "https://downloads.example/agent-1.3.0.exe");
    QCOMPARE(client.get(url).json(),
             (QJsonObject{{"version", "1.3.0"}, {"download_url", "https://downloads.example/agent-1.3.0.exe"}}));
}

void TestLocalService::everyRequestIsRecorded()
{
    LocalService service;
    start(service);
    Client client;
    // Created before the first request, because a spy records only signals emitted after it is
    // attached.
    QSignalSpy received(&service, &LocalService::requestReceived);
    const QByteArray report = R"({"job_id":5,"status":"done"})";

    client.send("POST", service.baseUrl() + "/api/job-complete.php?via=agent", report, "application/json");
    service.script("/api/jobs.php", ScriptedResponse{299, "", "", false});
    client.get(service.baseUrl() + "/api/jobs.php?shop_id=S%201&note=a+b%2Bc");
    QCOMPARE(client.send("DELETE", service.baseUrl() + "/no/such/place").status.toInt(), 404);

    const QList<RecordedRequest> requests = service.requests();
    // The size check returns on a mismatch, which keeps the indexing below within the list.
    QCOMPARE(requests.size(), 3);
    QCOMPARE(received.size(), 3);
    QCOMPARE(requests[0].method, "POST");
    QCOMPARE(requests[0].target, "/api/job-complete.php?via=agent");
    QCOMPARE(requests[0].path(), "/api/job-complete.php");
    QCOMPARE(requests[0].body, report);
    QCOMPARE(requests[0].header("content-TYPE"), "application/json");
    QCOMPARE(requests[0].header("x-probe"), "Zelmora");
    QCOMPARE(requests[0].header("X-Absent"), QByteArray());
    QCOMPARE(requests[1].method, "GET");
    // The target is recorded as sent: %20, + and %2B all stay undecoded.
    QCOMPARE(requests[1].target, "/api/jobs.php?shop_id=S%201&note=a+b%2Bc");
    QCOMPARE(requests[1].body, QByteArray());
    QCOMPARE(requests[2].method, "DELETE");
    QCOMPARE(requests[2].target, "/no/such/place");
    // The signal carries the request itself, so the second emission must match the second stored
    // entry.
    QCOMPARE(received.at(1).at(0).value<RecordedRequest>().target, requests[1].target);

    service.clearRequests();
    QVERIFY(service.requests().isEmpty());
}

void TestLocalService::stalledRequestIsNeverAnswered()
{
    LocalService service;
    start(service);
    Client client;
    QSignalSpy received(&service, &LocalService::requestReceived);
    const QString poll = service.baseUrl() + "/api/jobs.php?shop_id=S1";

    service.script("/api/jobs.php", ScriptedResponse{.stall = true});
    // The short client timeout of 500 ms is what ends this request, as the service keeps the
    // connection open without replying.
    const Answer stalled = client.get(poll, 500);
    // A server that closed the connection instead would show as RemoteHostClosedError.
    QCOMPARE(stalled.error, QNetworkReply::OperationCanceledError);
    QVERIFY(!stalled.status.isValid());
    QCOMPARE(received.size(), 1);
    // value(0) gives a default entry for an empty list, so a missing record fails the comparison
    // instead of reading out of range.
    QCOMPARE(service.requests().value(0).target, "/api/jobs.php?shop_id=S1");

    // The stall was used up by the first request, so the next is answered normally.
    const Answer next = client.get(poll);
    QCOMPARE(next.status.toInt(), 200);
    QCOMPARE(next.json(), (QJsonObject{{"status", "empty"}}));
}

// Creates a QCoreApplication, enough for the event loop that networking needs, without a display.
// The moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestLocalService)
#include "test_local_service.moc"
