#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace zelmora {

struct DownloadLimits
{
    qint64 maxBytes = 0;
    std::chrono::milliseconds deadline{0};   // the whole answer, however slowly its bytes keep coming
    std::chrono::milliseconds inactivity{0}; // no byte either way for this long ends it
};

// Fetches a job's file with a plain GET: no header of the agent's own and no credentials. The bytes on status 200 (an
// empty body included); none for any other status, without a log line (the caller says what failed), and none with
// one error line for an address that is refused, a transport error or a file past the size limit. `status`, when
// given, gets the HTTP status of an answer that came.
QCoro::Task<std::optional<QByteArray>> downloadJobFile(QNetworkAccessManager &network, QString url,
                                                       DownloadLimits limits, int *status = nullptr);

} // namespace zelmora
