#pragma once

namespace zelmora {
class JobManager;
class LoginItem;
class SignInStore;
class UrlOpener;
} // namespace zelmora

namespace zelmora::ui {

// What start-up publishes to every screen: the one job manager (and through it the API client), the saved sign-in,
// the URL opener and the login item that starts the agent at log-in. Screens never create services of their own.
struct AppContext
{
    JobManager &jobManager;
    SignInStore &signInStore;
    UrlOpener &urlOpener;
    LoginItem &loginItem;
};

} // namespace zelmora::ui
