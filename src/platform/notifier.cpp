#include "platform/notifier.h"

#include "platform/system_tray.h"

namespace zelmora {

void NullNotifier::notify(const QString &, const QString &) {}

TrayNotifier::TrayNotifier(SystemTray &tray) : _tray(tray) {}

void TrayNotifier::notify(const QString &title, const QString &text)
{
    _tray.showMessage(title, text);
}

} // namespace zelmora
