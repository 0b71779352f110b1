#pragma once

#include "models/print_job.h"
#include "services/http_exchange.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>

class QNetworkAccessManager;

namespace zelmora {

// A decoded JSON value as the server sent it; key order is kept.
using JsonValue = nlohmann::ordered_json;
// What sign-in and the pricing push give back: the server's JSON object, or a fallback with "status" "error" and a
// fixed "message". It is a success exactly when "status" equals "success".
using Answer = nlohmann::ordered_json;

bool isSuccess(const Answer &answer);

// More names than any answer of the service holds. An object that keeps its key order finds each new key by a linear
// search, so a body of tens of thousands of keys would take seconds on the UI thread; such an answer is refused.
inline constexpr std::size_t kMaxAnswerKeys = 1000;

// Decodes JSON text as the service's answers are read. Throws nlohmann's parse errors, and std::length_error for more
// than kMaxAnswerKeys object keys in all.
JsonValue parseAnswerJson(const std::string &text);

// The agent's one client of the service's HTTP API. Every operation reports failure as a value and never throws.
class ApiService
{
public:
    ApiService(QNetworkAccessManager &network, std::optional<QString> apiKey, std::optional<QString> shopId,
               std::optional<QString> shopName, QString baseUrl = defaultBaseUrl());

    static QString defaultBaseUrl();

    const QString &baseUrl() const { return _baseUrl; }
    const std::optional<QString> &shopId() const { return _shopId; }
    const std::optional<QString> &shopName() const { return _shopName; }
    const std::optional<QString> &apiKey() const { return _apiKey; }
    void setShopId(std::optional<QString> shopId) { _shopId = std::move(shopId); }
    void setShopName(std::optional<QString> shopName) { _shopName = std::move(shopName); }
    void setApiKey(std::optional<QString> apiKey) { _apiKey = std::move(apiKey); }

    QCoro::Task<Answer> login(QString email, QString password);
    QCoro::Task<std::optional<PrintJob>> fetchNextJob();
    QCoro::Task<bool> markJobAsComplete(qint64 jobId);
    // The debug line written once the service has taken a job's report.
    static QString reportedLine(qint64 jobId);
    QCoro::Task<Answer> updatePricing(QString printMode, QString upiId, double bwRate, double colorRate);

    // Tests shorten the wait for a silent server.
    void setInactivityTimeout(std::chrono::milliseconds timeout) { _inactivityTimeout = timeout; }
    std::chrono::milliseconds inactivityTimeout() const { return _inactivityTimeout; }
    // Job files are fetched over the same connections as the API.
    QNetworkAccessManager &network() const { return _network; }

    // Decodes an answer body; none for an empty, undecodable or null body. Logs why, with the caller's context.
    std::optional<JsonValue> _parseJson(const QString &body, const QString &context) const;

private:
    HttpOptions _httpOptions() const;
    QCoro::Task<HttpResult> _post(const QString &path, const QByteArray &contentType, QByteArray body);

    QNetworkAccessManager &_network;
    QString _baseUrl;
    std::optional<QString> _shopId;
    std::optional<QString> _shopName;
    std::optional<QString> _apiKey;
    std::chrono::milliseconds _inactivityTimeout = kInactivityTimeout;
    std::chrono::milliseconds _answerDeadline = kAnswerDeadline;
};

} // namespace zelmora
