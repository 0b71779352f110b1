#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkRequest>
#include <QString>

#include <chrono>

class QNetworkAccessManager;

namespace zelmora {

// One silent connection must not hang a poll for ever: no byte either way for this long ends the request.
inline constexpr std::chrono::milliseconds kInactivityTimeout{30000};

// What came back from one HTTP exchange. `answered` is false for anything that is not a complete HTTP answer
// (refused, reset, TLS failure, time-out, a body cut short); `error` then says why.
struct HttpResult
{
    bool answered = false;
    QString error;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// Sends one request and waits for the whole answer. Never throws.
QCoro::Task<HttpResult> exchange(QNetworkAccessManager &network, QNetworkRequest request, QByteArray verb,
                                 QByteArray body = {}, std::chrono::milliseconds inactivity = kInactivityTimeout);

} // namespace zelmora
