#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <memory>
#include <optional>

class QHttpServerRequest;

namespace zelmora::local {

struct RecordedRequest
{
    QByteArray method{};
    // Path plus query as sent, so tests see the encoding the agent chose. It passes through Qt's URL parser, which
    // decodes escaped unreserved characters and upper-cases escapes; what QUrl itself encodes comes back unchanged.
    QByteArray target{};
    QList<QPair<QByteArray, QByteArray>> headers{};
    QByteArray body{};

    // Header names are case-insensitive on the wire; empty when absent.
    QByteArray header(const QByteArray &name) const;
    QByteArray path() const;
};

struct Shop
{
    QString email{};
    QString password{};
    QString shopId{};
    QString shopName{};
    QString apiKey{};
};

struct QueuedJob
{
    // 0 lets the service pick the next free id.
    qint64 jobId = 0;
    QString fileName{};
    QByteArray fileBytes{};
    qint64 copies = 1;
    QString color = "bw";
    QString layout = "1";
    // When set, handed out as file_url instead of this service's own /files/ URL (e.g. to point the agent at a
    // host it must refuse, or at a file that does not exist).
    QString fileUrl{};
};

// Kept as the texts received: the agent's formatting of prices is part of what tests check.
struct Pricing
{
    QString priceBw{};
    QString priceColor{};
    QString printMode{};
    QString upiId{};
};

// How a response that is cut short ends its connection.
enum class CutOff
{
    Close, // an orderly close, as a server that crashed after sending part of the answer
    Reset, // a TCP reset, as a middlebox dropping the connection
};

struct ScriptedResponse
{
    int status = 200;
    QByteArray body{};
    // Empty sends no Content-Type header at all.
    QByteArray contentType = "application/json";
    // Accept the request and never answer, leaving the socket open, so only the client's own timeout can end it.
    bool stall = false;
    // When not negative: the headers announce the whole body, only this many of its bytes go out, and the connection
    // ends as `cutOff` says, so the client sees a body shorter than its Content-Length.
    qsizetype sentBodyBytes = -1;
    CutOff cutOff = CutOff::Close;
    // Further header lines, sent as given (a Set-Cookie, say).
    QList<QPair<QByteArray, QByteArray>> headers{};
    // The body's end is the connection's end: no Content-Length, "Connection: close", and the connection closed after
    // the body, as PHP's built-in server and many shared hosts answer.
    bool closeDelimited = false;
    // When not empty: after the headers (no Content-Length) this chunk goes out again and again, one every
    // `streamIntervalMs` (at least 1 ms, and no faster than the client takes it), until the client goes away; an
    // endless download, or with a long interval a trickle.
    QByteArray streamChunk{};
    int streamIntervalMs = 0;
};

// An in-process stand-in for the scan-and-print service, spoken to over real loopback HTTP(S).
class LocalService : public QObject
{
    Q_OBJECT

public:
    explicit LocalService(QObject *parent = nullptr);
    ~LocalService() override;

    // Must come before listen().
    void enableTls(const QSslCertificate &certificate, const QSslKey &key);
    // Returns the bound port, 0 on failure (see errorString()).
    quint16 listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    QString errorString() const;
    // Closes the listening socket and every open connection, so clients are refused until listen() is called again
    // (with port() to come back where clients expect it).
    void stopListening();
    quint16 port() const { return _port; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
    QString baseUrl() const;

    void addShop(const Shop &shop);
    // Returns the URL the job's file is served at (its fileUrl when that was set); call after listen(), the URL
    // names the port.
    QString queueJob(const QString &shopId, const QueuedJob &job);
    // Every report in arrival order, repeats included, so a double report shows.
    QList<qint64> completedJobs() const;
    std::optional<Pricing> pricing(const QString &shopId) const;
    void setLatestVersion(const QString &version, const QString &downloadUrl);
    // Lets anyone on this machine add a job for the shop with POST /demo/queue?name=&copies=&color=&layout=, the
    // file as the body: how a demo feeds the agent new work while it runs. Off unless called.
    void acceptUploads(const QString &shopId);

    // One-shot answers, first in first out per path (query ignored). They are used before any override.
    void script(const QByteArray &path, const ScriptedResponse &response);
    // Answers every request to the path until cleared with std::nullopt.
    void setOverride(const QByteArray &path, const std::optional<ScriptedResponse> &response);

    QList<RecordedRequest> requests() const;
    void clearRequests();

signals:
    void requestReceived(const zelmora::local::RecordedRequest &request);

private:
    class Server;

    struct StoredJob
    {
        QString shopId;
        QueuedJob job;
    };

    ScriptedResponse handle(const QHttpServerRequest &request);
    ScriptedResponse answer(const RecordedRequest &request);
    ScriptedResponse signIn(const RecordedRequest &request) const;
    ScriptedResponse nextJob(const RecordedRequest &request) const;
    ScriptedResponse completeJob(const RecordedRequest &request);
    ScriptedResponse updatePricing(const RecordedRequest &request);
    ScriptedResponse latestVersion() const;
    ScriptedResponse jobFile(const RecordedRequest &request) const;
    ScriptedResponse upload(const RecordedRequest &request);
    QString fileUrlOf(const QueuedJob &job) const;

    std::unique_ptr<Server> _server;
    std::optional<QSslConfiguration> _tls;
    QHostAddress _address;
    quint16 _port = 0;
    QString _error;

    QList<Shop> _shops;
    QList<StoredJob> _jobs;
    QList<qint64> _completed;
    QHash<QString, Pricing> _pricing;
    std::optional<QPair<QString, QString>> _latest;
    std::optional<QString> _uploadShop;

    QHash<QByteArray, QList<ScriptedResponse>> _scripts;
    QHash<QByteArray, ScriptedResponse> _overrides;
    QList<RecordedRequest> _requests;
};

} // namespace zelmora::local

Q_DECLARE_METATYPE(zelmora::local::RecordedRequest)
