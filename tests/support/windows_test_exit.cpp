// Every Windows test program ends as the agent does: once main has returned (its report written and closed), the
// process is ended at once rather than through the DLLs' detach code, which under Wine hangs now and then in
// winpthreads' key lock once a window was shown (see endProcessNow). Linked with -Wl,--wrap=main, so the C runtime's
// call of main comes here.
#include "platform/system_tray.h"

extern "C" int __real_main(int argc, char **argv);

extern "C" int __wrap_main(int argc, char **argv)
{
    zelmora::endProcessNow(__real_main(argc, argv));
}
