#include "services/api_service.h"

#include "build_config.h"
#include "logging.h"
#include "services/wire_format.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <stdexcept>

namespace zelmora {

namespace {

// A failure on the way that the operation turns into its failure value; its text goes to the log.
class RequestError : public std::runtime_error
{
public:
    explicit RequestError(const QString &text) : std::runtime_error(text.toStdString()) {}
};

Answer fallback(const char *message)
{
    Answer answer = Answer::object();
    answer["status"] = "error";
    answer["message"] = message;
    return answer;
}

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// The answer body as text, or RequestError when it is not valid in its charset.
QString decodedBody(const HttpResult &result)
{
    wire::DecodedText decoded = wire::decodeBody(result.body, result.contentType);
    if (!decoded.text)
        throw RequestError(decoded.error);
    return *decoded.text;
}

void requireAnswered(const HttpResult &result)
{
    if (!result.answered)
        throw RequestError(result.error);
}

const char *jsonTypeName(const JsonValue &value)
{
    if (value.is_array())
        return "an array";
    if (value.is_string())
        return "a text";
    if (value.is_boolean())
        return "a boolean";
    return "a number";
}

void requireObject(const JsonValue &value)
{
    if (!value.is_object())
        throw RequestError(QStringLiteral("The answer is %1, not a JSON object").arg(jsonTypeName(value)));
}

} // namespace

bool isSuccess(const Answer &answer)
{
    if (!answer.is_object())
        return false;
    const auto status = answer.find("status");
    return status != answer.end() && status->is_string() && status->get<std::string>() == "success";
}

JsonValue parseAnswerJson(const std::string &text)
{
    std::size_t keys = 0;
    return JsonValue::parse(text, [&keys](int, JsonValue::parse_event_t event, JsonValue &) {
        if (event == JsonValue::parse_event_t::key && ++keys > kMaxAnswerKeys)
            throw std::length_error("The answer holds more than " + std::to_string(kMaxAnswerKeys) + " keys");
        return true;
    });
}

ApiService::ApiService(QNetworkAccessManager &network, std::optional<QString> apiKey, std::optional<QString> shopId,
                       std::optional<QString> shopName, QString baseUrl)
    : _network(network), _baseUrl(std::move(baseUrl)), _shopId(std::move(shopId)), _shopName(std::move(shopName)),
      _apiKey(std::move(apiKey))
{}

QString ApiService::defaultBaseUrl()
{
    return QString::fromLatin1(build::kBaseUrl);
}

HttpOptions ApiService::_httpOptions() const
{
    HttpOptions options;
    options.inactivity = _inactivityTimeout;
    options.deadline = _answerDeadline;
    return options;
}

QCoro::Task<HttpResult> ApiService::_post(const QString &path, const QByteArray &contentType, QByteArray body)
{
    QNetworkRequest request(QUrl(_baseUrl + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    co_return co_await exchange(_network, request, "POST", std::move(body), _httpOptions());
}

QCoro::Task<Answer> ApiService::login(QString email, QString password)
{
    try {
        const QByteArray form =
            wire::formBody({{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
        const HttpResult result =
            co_await _post(QStringLiteral("/api/agent-login.php"), "application/x-www-form-urlencoded", form);
        requireAnswered(result);
        if (result.status != 200)
            co_return fallback("Connection failed");
        std::optional<JsonValue> value = _parseJson(decodedBody(result), QStringLiteral("login"));
        if (!value)
            co_return fallback("Invalid server response");
        requireObject(*value);
        co_return std::move(*value);
    } catch (const std::exception &error) {
        qCCritical(lcApi).noquote() << "Login error: " + errorText(error);
    } catch (...) {
        qCCritical(lcApi).noquote() << "Login error: unknown error";
    }
    co_return fallback("Connection failed");
}

QCoro::Task<std::optional<PrintJob>> ApiService::fetchNextJob()
{
    if (!_shopId)
        co_return std::nullopt;
    try {
        // The id is escaped like a form value, so no id can reach beyond the query's one parameter.
        const QByteArray url = _baseUrl.toUtf8() + "/api/jobs.php?shop_id=" + wire::formEscape(*_shopId);
        const HttpResult result =
            co_await exchange(_network, QNetworkRequest(QUrl::fromEncoded(url)), "GET", {}, _httpOptions());
        requireAnswered(result);
        if (result.status != 200) {
            qCCritical(lcApi).noquote() << "Failed to fetch jobs: " + QString::number(result.status);
            co_return std::nullopt;
        }
        const std::optional<JsonValue> value = _parseJson(decodedBody(result), QStringLiteral("fetchNextJob"));
        if (!value)
            co_return std::nullopt;
        if (value->is_object()) {
            const auto status = value->find("status");
            if (status != value->end() && status->is_string() && status->get<std::string>() == "empty")
                co_return std::nullopt;
        }
        co_return PrintJob::fromJson(*value);
    } catch (const std::exception &error) {
        qCCritical(lcApi).noquote() << "Error fetching jobs: " + errorText(error);
    } catch (...) {
        qCCritical(lcApi).noquote() << "Error fetching jobs: unknown error";
    }
    co_return std::nullopt;
}

QString ApiService::reportedLine(qint64 jobId)
{
    return QStringLiteral("The service took the report of job %1").arg(jobId);
}

QCoro::Task<bool> ApiService::markJobAsComplete(qint64 jobId)
{
    try {
        JsonValue body = JsonValue::object();
        body["job_id"] = jobId;
        body["status"] = "done";
        const HttpResult result = co_await _post(QStringLiteral("/api/job-complete.php"), "application/json",
                                                 QByteArray::fromStdString(body.dump()));
        requireAnswered(result);
        if (result.status != 200) {
            qCCritical(lcApi).noquote() << "Failed to complete job: " + QString::number(result.status);
            co_return false;
        }
        qCDebug(lcApi).noquote() << reportedLine(jobId);
        co_return true;
    } catch (const std::exception &error) {
        qCCritical(lcApi).noquote() << "Error completing job: " + errorText(error);
    } catch (...) {
        qCCritical(lcApi).noquote() << "Error completing job: unknown error";
    }
    co_return false;
}

QCoro::Task<Answer> ApiService::updatePricing(QString printMode, QString upiId, double bwRate, double colorRate)
{
    try {
        if (!_shopId || !_apiKey)
            throw RequestError(QStringLiteral("Not signed in: no shop id or api key"));
        const QByteArray form = wire::formBody({{QStringLiteral("shop_id"), *_shopId},
                                                {QStringLiteral("api_key"), *_apiKey},
                                                {QStringLiteral("price_bw"), wire::formatRate(bwRate)},
                                                {QStringLiteral("price_color"), wire::formatRate(colorRate)},
                                                {QStringLiteral("print_mode"), printMode},
                                                {QStringLiteral("upi_id"), upiId}});
        const HttpResult result =
            co_await _post(QStringLiteral("/api/update-pricing.php"), "application/x-www-form-urlencoded", form);
        requireAnswered(result);
        if (result.status != 200)
            co_return fallback("Update failed");
        std::optional<JsonValue> value = _parseJson(decodedBody(result), QStringLiteral("updatePricing"));
        if (!value)
            co_return fallback("Invalid server response");
        requireObject(*value);
        co_return std::move(*value);
    } catch (const std::exception &error) {
        qCCritical(lcApi).noquote() << "Update pricing error: " + errorText(error);
    } catch (...) {
        qCCritical(lcApi).noquote() << "Update pricing error: unknown error";
    }
    co_return fallback("Update failed");
}

std::optional<JsonValue> ApiService::_parseJson(const QString &body, const QString &context) const
{
    if (body.isEmpty()) {
        qCCritical(lcApi).noquote() << "[" + context + "] Empty response body";
        return std::nullopt;
    }
    try {
        JsonValue value = parseAnswerJson(body.toStdString());
        if (value.is_null())
            return std::nullopt;
        return value;
    } catch (const std::exception &error) {
        // The sign-in answer carries the api key, and a pricing answer may repeat what was sent: of those nothing
        // of the body is logged, not even the last token the parser read.
        if (context == QStringLiteral("login") || context == QStringLiteral("updatePricing")) {
            const QString reason = errorText(error).section(QStringLiteral("; last read:"), 0, 0);
            qCCritical(lcApi).noquote() << "[" + context + "] JSON parse error: " + reason +
                                               "\nBody snippet: (withheld: this answer can carry the api key)";
            return std::nullopt;
        }
        // A snippet, not the whole body: an error page can be large. Cut at a character, never inside a pair.
        qsizetype cut = 0;
        for (int characters = 0; cut < body.size() && characters < 100; ++characters)
            cut += body.at(cut).isHighSurrogate() && cut + 1 < body.size() && body.at(cut + 1).isLowSurrogate() ? 2 : 1;
        const QString snippet = body.left(cut);
        qCCritical(lcApi).noquote() << "[" + context + "] JSON parse error: " + errorText(error) +
                                           "\nBody snippet: " + snippet;
        return std::nullopt;
    }
}

} // namespace zelmora
