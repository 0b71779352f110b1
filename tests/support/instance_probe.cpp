// A stand-in for an agent process, for the single-instance test. Every form names its group of agents first and
// reports on standard output:
//   instance_probe NAME [--autostart]   makes the agent's hand-off decision; as the primary ("primary") it answers
//                                        "show" but takes no quit requests, as an agent of a version before them; when
//                                        the lock cannot be had it says "lock unavailable: " and why, and runs on
//   instance_probe NAME --quit MS        what "zelmora-agent --quit" does, waiting at most MS; exits with its outcome
//   instance_probe NAME --squat         takes the channel's name without the lock, as another program could, prints
//                                        "squatting", then "heard: " and each line a connection sends it
//   instance_probe NAME --busy MS        the primary, which answers a quit request by saying the print in hand still
//                                        moves, every 200 ms for MS, and then ends
//   instance_probe NAME --agent URL SHOP KEY
//                                        the agent itself, signed in as SHOP with KEY against the service at URL,
//                                        polling every 100 ms, with a tray that reports its removal; answers quit
//                                        requests; when the lock cannot be had it says "lock unavailable: " and why,
//                                        and starts with printing held until it takes the lock
#include "memory_secret_store.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/single_instance.h"
#include "platform/system_tray.h"
#include "platform/url_opener.h"
#include "startup.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <iostream>
#include <memory>

namespace {

using zelmora::SingleInstance;

class ProbeTray : public zelmora::SystemTray
{
public:
    std::optional<QString> initialise(const zelmora::TrayIconSettings &, bool &success) override
    {
        success = true;
        return std::nullopt;
    }
    std::optional<QString> buildMenu(const QList<zelmora::TrayMenuEntry> &) override { return std::nullopt; }
    std::optional<QString> attachMenu() override { return std::nullopt; }
    std::optional<QString> setEventHandler(EventHandler) override { return std::nullopt; }
    void popUpMenu() override {}
    void showMessage(const QString &, const QString &) override {}
    void removeIcon() override { std::cout << "tray removed" << std::endl; }
};

class NoBrowser : public zelmora::UrlOpener
{
public:
    bool open(const QUrl &) override { return false; }
};

void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelmora Agent"));
}

int runAgent(SingleInstance &instance, const QStringList &arguments)
{
    const SingleInstance::Claim claim = instance.claimOrHandOff(false);
    if (claim == SingleInstance::Claim::AnotherAgent)
        return 3;
    if (claim == SingleInstance::Claim::LockUnavailable)
        std::cout << "lock unavailable: " << instance.lockProblem().toStdString() << std::endl;
    if (!instance.listenError().isEmpty())
        std::cout << "listen failed" << std::endl;
    zelmora::Preferences preferences;
    preferences.setText(QStringLiteral("shop_id"), arguments.value(2));
    preferences.sync();
    MemorySecretStore secrets;
    secrets.values.insert(QStringLiteral("api_key"), arguments.value(3));
    const auto loginItem = zelmora::makePlatformLoginItem();
    NoBrowser browser;
    zelmora::Agent agent(preferences, secrets, *loginItem, browser, arguments.value(1), std::chrono::milliseconds(100),
                         [] { return std::make_unique<ProbeTray>(); });
    if (claim == SingleInstance::Claim::LockUnavailable)
        zelmora::holdUntilLockTaken(instance, agent);
    zelmora::answerQuitRequests(instance, agent, [](int status) {
        std::cout << "exit " << status << std::endl;
        zelmora::endProcessNow(status);
    });
    // Hidden, as the login item starts it.
    [](zelmora::Agent &started, QStringList given) -> QCoro::Task<void> {
        co_await started.start(std::move(given));
        std::cout << (started.started() ? "primary" : "start-up failed") << std::endl;
    }(agent, {QStringLiteral("--autostart")});
    QTimer::singleShot(60000, qApp, &QCoreApplication::quit);
    return qApp->exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QString name = arguments.value(0);
    const QStringList rest = arguments.mid(1);

    if (rest.value(0) == QLatin1String("--agent")) {
        QApplication application(argc, argv);
        nameApplication();
        SingleInstance instance(name);
        zelmora::endProcessNow(runAgent(instance, rest));
    }
    QCoreApplication application(argc, argv);
    nameApplication();
    SingleInstance instance(name);
    if (rest.value(0) == QLatin1String("--squat")) {
        QLocalServer squatter;
        QLocalServer::removeServer(instance.channelName());
        if (!squatter.listen(instance.channelName())) {
            std::cout << "cannot squat: " << squatter.errorString().toStdString() << std::endl;
            return 4;
        }
        QObject::connect(&squatter, &QLocalServer::newConnection, [&squatter] {
            while (QLocalSocket *socket = squatter.nextPendingConnection()) {
                std::cout << "connected" << std::endl;
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                    while (socket->canReadLine())
                        std::cout << "heard: " << socket->readLine().trimmed().toStdString() << std::endl;
                });
            }
        });
        std::cout << "squatting" << std::endl;
        QTimer::singleShot(30000, &application, &QCoreApplication::quit);
        return application.exec();
    }
    if (rest.value(0) == QLatin1String("--quit"))
        return int(instance.askRunningAgentToQuit(std::chrono::milliseconds(rest.value(1).toInt())));
    if (rest.value(0) == QLatin1String("--busy")) {
        if (!instance.tryBecomePrimary())
            return 3;
        std::cout << "primary" << std::endl;
        const int busyMs = rest.value(1).toInt();
        QObject::connect(&instance, &SingleInstance::quitRequested, [&instance, busyMs] {
            auto *word = new QTimer(&instance);
            QObject::connect(word, &QTimer::timeout, &instance, &SingleInstance::tellQuitWaitersBusy);
            word->start(200);
            // Precise: a coarse timer of seconds may fire 5 % early, and the test holds the quit to the full time.
            QTimer::singleShot(busyMs, Qt::PreciseTimer, [] { zelmora::endProcessNow(0); });
        });
        QTimer::singleShot(30000, &application, &QCoreApplication::quit);
        return application.exec();
    }
    const SingleInstance::Claim claim = instance.claimOrHandOff(!zelmora::hasAutostartArgument(rest));
    if (claim == SingleInstance::Claim::AnotherAgent)
        return 0;
    if (claim == SingleInstance::Claim::LockUnavailable)
        std::cout << "lock unavailable: " << instance.lockProblem().toStdString() << std::endl;
    else
        std::cout << "primary" << std::endl;
    QObject::connect(&instance, &SingleInstance::showRequested, [] { std::cout << "show" << std::endl; });
    QTimer::singleShot(30000, &application, &QCoreApplication::quit);
    return application.exec();
}
