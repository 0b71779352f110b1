#include "services/wire_format.h"

#include <QStringDecoder>
#include <QUrl>

#include <charconv>
#include <cmath>
#include <string>

namespace zelmora::wire {

QByteArray formEscape(const QString &text)
{
    // toPercentEncoding keeps exactly the unreserved set (letters, digits, "-._~") and writes upper-case hex;
    // the form convention then wants a space as "+", and a literal "+" is already "%2B".
    return QUrl::toPercentEncoding(text).replace("%20", "+");
}

QByteArray formBody(const FormFields &fields)
{
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += formEscape(name) + '=' + formEscape(value);
    }
    return body;
}

QString formatRate(double rate)
{
    if (std::isnan(rate))
        return QStringLiteral("NaN");
    if (std::isinf(rate))
        return rate > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");

    // Shortest round-trip digits come from to_chars in scientific form: "d.ddde+XX".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const auto ePos = scientific.find('e');
    std::string mantissa = scientific.substr(0, ePos);
    const int exponent = std::stoi(scientific.substr(ePos + 1));

    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;

    // From here the decimal point sits after `pointPosition` digits, as in ECMAScript's number-to-text rule.
    const int digitCount = static_cast<int>(digits.size());
    const int pointPosition = exponent + 1;
    std::string text;
    if (pointPosition > 21 || pointPosition <= -6) {
        text = digits.substr(0, 1);
        if (digitCount > 1)
            text += "." + digits.substr(1);
        text += "e";
        text += exponent >= 0 ? "+" : "-";
        text += std::to_string(std::abs(exponent));
    } else if (pointPosition >= digitCount) {
        text = digits + std::string(pointPosition - digitCount, '0') + ".0";
    } else if (pointPosition > 0) {
        text = digits.substr(0, pointPosition) + "." + digits.substr(pointPosition);
    } else {
        text = "0." + std::string(-pointPosition, '0') + digits;
    }
    return QString::fromStdString(sign + text);
}

namespace {

struct MediaType
{
    QByteArray type;
    std::optional<QByteArray> charset;
};

MediaType parseContentType(const QByteArray &contentType)
{
    MediaType media;
    const QList<QByteArray> parts = contentType.split(';');
    media.type = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        media.charset = value;
    }
    return media;
}

std::optional<QStringConverter::Encoding> encodingFor(const QByteArray &charset)
{
    // "System" and "Locale" name whatever this PC uses, which is no charset a server can mean.
    const QByteArray lower = charset.toLower();
    if (lower == "system" || lower == "locale")
        return std::nullopt;
    return QStringConverter::encodingForName(charset.constData());
}

} // namespace

DecodedText decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    const MediaType media = parseContentType(contentType);
    QStringConverter::Encoding encoding = QStringConverter::Latin1;
    if (media.charset) {
        encoding = encodingFor(*media.charset).value_or(QStringConverter::Latin1);
    } else if (media.type == "application/json") {
        encoding = QStringConverter::Utf8;
    }

    // Stateless, so a sequence cut off at the end is an error rather than held back for more input.
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        return {std::nullopt, QStringLiteral("The answer is not valid %1 text")
                                  .arg(QString::fromLatin1(QStringConverter::nameForEncoding(encoding)))};
    }
    return {std::move(text), {}};
}

} // namespace zelmora::wire
