#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace zelmora {

// One silent connection must not hang a poll for ever: no byte either way for this long ends the request.
inline constexpr std::chrono::milliseconds kInactivityTimeout{30000};
// A trickle of bytes keeps the inactivity timer from firing, so every request also has a deadline for its whole answer.
inline constexpr std::chrono::milliseconds kAnswerDeadline{120000};
// The service's answers are small JSON objects; an answer past this is refused before it is decoded.
inline constexpr qint64 kMaxAnswerBytes = qint64(1) << 20;

// Why an exchange did not give a complete answer.
enum class HttpFailure
{
    None,
    Transport, // refused, reset, TLS failure, inactivity time-out, a body cut short
    TooLarge,  // the answer is larger than the exchange allows
    TooSlow,   // the whole answer did not arrive before the deadline
    Redirect,  // a redirect the exchange does not follow
};

// Decides whether a redirect of the request first made to `from` on to `to` is followed: an empty text follows it, any
// other text says why not.
using RedirectRule = std::function<QString(const QUrl &from, const QUrl &to)>;

// A redirect is followed only to the same scheme, host and port: a request that carries the api key in its body must
// not be sent on to anyone else.
QString sameOriginOnly(const QUrl &from, const QUrl &to);

// Whether a URL named by the service may be fetched or opened: https, or plain http to this machine only (a
// stand-in on loopback). Empty when it may, else why not.
QString secureWebUrlError(const QUrl &url);

// A URL as it may be logged: without user info, query or fragment, where signed addresses keep their tokens.
QString loggableUrl(const QUrl &url);

struct HttpOptions
{
    std::chrono::milliseconds inactivity = kInactivityTimeout;
    std::chrono::milliseconds deadline = kAnswerDeadline;
    qint64 maxBodyBytes = kMaxAnswerBytes;
    RedirectRule redirect = sameOriginOnly;
};

// What came back from one HTTP exchange. `answered` is false for anything that is not a complete HTTP answer;
// `failure` and `error` then say why.
struct HttpResult
{
    bool answered = false;
    HttpFailure failure = HttpFailure::None;
    QString error;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// Sends one request ("GET" or "POST"; a POST with `body`) and waits for the whole answer. Never throws.
QCoro::Task<HttpResult> exchange(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body = {}, HttpOptions options = {});

} // namespace zelmora
