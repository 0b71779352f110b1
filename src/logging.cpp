#include "logging.h"

namespace zelmora {

Q_LOGGING_CATEGORY(lcApi, "zelmora.api")
Q_LOGGING_CATEGORY(lcJobs, "zelmora.jobs")
Q_LOGGING_CATEGORY(lcPrint, "zelmora.print")
Q_LOGGING_CATEGORY(lcUpdate, "zelmora.update")
Q_LOGGING_CATEGORY(lcStartup, "zelmora.startup")
Q_LOGGING_CATEGORY(lcPower, "zelmora.power")

void installSilentMessageHandler()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

} // namespace zelmora
