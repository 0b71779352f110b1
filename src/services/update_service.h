#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>

class QNetworkAccessManager;

namespace zelmora {

class UrlOpener;

// Asks the service once per start whether a newer agent exists and, if so, opens its download page.
class UpdateService
{
public:
    UpdateService() = delete;

    // Ends quietly on any failure, with at most one log line; never throws.
    static QCoro::Task<void> checkForUpdates(QNetworkAccessManager &network, UrlOpener &opener, QString baseUrl,
                                             std::chrono::milliseconds inactivity = std::chrono::seconds(30));

    // True when `latest` is newer than `current`, compared numerically part by part. Throws std::invalid_argument
    // when a part of either is not a whole number.
    static bool _isNewerVersion(const QString &current, const QString &latest);

    // The running agent's version without a build suffix ("1.2.1+abc" -> "1.2.1").
    static QString currentVersion();
};

} // namespace zelmora
