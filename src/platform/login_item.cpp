#include "platform/login_item.h"

#ifdef Q_OS_WIN
#include "platform/windows/run_key_login_item.h"
#else
#include "platform/unix/xdg_autostart_login_item.h"
#endif

namespace zelmora {

void LoginItem::describe(QString program, QStringList arguments)
{
    _program = std::move(program);
    _arguments = std::move(arguments);
}

std::unique_ptr<LoginItem> makePlatformLoginItem()
{
#ifdef Q_OS_WIN
    return std::make_unique<RunKeyLoginItem>();
#else
    return std::make_unique<XdgAutostartLoginItem>();
#endif
}

} // namespace zelmora
