#pragma once

class QWidget;

namespace zelmora::ui {

struct AppContext;

// The console's two top-level screens, created without a parent: the screen stack takes ownership when it shows
// one. Each screen keeps `context` (which outlives every screen) to reach the job manager, the saved sign-in and
// the URL opener.
QWidget *makeLoginScreen(AppContext &context);
QWidget *makeDashboard(AppContext &context);

} // namespace zelmora::ui
