#pragma once

namespace zelmora {
class JobManager;
class SignInStore;
class UrlOpener;
} // namespace zelmora

namespace zelmora::ui {

// What start-up publishes to every screen: the one job manager (and through it the API client), the saved sign-in
// and the URL opener. Screens never create services of their own.
struct AppContext
{
    JobManager &jobManager;
    SignInStore &signInStore;
    UrlOpener &urlOpener;
};

} // namespace zelmora::ui
