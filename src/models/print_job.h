#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zelmora {

// Raised by PrintJob::fromJson when a value does not fit its field; the API client turns it into "no job".
class JobTypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One job as the server hands it out. Built only from the server's JSON object and never changed.
class PrintJob
{
public:
    // Throws JobTypeError at the first value that does not fit, building nothing.
    static PrintJob fromJson(const nlohmann::ordered_json &object);

    nlohmann::ordered_json toJson() const;
    QString toString() const;

    qint64 jobId() const { return _jobId; }
    const QString &fileUrl() const { return _fileUrl; }
    qint64 copies() const { return _copies; }
    const QString &color() const { return _color; }
    const QString &layout() const { return _layout; }

    bool operator==(const PrintJob &) const = default;

private:
    PrintJob(qint64 jobId, QString fileUrl, qint64 copies, QString color, QString layout);

    qint64 _jobId;
    QString _fileUrl;
    qint64 _copies;
    QString _color;
    QString _layout;
};

} // namespace zelmora
