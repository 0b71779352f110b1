#include "platform/system_tray.h"

#include <cstdio>
#include <cstdlib>

namespace zelmora {

void endProcessNow(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace zelmora
