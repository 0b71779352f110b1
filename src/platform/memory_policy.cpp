#include "platform/memory_policy.h"

#include <cstdlib> // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelmora {

void applyMemoryPolicy()
{
#if defined(__GLIBC__)
    // By default glibc hands large freed blocks back to the system, and every job faults the same memory in again
    // page by page; under virtualisation that cost more than the work itself (a colour photo job: ~40 ms of page
    // faults for ~3 ms of copying). Blocks up to 32 MiB (a rendered band is at most 24 MiB) therefore come from the
    // heap and stay for the next job. One arena for all threads keeps what stays from multiplying with the number of
    // pool threads that ever ran a page: with one arena per thread a 100-page job peaked 40% above a 10-page one, with
    // one it stays within a tenth.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
}

void releaseFreeMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace zelmora
