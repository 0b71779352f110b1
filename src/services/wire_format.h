#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// How the agent writes requests and reads answers on the wire. Pure functions, so they are tested without a server.
namespace zelmora::wire {

// application/x-www-form-urlencoded escaping of one name or value: UTF-8, space as "+", letters, digits and "-._~"
// kept, every other byte as upper-case %XX.
QByteArray formEscape(const QString &text);

using FormFields = std::vector<std::pair<QString, QString>>;
QByteArray formBody(const FormFields &fields);

// The shortest decimal that reads back as the same double, always with a fractional part in plain notation
// (2 -> "2.0"), exponent form from 1e21 up and below 1e-6 ("1e+21", "1e-7"), and NaN, Infinity, -Infinity.
QString formatRate(double rate);

struct DecodedText
{
    std::optional<QString> text; // none when the bytes do not decode in the charset
    QString error;               // why, when text is none
};

// Decodes an answer body by the charset of its Content-Type: application/json without a charset is UTF-8; any other
// type without one, a missing Content-Type and an unknown charset are Latin-1.
DecodedText decodeBody(const QByteArray &body, const QByteArray &contentType);

} // namespace zelmora::wire
