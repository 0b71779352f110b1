#include "build_config.h"
#include "logging.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
#ifdef NDEBUG
    // Before the application object, whose own construction may already warn.
    zelmora::installSilentMessageHandler();
#endif
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelmora Agent"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(zelmora::build::kVersion));

    zelmora::Preferences preferences;
    zelmora::KeychainSecretStore secrets;
    const auto loginItem = zelmora::makePlatformLoginItem();
    zelmora::Agent agent(preferences, secrets, *loginItem);
    // Start-up waits for the secret store; the event loop must already run for that, so its task is left to finish
    // on its own.
    agent.start(QCoreApplication::arguments().mid(1));
    return application.exec();
}
