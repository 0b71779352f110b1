#include "services/update_service.h"

#include "logging.h"
#include "platform/url_opener.h"
#include "services/api_service.h"
#include "services/http_exchange.h"
#include "services/wire_format.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QUrl>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zelmora {

namespace {

std::vector<qint64> versionParts(const QString &version)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    std::vector<qint64> parts;
    for (const QString &part : version.split('.')) {
        const QString trimmed = part.trimmed();
        bool ok = false;
        const qint64 value = trimmed.toLongLong(&ok);
        if (!wholeNumber.match(trimmed).hasMatch() || !ok)
            throw std::invalid_argument(
                QStringLiteral("Version part '%1' of '%2' is not a whole number").arg(part, version).toStdString());
        parts.push_back(value);
    }
    return parts;
}

QString requireText(const nlohmann::ordered_json &answer, const char *key)
{
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string())
        throw std::invalid_argument(std::string("The answer's \"") + key + "\" is missing or not a text");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

bool UpdateService::_isNewerVersion(const QString &current, const QString &latest)
{
    // Both are read completely first, so a malformed current version is an error even when latest decides early.
    const std::vector<qint64> currentParts = versionParts(current);
    const std::vector<qint64> latestParts = versionParts(latest);
    for (size_t i = 0; i < latestParts.size(); ++i) {
        if (i >= currentParts.size() || latestParts[i] > currentParts[i])
            return true;
        if (latestParts[i] < currentParts[i])
            return false;
    }
    return false;
}

QString UpdateService::currentVersion()
{
    return QCoreApplication::applicationVersion().section('+', 0, 0);
}

QCoro::Task<void> UpdateService::checkForUpdates(QNetworkAccessManager &network, UrlOpener &opener, QString baseUrl,
                                                 std::chrono::milliseconds inactivity, ForeignPageConsent consent)
{
    try {
        const QNetworkRequest request(QUrl(baseUrl + QStringLiteral("/api/check-update.php")));
        HttpOptions options;
        options.inactivity = inactivity;
        const HttpResult result = co_await exchange(network, request, "GET", {}, options);
        if (!result.answered)
            throw std::runtime_error(result.error.toStdString());
        if (result.status != 200)
            co_return;
        const wire::DecodedText body = wire::decodeBody(result.body, result.contentType);
        if (!body.text)
            throw std::runtime_error(body.error.toStdString());
        const JsonValue answer = parseAnswerJson(body.text->toStdString());
        if (!answer.is_object())
            throw std::invalid_argument("The answer is not a JSON object");
        const QString latest = requireText(answer, "version");
        const QString downloadUrl = requireText(answer, "download_url");
        const QString current = currentVersion();
        if (_isNewerVersion(current, latest)) {
            qCInfo(lcUpdate).noquote() << "New version available: " + latest + " (Current: " + current + ")";
            const QUrl url(downloadUrl, QUrl::StrictMode);
            if (!url.isValid())
                throw std::invalid_argument(QStringLiteral("Download URL '%1' does not parse: %2")
                                                .arg(downloadUrl, url.errorString())
                                                .toStdString());
            // The page is opened without a word to the operator, so it must come over TLS; and a server that
            // answers for the service may only send the browser to the service's own site unless the operator says
            // otherwise.
            if (!opener.canOpen(url))
                co_return;
            if (url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0)
                throw std::invalid_argument(QStringLiteral("The download page '%1' is not an https address")
                                                .arg(loggableUrl(url))
                                                .toStdString());
            if (url.host().compare(QUrl(baseUrl).host(), Qt::CaseInsensitive) != 0) {
                qCInfo(lcUpdate).noquote() << "The download page is on another site (" + url.host() +
                                                  "); it opens only if the operator agrees";
                if (!consent || !co_await consent(url))
                    co_return;
            }
            opener.open(url);
        } else {
            qCInfo(lcUpdate).noquote() << "App is up to date (" + current + ")";
        }
    } catch (const std::exception &error) {
        qCCritical(lcUpdate).noquote() << "Failed to check for updates: " + QString::fromUtf8(error.what());
    } catch (...) {
        qCCritical(lcUpdate).noquote() << "Failed to check for updates: unknown error";
    }
}

} // namespace zelmora
