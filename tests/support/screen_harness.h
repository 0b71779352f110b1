#pragma once

#include "local_service.h"
#include "platform/login_item.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "support/recording_url_opener.h"
#include "ui/app_context.h"
#include "ui/kit/screen_stack.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>

// What a screen runs against in a test, all of it real: preferences in a temporary folder, the keyring under a
// service name of the test's own, the stand-in service with one shop, the API client, printing, the job manager and
// the window's screen stack. One per test function; it takes itself down in an order that is safe for screens
// still waiting on a service.
struct ScreenHarness
{
    // What the API client knows before the test starts, as start-up would have restored it.
    struct Client
    {
        std::optional<QString> apiKey;
        std::optional<QString> shopId;
        std::optional<QString> shopName;
    };

    // Printing goes through `backend`, or the platform's printer system when none is given.
    ScreenHarness(const zelmora::local::Shop &shop, const Client &client, std::chrono::milliseconds pollInterval,
                  std::unique_ptr<zelmora::PrinterBackend> backend = {});
    ~ScreenHarness();
    // False when the stand-in service could not listen.
    bool isValid() const { return listening; }

    zelmora::KeychainSecretStore keyring;
    QTemporaryDir settingsDir;
    std::unique_ptr<zelmora::Preferences> preferences;
    std::unique_ptr<zelmora::SignInStore> signIn;
    std::unique_ptr<zelmora::local::LocalService> service;
    bool listening = false;
    QNetworkAccessManager network;
    std::unique_ptr<zelmora::ApiService> api;
    std::unique_ptr<zelmora::PrintService> print;
    std::unique_ptr<zelmora::JobManager> jobs;
    RecordingUrlOpener opener;
    zelmora::XdgAutostartLoginItem loginItem;
    std::unique_ptr<zelmora::ui::AppContext> context;
    std::unique_ptr<zelmora::ui::ScreenStack> stack;
};
