/*
 * Runs an HTTP or HTTPS server that plays a print service from lists held in memory. Each request
 * goes from Server::handleRequest() to handle(), which records and announces it, then to answer(),
 * which picks a scripted response, an override or a built-in route, in that order. The
 * ScriptedResponse that comes back also says how to deliver it, and handleRequest() turns that
 * into a normal, stalled, truncated, unsized or endless reply. Job state joins the routes: queued
 * jobs are handed out by nextJob(), fetched through jobFile() and passed over once completeJob()
 * has noted their id. TLS has to be set up before listening, and job URLs depend on the port that
 * listen() obtained.
 */
#include "local_service.h"

#include <QAbstractHttpServer>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaEnum>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace zelmora::local {

namespace {

using Json = nlohmann::json;
using Fields = QHash<QString, QString>;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

ScriptedResponse jsonAnswer(const Json &json, int status = 200)
{
    return ScriptedResponse{status, QByteArray::fromStdString(json.dump()), "application/json", false};
}

// Errors go out with HTTP status 200 unless the caller gives another, so a client has to read the
// "status" field to notice a refused sign-in.
ScriptedResponse errorAnswer(const char *message, int status = 200)
{
    return jsonAnswer(Json{{"status", "error"}, {"message", message}}, status);
}

// QUrlQuery leaves '+' alone, but in a form body it stands for a space: browsers write it so and PHP reads it so.
// Repeated names keep the last value, as PHP does.
Fields decodeForm(const QByteArray &encoded)
{
    Fields fields;
    for (const QByteArray &pair : encoded.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first '=' separates, so "a=b=c" gives the name "a" and the value "b=c". A pair
        // without '=' is a name with an empty value.
        const qsizetype equals = pair.indexOf('=');
        QByteArray name = equals < 0 ? pair : pair.left(equals);
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        // The '+' signs must be replaced before percent-decoding, or an escaped plus would turn
        // into a space too: "a%2Bb+c" has to become "a+b c".
        name.replace('+', ' ');
        value.replace('+', ' ');
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return fields;
}

// Like PHP's $_POST, the body only counts as form fields when it says it is a form.
Fields formFields(const RecordedRequest &request)
{
    // Parameters are cut off first, so "application/x-www-form-urlencoded; charset=UTF-8" still
    // counts as a form. A missing header gives an empty type and therefore no fields.
    const QByteArray type = request.header("Content-Type").split(';').first().trimmed().toLower();
    if (type != "application/x-www-form-urlencoded")
        return {};
    return decodeForm(request.body);
}

Fields queryFields(const RecordedRequest &request)
{
    const qsizetype question = request.target.indexOf('?');
    return question < 0 ? Fields() : decodeForm(request.target.mid(question + 1));
}

QByteArray contentTypeFor(const QString &fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("pdf"))
        return "application/pdf";
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return "image/jpeg";
    if (suffix == QLatin1String("png"))
        return "image/png";
    return "application/octet-stream";
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    // Qt's parser names only the methods it knows; any other shows as UNKNOWN.
    const char *key = QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(method));
    // The enum keys are spelled like "Get", while the routes in answer() compare with "GET".
    return key ? QByteArray(key).toUpper() : QByteArray("UNKNOWN");
}

// A zero linger time makes closing the socket send a reset instead of an orderly close.
void resetConnection(QTcpSocket *socket)
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    ::setsockopt(socket->socketDescriptor(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&option),
                 sizeof option);
    socket->abort();
}

void cutShort(QTcpSocket *socket, CutOff cutOff)
{
    if (cutOff == CutOff::Close) {
        // Sends what is buffered, then closes.
        socket->disconnectFromHost();
        return;
    }
    // The reset must come after the partial body has reached the client, or it would see a refused answer and not
    // one cut mid-body; a reset discards anything still unsent.
    while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(1000)) {
    }
    // bytesToWrite() counts only Qt's own buffer, so the pause gives the system time to deliver
    // what it has accepted. With the socket as context, the call is dropped if the socket is
    // destroyed first.
    QTimer::singleShot(100, socket, [socket] { resetConnection(socket); });
}

} // namespace

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // When a header is repeated, the first one received wins.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray RecordedRequest::path() const
{
    const qsizetype question = target.indexOf('?');
    return question < 0 ? target : target.left(question);
}

// QAbstractHttpServer hands over the socket itself, which is what lets a request be recorded and then left
// unanswered, and lets any status go out, not just the ones the router knows.
class LocalService::Server : public QAbstractHttpServer
{
public:
    explicit Server(LocalService *owner) : _owner(owner) {}

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    // Nothing to do here, because handleRequest() claims every request by returning true.
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}

private:
    LocalService *_owner;
};

// Fetches the answer, then chooses the delivery. Stalling is tested first, then the two forms
// without a Content-Length, which are written by hand; everything else goes through the responder
// in the order status line, headers, body.
bool LocalService::Server::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    const ScriptedResponse response = _owner->handle(request);
    // Returning true marks the request as handled although nothing was written, which keeps the
    // client waiting.
    if (response.stall)
        return true;
    if (response.closeDelimited || !response.streamChunk.isEmpty()) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " \r\n";
        if (!response.contentType.isEmpty())
            head += "Content-Type: " + response.contentType + "\r\n";
        for (const auto &[name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        socket->write(head + "Connection: close\r\n\r\n");
        if (response.streamChunk.isEmpty()) {
            socket->write(response.body);
            // disconnectFromHost() sends the buffered body before it closes, and that close is how
            // the client learns where the body ends.
            socket->disconnectFromHost();
            return true;
        }
        // The timer is a child of the socket, so the stream cannot outlive its connection.
        auto *timer = new QTimer(socket);
        timer->setInterval(std::max(response.streamIntervalMs, 1));
        // The chunk is captured by value because the response is gone when the timer fires. With a
        // 1000-byte chunk, writing goes on while at most 4000 bytes are pending, so no more than
        // 5000 are pending after a write.
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, chunk = response.streamChunk] {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            // Only as fast as the client reads: the stand-in's own memory stays small however long it goes on.
            if (socket->bytesToWrite() < 4 * chunk.size() + 1)
                socket->write(chunk);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, timer, &QTimer::stop);
        timer->start();
        return true;
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    // Only codes that exist in the enum may be cast to it; the others need a status line written
    // by hand.
    if (QMetaEnum::fromType<QHttpServerResponder::StatusCode>().valueToKey(response.status)) {
        responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
    } else {
        // For a code it has no reason phrase for, Qt 6.4 ends the status line right after the code, dropping the
        // space the grammar requires; an empty reason phrase is valid.
        socket->write("HTTP/1.1 " + QByteArray::number(response.status) + " \r\n");
    }
    if (!response.contentType.isEmpty())
        responder.writeHeader("Content-Type", response.contentType);
    for (const auto &[name, value] : response.headers)
        responder.writeHeader(name, value);
    // The full size is announced even if less is sent. With a 10-byte body and sentBodyBytes at 4,
    // the client is promised 10 bytes and gets 4. A value of 0 sends the headers alone.
    responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
    if (response.sentBodyBytes < 0) {
        responder.writeBody(response.body);
        return true;
    }
    responder.writeBody(response.body.left(response.sentBodyBytes));
    cutShort(socket, response.cutOff);
    return true;
}

LocalService::LocalService(QObject *parent) : QObject(parent), _server(std::make_unique<Server>(this)) {}

// Defined here because destroying the unique_ptr needs the complete Server type, which exists only
// in this file.
LocalService::~LocalService() = default;

void LocalService::enableTls(const QSslCertificate &certificate, const QSslKey &key)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    _tls = configuration;
}

// Port 0 lets the system choose a free port, so the port is read back after listening. On failure
// the address and port of the previous listen() stay as they were, and only the error text
// changes.
quint16 LocalService::listen(const QHostAddress &address, quint16 port)
{
    // QAbstractHttpServer::listen() swallows the reason for a failure; a server of our own keeps it.
    std::unique_ptr<QTcpServer> server;
    if (_tls) {
        auto ssl = std::make_unique<QSslServer>();
        ssl->setSslConfiguration(*_tls);
        server = std::move(ssl);
    } else {
        server = std::make_unique<QTcpServer>();
    }
    if (!server->listen(address, port)) {
        _error = server->errorString();
        return 0;
    }
    _address = address;
    _port = server->serverPort();
    _error.clear();
    // bind() takes ownership, hence release(). It comes last so that a listener that failed is
    // destroyed by its unique_ptr and never reaches the HTTP server.
    _server->bind(server.release());
    return _port;
}

// _address and _port are left alone, which lets a caller pass port() to listen() and return to the
// same place.
void LocalService::stopListening()
{
    for (QTcpServer *server : _server->servers()) {
        // Open connections are the listener's children; aborting them lets the HTTP server drop its state for each.
        for (QTcpSocket *socket : server->findChildren<QTcpSocket *>())
            socket->abort();
        server->close();
        server->deleteLater();
    }
}

QString LocalService::errorString() const
{
    return _error;
}

QString LocalService::baseUrl() const
{
    QUrl url;
    url.setScheme(_tls ? QStringLiteral("https") : QStringLiteral("http"));
    // Clients reach a wildcard listener through loopback.
    const bool wildcard = _address == QHostAddress::Any || _address == QHostAddress::AnyIPv4;
    url.setHost(wildcard || _address.isNull() ? QStringLiteral("127.0.0.1") : _address.toString());
    url.setPort(_port);
    return url.toString();
}

void LocalService::addShop(const Shop &shop)
{
    _shops.append(shop);
}

QString LocalService::queueJob(const QString &shopId, const QueuedJob &job)
{
    StoredJob stored{shopId, job};
    // A chosen id is one above the highest in the whole queue, not just this shop's: after 3 and 7
    // comes 8. File lookup and completion compare ids without the shop, so ids have to differ
    // across shops. An id set by the caller is kept as given.
    if (stored.job.jobId == 0) {
        qint64 highest = 0;
        for (const StoredJob &existing : std::as_const(_jobs))
            highest = std::max(highest, existing.job.jobId);
        stored.job.jobId = highest + 1;
    }
    _jobs.append(stored);
    // The URL contains the id, so it has to be built from the stored copy after numbering, not
    // from the argument.
    return fileUrlOf(stored.job);
}

QList<qint64> LocalService::completedJobs() const
{
    return _completed;
}

std::optional<Pricing> LocalService::pricing(const QString &shopId) const
{
    const auto found = _pricing.constFind(shopId);
    if (found == _pricing.cend())
        return std::nullopt;
    return *found;
}

void LocalService::setLatestVersion(const QString &version, const QString &downloadUrl)
{
    _latest = qMakePair(version, downloadUrl);
}

void LocalService::script(const QByteArray &path, const ScriptedResponse &response)
{
    _scripts[path].append(response);
}

void LocalService::setOverride(const QByteArray &path, const std::optional<ScriptedResponse> &response)
{
    if (response)
        _overrides.insert(path, *response);
    else
        _overrides.remove(path);
}

QList<RecordedRequest> LocalService::requests() const
{
    return _requests;
}

void LocalService::clearRequests()
{
    _requests.clear();
}

// Rebuilds the request target and records the request before answering, so stalled and scripted
// requests show up in requests() as well. A directly connected slot runs before answer() and can
// still script the reply to this very request.
ScriptedResponse LocalService::handle(const QHttpServerRequest &request)
{
    RecordedRequest recorded;
    recorded.method = methodName(request.method());
    const QUrl url = request.url();
    // The path stays percent-encoded because jobFile() has to tell an escaped '/' from a real one.
    recorded.target = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery())
        recorded.target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    recorded.headers = request.headers();
    recorded.body = request.body();

    _requests.append(recorded);
    emit requestReceived(recorded);
    return answer(recorded);
}

ScriptedResponse LocalService::answer(const RecordedRequest &request)
{
    const QByteArray path = request.path();
    // Scripts and overrides match on the path alone, whatever the method. Two scripted answers
    // serve the next two requests; the emptied entry is then erased and the third request falls
    // through to the override or the route.
    if (const auto scripted = _scripts.find(path); scripted != _scripts.end() && !scripted->isEmpty()) {
        const ScriptedResponse response = scripted->takeFirst();
        if (scripted->isEmpty())
            _scripts.erase(scripted);
        return response;
    }
    if (const auto overridden = _overrides.constFind(path); overridden != _overrides.cend())
        return *overridden;

    // The method is part of each route, so a GET to the sign-in path ends in the 404 below.
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    if (post && path == "/api/agent-login.php")
        return signIn(request);
    if (get && path == "/api/jobs.php")
        return nextJob(request);
    if (post && path == "/api/job-complete.php")
        return completeJob(request);
    if (post && path == "/api/update-pricing.php")
        return updatePricing(request);
    if (get && path == "/api/check-update.php")
        return latestVersion();
    if (get && path.startsWith("/files/"))
        return jobFile(request);
    if (post && path == "/demo/queue" && _uploadShop)
        return upload(request);
    return errorAnswer("Not found", 404);
}

// Email and password must both match the same shop exactly. The api_key returned here is the one
// updatePricing() later asks for.
ScriptedResponse LocalService::signIn(const RecordedRequest &request) const
{
    const Fields fields = formFields(request);
    const QString email = fields.value(QStringLiteral("email"));
    const QString password = fields.value(QStringLiteral("password"));
    for (const Shop &shop : _shops) {
        if (shop.email == email && shop.password == password) {
            return jsonAnswer(Json{{"status", "success"},
                                   {"message", "Login successful"},
                                   {"shop_id", utf8(shop.shopId)},
                                   {"shop_name", utf8(shop.shopName)},
                                   {"api_key", utf8(shop.apiKey)}});
        }
    }
    return errorAnswer("Invalid email or password");
}

// Changes nothing, so repeated polls get the same answer until completeJob() adds the id. With
// jobs 1 and 2 queued, job 1 is returned each time until it is reported, then job 2, then "empty".
ScriptedResponse LocalService::nextJob(const RecordedRequest &request) const
{
    const QString shopId = queryFields(request).value(QStringLiteral("shop_id"));
    const bool known = std::any_of(_shops.cbegin(), _shops.cend(), [&](const Shop &s) { return s.shopId == shopId; });
    if (!known)
        return errorAnswer("Unknown shop");
    // The real service keeps handing out the same job until it is reported, so the agent must not print it twice.
    for (const StoredJob &stored : _jobs) {
        if (stored.shopId != shopId || _completed.contains(stored.job.jobId))
            continue;
        const QueuedJob &job = stored.job;
        return jsonAnswer(Json{{"status", "success"},
                               {"job_id", job.jobId},
                               {"file_url", utf8(fileUrlOf(job))},
                               {"copies", job.copies},
                               {"color", utf8(job.color)},
                               {"layout", utf8(job.layout)}});
    }
    return jsonAnswer(Json{{"status", "empty"}});
}

ScriptedResponse LocalService::completeJob(const RecordedRequest &request)
{
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // it gets the same 400 as a missing id. A job_id of "5" or 5.0 is refused too, since only
    // integers pass.
    const Json body = Json::parse(request.body.cbegin(), request.body.cend(), nullptr, false);
    if (!body.is_object() || !body.contains("job_id") || !body["job_id"].is_number_integer())
        return errorAnswer("Bad request", 400);
    _completed.append(body["job_id"].get<qint64>());
    return jsonAnswer(Json{{"status", "success"}});
}

// The id and key must belong to the same shop. An accepted update replaces all four stored values,
// so a field left out of the form becomes empty instead of keeping its earlier text.
ScriptedResponse LocalService::updatePricing(const RecordedRequest &request)
{
    const Fields fields = formFields(request);
    const QString shopId = fields.value(QStringLiteral("shop_id"));
    const QString apiKey = fields.value(QStringLiteral("api_key"));
    const bool known = std::any_of(_shops.cbegin(), _shops.cend(), [&](const Shop &shop) {
        return !shop.shopId.isEmpty() && shop.shopId == shopId && shop.apiKey == apiKey;
    });
    if (!known)
        return errorAnswer("Invalid shop credentials");
    _pricing.insert(shopId,
                    Pricing{fields.value(QStringLiteral("price_bw")), fields.value(QStringLiteral("price_color")),
                            fields.value(QStringLiteral("print_mode")), fields.value(QStringLiteral("upi_id"))});
    return jsonAnswer(Json{{"status", "success"}, {"message", "Pricing updated successfully"}});
}

ScriptedResponse LocalService::latestVersion() const
{
    const QString version = _latest ? _latest->first : QStringLiteral("1.2.1");
    // The fallback is built on each call, so it follows the current scheme and port.
    const QString downloadUrl = _latest ? _latest->second : baseUrl() + QStringLiteral("/download");
    return jsonAnswer(Json{{"version", utf8(version)}, {"download_url", utf8(downloadUrl)}});
}

ScriptedResponse LocalService::jobFile(const RecordedRequest &request) const
{
    // Split before decoding so a '/' encoded inside the name stays part of it.
    const QList<QByteArray> segments = request.path().split('/');
    // "/files/7/a.pdf" splits into four parts, the first one empty because of the leading slash.
    // An unescaped extra slash makes five and is not found.
    if (segments.size() != 4)
        return errorAnswer("Not found", 404);
    bool numeric = false;
    const qint64 jobId = segments[2].toLongLong(&numeric);
    const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(segments[3]));
    // Id and name must both match. Completed jobs are not skipped, so their files can still be
    // fetched.
    for (const StoredJob &stored : _jobs) {
        if (numeric && stored.job.jobId == jobId && stored.job.fileName == name)
            return ScriptedResponse{200, stored.job.fileBytes, contentTypeFor(name), false};
    }
    return errorAnswer("Not found", 404);
}

void LocalService::acceptUploads(const QString &shopId)
{
    _uploadShop = shopId;
}

// The options come from the query because the body is the raw file. They start from the QueuedJob
// defaults, so an upload with just a name becomes one copy in "bw" with layout "1".
ScriptedResponse LocalService::upload(const RecordedRequest &request)
{
    const Fields fields = queryFields(request);
    QueuedJob job;
    // Only the base name: the name becomes part of a URL path and nothing more.
    job.fileName = QFileInfo(fields.value(QStringLiteral("name"))).fileName();
    job.fileBytes = request.body;
    // Stays true when copies is absent. A value like "abc" clears it, and together with the lower
    // limit of 1 that turns bad counts into a 400 before anything is queued.
    bool copiesOk = true;
    if (fields.contains(QStringLiteral("copies")))
        job.copies = fields.value(QStringLiteral("copies")).toLongLong(&copiesOk);
    job.color = fields.value(QStringLiteral("color"), job.color);
    job.layout = fields.value(QStringLiteral("layout"), job.layout);
    if (job.fileName.isEmpty() || job.fileBytes.isEmpty() || !copiesOk || job.copies < 1)
        return errorAnswer("Wants ?name=FILE_NAME[&copies=N&color=bw|color&layout=1|2] and the file as the body", 400);
    queueJob(*_uploadShop, job);
    // queueJob() appends, so the last entry is the new job with its assigned id.
    return jsonAnswer(Json{{"status", "success"}, {"job_id", _jobs.last().job.jobId}});
}

// Worked out on each call instead of stored, so jobs queued earlier get the new port after a later
// listen(). The name is fully escaped, '/' included, which keeps it a single path segment for
// jobFile() to decode: "my photo.jpg" becomes "my%20photo.jpg".
QString LocalService::fileUrlOf(const QueuedJob &job) const
{
    if (!job.fileUrl.isEmpty())
        return job.fileUrl;
    return baseUrl() + QStringLiteral("/files/") + QString::number(job.jobId) + QLatin1Char('/') +
           QString::fromLatin1(QUrl::toPercentEncoding(job.fileName));
}

} // namespace zelmora::local
