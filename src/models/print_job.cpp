#include "models/print_job.h"

#include <cmath>
#include <limits>

namespace zelmora {

namespace {

using Json = nlohmann::ordered_json;

const char *typeName(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    case Json::value_t::number_float:
        return "a number with a fraction or exponent";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "an unsupported value";
    }
}

[[noreturn]] void misfit(const char *key, const char *expected, const char *got)
{
    throw JobTypeError(std::string("type error: \"") + key + "\" must be " + expected + ", got " + got);
}

[[noreturn]] void misfit(const char *key, const char *expected, const Json *value)
{
    misfit(key, expected, value ? typeName(*value) : "nothing (absent)");
}

const Json *find(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// nlohmann types a number by its text, so 7.0 and 1e2 are floats here; non-negative integers come as unsigned.
qint64 requireInteger(const Json &object, const char *key)
{
    const Json *value = find(object, key);
    if (value && value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto unsignedValue = value->get<std::uint64_t>();
            if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
                return static_cast<qint64>(unsignedValue);
            // An integer all the same, only too large for a signed 64-bit field.
            misfit(key, "a JSON integer", "an integer out of range");
        }
        return value->get<std::int64_t>();
    }
    // Integers past the unsigned or below the signed 64-bit range come as floats, their text lost: what can be said
    // of them is that they are out of range, not that they had a fraction.
    if (value && value->is_number_float()) {
        const double number = value->get<double>();
        if (std::trunc(number) == number && std::abs(number) >= 0x1p63)
            misfit(key, "a JSON integer", "a number out of range");
    }
    misfit(key, "a JSON integer", value);
}

QString requireText(const Json &object, const char *key)
{
    const Json *value = find(object, key);
    if (!value || !value->is_string())
        misfit(key, "a text", value);
    return QString::fromStdString(value->get<std::string>());
}

QString optionalText(const Json &object, const char *key, const char *fallback)
{
    const Json *value = find(object, key);
    if (!value || value->is_null())
        return QString::fromLatin1(fallback);
    if (!value->is_string())
        misfit(key, "a text or null", value);
    return QString::fromStdString(value->get<std::string>());
}

} // namespace

PrintJob::PrintJob(qint64 jobId, QString fileUrl, qint64 copies, QString color, QString layout)
    : _jobId(jobId), _fileUrl(std::move(fileUrl)), _copies(copies), _color(std::move(color)), _layout(std::move(layout))
{}

PrintJob PrintJob::fromJson(const nlohmann::ordered_json &object)
{
    if (!object.is_object())
        throw JobTypeError(std::string("type error: a job must be a JSON object, got ") + typeName(object));
    // Read in this order so that the first misfit is the one reported.
    const qint64 jobId = requireInteger(object, "job_id");
    QString fileUrl = requireText(object, "file_url");
    const qint64 copies = requireInteger(object, "copies");
    QString color = optionalText(object, "color", "bw");
    QString layout = optionalText(object, "layout", "1");
    return PrintJob(jobId, std::move(fileUrl), copies, std::move(color), std::move(layout));
}

nlohmann::ordered_json PrintJob::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["job_id"] = _jobId;
    json["file_url"] = _fileUrl.toStdString();
    json["copies"] = _copies;
    json["color"] = _color.toStdString();
    json["layout"] = _layout.toStdString();
    return json;
}

QString PrintJob::toString() const
{
    return QStringLiteral("PrintJob(jobId: %1, fileUrl: %2, copies: %3, color: %4, layout: %5)")
        .arg(QString::number(_jobId), _fileUrl, QString::number(_copies), _color, _layout);
}

} // namespace zelmora
