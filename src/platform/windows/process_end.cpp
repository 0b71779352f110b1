#include "platform/system_tray.h"

#include <cstdio>

#include <windows.h>

namespace zelmora {

void endProcessNow(int status)
{
    std::fflush(nullptr);
    // _Exit still runs every DLL's detach code here, and that can hang for ever: libstdc++'s deletes its thread key,
    // and winpthreads' pthread_key_delete has been seen waiting on its key lock after a window was shown (about one
    // exit in five under Wine). Ending the process skips that code, as intended here anyway.
    ::TerminateProcess(::GetCurrentProcess(), UINT(status));
    // Not reached: TerminateProcess does not return when it ends the calling process.
    ::ExitProcess(UINT(status));
}

} // namespace zelmora
