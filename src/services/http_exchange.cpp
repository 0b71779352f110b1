#include "services/http_exchange.h"

#include <QCoro/QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace zelmora {

namespace {

// Qt turns every status from 400 up into a reply error of its own choosing (400 and 418 become
// ProtocolInvalidOperationError, 407 ProxyAuthenticationRequiredError, others fall in the content or server
// ranges), so the error code cannot tell an answer from a failure. What can: the errors that only the transfer
// itself raises, from the connection, a proxy connection or a broken answer. A reply with a status and none of
// those is an answer, whatever its status; one that broke after its status came (reset, time-out, body cut short)
// is incomplete and is a transport failure.
bool transferBroke(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ConnectionRefusedError && error <= QNetworkReply::UnknownNetworkError) ||
           (error >= QNetworkReply::ProxyConnectionRefusedError && error <= QNetworkReply::ProxyTimeoutError) ||
           error == QNetworkReply::UnknownProxyError || error == QNetworkReply::ProtocolFailure;
}

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'g', 4) + QStringLiteral(" MB");
}

QString seconds(std::chrono::milliseconds duration)
{
    return QString::number(std::chrono::duration<double>(duration).count()) + QStringLiteral(" s");
}

} // namespace

QString loggableUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QString sameOriginOnly(const QUrl &from, const QUrl &to)
{
    if (from.scheme().compare(to.scheme(), Qt::CaseInsensitive) == 0 &&
        from.host().compare(to.host(), Qt::CaseInsensitive) == 0 && from.port(-1) == to.port(-1))
        return {};
    return QStringLiteral("The server redirected the request to another site (%1); it was not followed")
        .arg(loggableUrl(to));
}

QString secureWebUrlError(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https"))
        return {};
    if (scheme == QStringLiteral("http")) {
        const QString host = url.host();
        if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback())
            return {};
        return QStringLiteral("Plain http is allowed only to this computer, not to '%1'").arg(host);
    }
    return QStringLiteral("Only https addresses are allowed, not '%1'").arg(url.scheme());
}

namespace {

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QNetworkReply *send(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &verb,
                    const QByteArray &body)
{
    // A GET carries no body and no Content-Length; only a POST uploads.
    return verb == "POST"  ? network.post(request, body)
           : verb == "GET" ? network.get(request)
                           : network.sendCustomRequest(request, verb, body);
}

// Turns the request into the next hop after a redirect to `to`, as browsers and Qt do: 307 and 308 repeat the request
// as it was; the others fetch the new address, with nothing sent along.
void redirectTo(QNetworkRequest &request, QByteArray &verb, QByteArray &body, int status, const QUrl &to)
{
    if (status != 307 && status != 308 && verb != "HEAD") {
        verb = "GET";
        body.clear();
        request.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
        request.setHeader(QNetworkRequest::ContentLengthHeader, QVariant());
    }
    request.setUrl(to);
}

} // namespace

QCoro::Task<HttpResult> exchange(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body, HttpOptions options)
{
    HttpResult result;
    if (!request.url().isValid() || request.url().isRelative()) {
        result.failure = HttpFailure::Transport;
        result.error = QStringLiteral("Invalid URL '%1'").arg(loggableUrl(request.url()));
        co_return result;
    }
    // Qt restarts the transfer timer on every byte sent or received, which makes it an inactivity timeout.
    request.setTransferTimeout(static_cast<int>(options.inactivity.count()));
    // The agent keeps no cookies: a cookie the service sets at sign-in would otherwise go out again with job-file
    // downloads from other hosts and with the update check, none of which may carry credentials.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Redirects are followed here, each hop a request of its own, rather than by Qt: Qt 6.4's HTTP/1 channel, asked
    // to follow a 307 with a body, now and then sends the first request twice on its connection and then fails the
    // followed one with an error left over from the first ("Unknown error").
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // Every hop is judged against the request as first made, and the deadline holds for all of them together.
    const QUrl first = request.url();
    int redirectsLeft = request.maximumRedirectsAllowed();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(options.deadline);

    for (;;) {
        QNetworkReply *const sent = send(network, request, verb, body);
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(sent,
                                                                        [](QNetworkReply *r) { r->deleteLater(); });

        // Refusals end the transfer from a queued call: aborting inside one of the reply's own signals would finish
        // it, and so end this exchange, while Qt is still inside that signal.
        const auto refuse = [&result, target = QPointer<QNetworkReply>(sent)](HttpFailure failure, const QString &why) {
            if (result.failure != HttpFailure::None)
                return;
            result.failure = failure;
            result.error = why;
            QMetaObject::invokeMethod(
                target,
                [target] {
                    if (target)
                        target->abort();
                },
                Qt::QueuedConnection);
        };
        const QMetaObject::Connection progress =
            QObject::connect(sent, &QNetworkReply::downloadProgress, sent, [&](qint64 received, qint64 total) {
                if (received > options.maxBodyBytes || total > options.maxBodyBytes)
                    refuse(HttpFailure::TooLarge, QStringLiteral("The answer is larger than %1; it was refused")
                                                      .arg(megabytes(options.maxBodyBytes)));
            });
        const QMetaObject::Connection late = QObject::connect(&deadline, &QTimer::timeout, sent, [&] {
            refuse(HttpFailure::TooSlow,
                   QStringLiteral("The whole answer did not arrive within %1; the request was ended")
                       .arg(seconds(options.deadline)));
        });

        co_await reply.get();
        // The next hop's reply gets watchers of its own; these refer to this pass's refusal.
        QObject::disconnect(progress);
        QObject::disconnect(late);

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        if (result.failure != HttpFailure::None) {
            // Refused above; its own reason stands.
        } else if (status.isValid() && !transferBroke(error)) {
            const int code = status.toInt();
            const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
            if (isRedirect(code) && location.isValid() && !location.isEmpty()) {
                const QUrl to = request.url().resolved(location);
                QString why =
                    options.redirect ? options.redirect(first, to) : QStringLiteral("Redirects are not followed");
                if (why.isEmpty() && redirectsLeft-- <= 0)
                    why = QStringLiteral("The server redirected the request more than %1 times")
                              .arg(request.maximumRedirectsAllowed());
                if (!why.isEmpty()) {
                    result.failure = HttpFailure::Redirect;
                    result.error = why;
                    break;
                }
                redirectTo(request, verb, body, code, to);
                continue;
            }
            result.answered = true;
            result.status = code;
            result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
            if (result.contentType.isEmpty())
                result.contentType = reply->rawHeader("Content-Type");
            result.body = reply->readAll();
        } else if (error == QNetworkReply::OperationCanceledError) {
            // Nothing else of ours aborts a reply, so a cancel is the transfer timer firing.
            result.failure = HttpFailure::Transport;
            result.error = QStringLiteral("No data sent or received for %1; the request timed out")
                               .arg(seconds(options.inactivity));
        } else {
            result.failure = HttpFailure::Transport;
            // Qt names the whole address in some of its texts; a signed one must not reach the log.
            result.error = reply->errorString().replace(reply->url().toString(), loggableUrl(reply->url()));
            result.error.replace(request.url().toString(), loggableUrl(request.url()));
        }
        break;
    }
    co_return result;
}

} // namespace zelmora
