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
    // Each redirect is judged by the caller's rule before it is followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);

    // A GET carries no body and no Content-Length; only a POST uploads.
    QNetworkReply *const sent = verb == "POST"  ? network.post(request, body)
                                : verb == "GET" ? network.get(request)
                                                : network.sendCustomRequest(request, verb, body);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(sent, [](QNetworkReply *r) { r->deleteLater(); });

    // Refusals end the transfer from a queued call: aborting inside one of the reply's own signals would finish it,
    // and so end this exchange, while Qt is still inside that signal.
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
    // Every hop is judged against the request as first made: the reply's own URL already names the new target when
    // Qt asks.
    const QUrl first = request.url();
    QObject::connect(sent, &QNetworkReply::redirected, sent, [&, sent](const QUrl &to) {
        const QString why =
            options.redirect ? options.redirect(first, to) : QStringLiteral("Redirects are not followed");
        if (why.isEmpty())
            emit sent->redirectAllowed();
        else
            refuse(HttpFailure::Redirect, why);
    });
    QObject::connect(sent, &QNetworkReply::downloadProgress, sent, [&](qint64 received, qint64 total) {
        if (received > options.maxBodyBytes || total > options.maxBodyBytes)
            refuse(HttpFailure::TooLarge,
                   QStringLiteral("The answer is larger than %1; it was refused").arg(megabytes(options.maxBodyBytes)));
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, sent, [&] {
        refuse(HttpFailure::TooSlow, QStringLiteral("The whole answer did not arrive within %1; the request was ended")
                                         .arg(seconds(options.deadline)));
    });
    deadline.start(options.deadline);

    co_await reply.get();
    deadline.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (result.failure != HttpFailure::None) {
        // Refused above; its own reason stands.
    } else if (status.isValid() && !transferBroke(error)) {
        result.answered = true;
        result.status = status.toInt();
        result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        if (result.contentType.isEmpty())
            result.contentType = reply->rawHeader("Content-Type");
        result.body = reply->readAll();
    } else if (error == QNetworkReply::OperationCanceledError) {
        // Nothing else of ours aborts a reply, so a cancel is the transfer timer firing.
        result.failure = HttpFailure::Transport;
        result.error =
            QStringLiteral("No data sent or received for %1; the request timed out").arg(seconds(options.inactivity));
    } else {
        result.failure = HttpFailure::Transport;
        // Qt names the whole address in some of its texts; a signed one must not reach the log.
        result.error = reply->errorString().replace(reply->url().toString(), loggableUrl(reply->url()));
        result.error.replace(request.url().toString(), loggableUrl(request.url()));
    }
    co_return result;
}

} // namespace zelmora
