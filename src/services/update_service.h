#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <QUrl>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace zelmora {

class UrlOpener;

// Asks the operator whether a download page on a host other than the service's may be opened; true when they agree.
using ForeignPageConsent = std::function<QCoro::Task<bool>(QUrl page)>;

// Asks the service once per start whether a newer agent exists and, if so, opens its download page.
class UpdateService
{
public:
    UpdateService() = delete;

    // Ends quietly on any failure, with at most one log line; never throws. The download page must be https; one on
    // the service's own host opens at once, one elsewhere only when `consent` says the operator agreed (without
    // `consent`, never).
    static QCoro::Task<void> checkForUpdates(QNetworkAccessManager &network, UrlOpener &opener, QString baseUrl,
                                             std::chrono::milliseconds inactivity = std::chrono::seconds(30),
                                             ForeignPageConsent consent = {});

    // True when `latest` is newer than `current`, compared numerically part by part. Throws std::invalid_argument
    // when a part of either is not a whole number.
    static bool _isNewerVersion(const QString &current, const QString &latest);

    // The running agent's version without a build suffix ("1.2.1+abc" -> "1.2.1").
    static QString currentVersion();
};

} // namespace zelmora
