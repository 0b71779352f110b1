#include "build_config.h"
#include "logging.h"
#include "platform/bundled_fonts.h"
#include "platform/login_item.h"
#include "platform/memory_policy.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/single_instance.h"
#include "platform/system_tray.h"
#include "platform/url_opener.h"
#include "startup.h"
#include "zelmora_app.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

// Before any store or the single-instance lock is opened: their per-user places are named after the application.
void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelmora Agent"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(zelmora::build::kVersion));
}

} // namespace

int main(int argc, char *argv[])
{
    zelmora::applyMemoryPolicy();
#ifdef NDEBUG
    // Before the application object, whose own construction may already warn.
    zelmora::installSilentMessageHandler();
#endif
    // Before QApplication, which takes its own options out together with their values ("-style --autostart").
    const QStringList arguments = zelmora::commandLineArguments(argc, argv);
    if (zelmora::hasQuitArgument(arguments)) {
        // No window toolkit: an installer runs this, maybe where no display is.
        QCoreApplication application(argc, argv);
        nameApplication();
        zelmora::SingleInstance instance;
        zelmora::endProcessNow(int(instance.askRunningAgentToQuit(zelmora::kQuitTimeout)));
    }
    QApplication application(argc, argv);
    nameApplication();
    // Windows has no Helvetica stand-in and no Noto faces: the installer puts them in a folder beside the program.
    zelmora::registerBundledFonts(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    // The agent runs on with its window hidden in the tray; only "Exit" (or closing without a tray) ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    const bool autostart = zelmora::hasAutostartArgument(arguments);
    zelmora::SingleInstance instance;
    // Another agent of this user may already poll; a second one would print every job twice.
    const zelmora::SingleInstance::Claim claim = instance.claimOrHandOff(!autostart);
    if (claim == zelmora::SingleInstance::Claim::AnotherAgent)
        return 0;
    if (!instance.listenError().isEmpty())
        qCCritical(zelmora::lcStartup).noquote()
            << "Later starts cannot reach this agent (no window shown, no quit request taken): "
            << instance.listenError();
    if (autostart)
        qCInfo(zelmora::lcStartup) << "Started by the login item: the window stays hidden";

    zelmora::Preferences preferences;
    zelmora::KeychainSecretStore secrets;
    const auto loginItem = zelmora::makePlatformLoginItem();
    zelmora::DesktopUrlOpener urlOpener;
    zelmora::Agent agent(preferences, secrets, *loginItem, urlOpener);
    // Whether another agent runs cannot be told: this one runs, printing nothing until it holds the lock.
    if (claim == zelmora::SingleInstance::Claim::LockUnavailable)
        zelmora::holdUntilLockTaken(instance, agent);
    QObject::connect(&instance, &zelmora::SingleInstance::showRequested, [&agent] { agent.showWindow(); });
    // An installer about to replace or remove the agent's files asks it to quit and waits for the process to end.
    zelmora::answerQuitRequests(instance, agent, zelmora::endProcessNow);
    // Start-up waits for the secret store; the event loop must already run for that, so its task is left to finish
    // on its own. With the last window's closing not quitting, a failed start-up would leave a process without window
    // or tray for ever: it says why and ends instead.
    [](zelmora::Agent &started, QStringList given) -> QCoro::Task<void> {
        co_await started.start(std::move(given));
        if (!started.started())
            zelmora::endFailedStartup(started.failure(), zelmora::hasDisplay(), zelmora::endProcessNow);
    }(agent, arguments);
    const int status = application.exec();
    // The services live until the process ends: tearing them down under a poll or download still in flight would
    // resume those steps against objects already gone. Every store write was flushed when it was made.
    if (agent.app())
        agent.app()->removeTrayIcon();
    zelmora::endProcessNow(status);
}
