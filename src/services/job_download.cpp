#include "services/job_download.h"

#include "logging.h"
#include "services/http_exchange.h"

#include <QNetworkRequest>
#include <QUrl>

#include <stdexcept>

namespace zelmora {

QCoro::Task<std::optional<QByteArray>> downloadJobFile(QNetworkAccessManager &network, QString url,
                                                       DownloadLimits limits, int *status)
{
    try {
        const QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid())
            throw std::invalid_argument(
                QStringLiteral("Invalid URL '%1': %2").arg(loggableUrl(QUrl(url)), parsed.errorString()).toStdString());
        // The server names the file; only web downloads, so no answer can make the agent print a local file, and
        // over TLS, so no one on the shop's network can swap the file on its way.
        if (const QString refused = secureWebUrlError(parsed); !refused.isEmpty())
            throw std::invalid_argument(
                QStringLiteral("'%1' is not downloaded: %2").arg(loggableUrl(parsed), refused).toStdString());
        HttpOptions options;
        options.inactivity = limits.inactivity;
        options.deadline = limits.deadline;
        options.maxBodyBytes = limits.maxBytes;
        // A file may move (storage hands out signed addresses), but never off TLS.
        options.redirect = [](const QUrl &, const QUrl &to) {
            const QString refused = secureWebUrlError(to);
            return refused.isEmpty()
                       ? QString()
                       : QStringLiteral("The download was redirected to '%1': %2").arg(loggableUrl(to), refused);
        };
        qCDebug(lcJobs).noquote() << "Downloading " + loggableUrl(parsed);
        const HttpResult result = co_await exchange(network, QNetworkRequest(parsed), "GET", {}, options);
        if (result.failure == HttpFailure::TooLarge) {
            qCCritical(lcJobs).noquote() << QStringLiteral("Download refused: the file is larger than %1 MB")
                                                .arg(limits.maxBytes / (1024 * 1024));
            co_return std::nullopt;
        }
        if (!result.answered)
            throw std::runtime_error(result.error.toStdString());
        if (status)
            *status = result.status;
        if (result.status != 200)
            co_return std::nullopt;
        co_return result.body;
    } catch (const std::exception &error) {
        qCCritical(lcJobs).noquote() << "Download error: " + QString::fromUtf8(error.what());
    } catch (...) {
        qCCritical(lcJobs) << "Download error: unknown error";
    }
    co_return std::nullopt;
}

} // namespace zelmora
