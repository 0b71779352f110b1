#include "services/http_exchange.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>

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

} // namespace

QCoro::Task<HttpResult> exchange(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body, std::chrono::milliseconds inactivity)
{
    HttpResult result;
    if (!request.url().isValid() || request.url().isRelative()) {
        result.error = QStringLiteral("Invalid URL '%1'").arg(request.url().toString());
        co_return result;
    }
    // Qt restarts the transfer timer on every byte sent or received, which makes it an inactivity timeout.
    request.setTransferTimeout(static_cast<int>(inactivity.count()));
    // The agent keeps no cookies: a cookie the service sets at sign-in would otherwise go out again with job-file
    // downloads from other hosts and with the update check, none of which may carry credentials.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network.sendCustomRequest(request, verb, body),
                                                                    [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply.get();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (status.isValid() && !transferBroke(error)) {
        result.answered = true;
        result.status = status.toInt();
        result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        if (result.contentType.isEmpty())
            result.contentType = reply->rawHeader("Content-Type");
        result.body = reply->readAll();
    } else if (error == QNetworkReply::OperationCanceledError) {
        // Nothing of ours aborts a reply, so a cancel is the transfer timer firing.
        result.error = QStringLiteral("No data sent or received for %1 s; the request timed out")
                           .arg(std::chrono::duration<double>(inactivity).count());
    } else {
        result.error = reply->errorString();
    }
    co_return result;
}

} // namespace zelmora
