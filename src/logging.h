#pragma once

#include <QLoggingCategory>

namespace zelmora {

Q_DECLARE_LOGGING_CATEGORY(lcApi)
Q_DECLARE_LOGGING_CATEGORY(lcJobs)
Q_DECLARE_LOGGING_CATEGORY(lcPrint)
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)
Q_DECLARE_LOGGING_CATEGORY(lcStartup)
Q_DECLARE_LOGGING_CATEGORY(lcPower)

// A release build must print nothing at all, Qt's own warnings included.
void installSilentMessageHandler();

} // namespace zelmora
