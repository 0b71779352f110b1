#include "support/screen_harness.h"

#include "services/printer_watch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

using namespace zelmora;

ScreenHarness::ScreenHarness(const local::Shop &shop, const Client &client, std::chrono::milliseconds pollInterval,
                             std::unique_ptr<PrinterBackend> backend)
    : keyring(QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid()))
{
    // A broken style sheet only warns at run time and silently drops the look.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("Could not parse stylesheet")));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QCoro::waitFor(keyring.remove("api_key"));
    preferences = std::make_unique<Preferences>();
    signIn = std::make_unique<SignInStore>(*preferences, keyring);
    service = std::make_unique<local::LocalService>();
    listening = service->listen() != 0;
    service->addShop(shop);
    api = std::make_unique<ApiService>(network, client.apiKey, client.shopId, client.shopName, service->baseUrl());
    api->setInactivityTimeout(std::chrono::seconds(2));
    print = backend ? std::make_unique<PrintService>(std::move(backend)) : std::make_unique<PrintService>();
    jobs = std::make_unique<JobManager>(*api, *print, pollInterval);
    context = std::make_unique<ui::AppContext>(ui::AppContext{*jobs, *signIn, opener, loginItem});
    stack = std::make_unique<ui::ScreenStack>();
    stack->resize(1000, 700);
}

ScreenHarness::~ScreenHarness()
{
    // Listeners a test connected may refer to this harness, which is on its way out.
    QObject::disconnect(jobs.get(), nullptr, nullptr, nullptr);
    jobs->stop();
    // A poll in flight refers to the job manager and the client.
    QDeadlineTimer deadline(30000);
    while ((jobs->isPolling() || jobs->printerWatch().isLooking()) && !deadline.hasExpired())
        QTest::qWait(20);
    // A sign-in or logout a test left waiting on the keyring resumes once the keyring answers what came before this
    // request: let that happen while everything it refers to still exists.
    QCoro::waitFor(keyring.remove("api_key"));
    QCoreApplication::processEvents();
    stack.reset();
    // Deferred deletions of removed screens run before the services they refer to go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    context.reset();
    jobs.reset();
    print.reset();
    api.reset();
    service.reset();
    signIn.reset();
    preferences.reset();
}
