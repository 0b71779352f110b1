/*
 * Registers an SQLite VFS that makes chosen file operations fail on cue and hands the rest to the
 * default VFS. A test arms a cue with fail() and opens its database under name(). From then on
 * xOpen wraps the default VFS's file in a File, whose method table asks due() before opens,
 * writes, truncates, syncs and write locks. A non-zero answer goes back to SQLite without reaching
 * the disk. Cues and the failure count are shared by the whole process, so they stay armed across
 * connections until used up or cleared.
 */
#include "support/faulty_vfs.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace zelmora::test {

namespace {

struct Cue
{
    int code = SQLITE_OK;
    int left = 0; // negative: until cleared
    std::string suffix;
};

std::mutex cuesLock;
// Indexed by the value of Call, which therefore has to stay within 0 to 3. Guarded by cuesLock.
std::array<Cue, 4> cues;
std::atomic<int> failures{0};

// The code `call` fails with now, or SQLITE_OK; counts the call down.
int due(FaultyVfs::Call call, const char *file)
{
    // With code SQLITE_FULL, left 2 and suffix "-wal", a write to "a.db" passes and uses nothing
    // up; the next two to "a.db-wal" fail, taking left from 2 to 0, and the third passes.
    const std::lock_guard lock(cuesLock);
    Cue &cue = cues[size_t(call)];
    if (cue.code == SQLITE_OK || cue.left == 0)
        return SQLITE_OK;
    if (!cue.suffix.empty()) {
        // SQLite opens some temporary files without a name; such a file matches only a cue with no
        // suffix.
        const std::string_view name = file ? file : "";
        if (name.size() < cue.suffix.size() || name.substr(name.size() - cue.suffix.size()) != cue.suffix)
            return SQLITE_OK;
    }
    if (cue.left > 0)
        --cue.left;
    ++failures;
    return cue.code;
}

constexpr const char *kName = "zelmora-faulty";

sqlite3_vfs *real = nullptr;
sqlite3_vfs faulty;

// Our file: the default VFS's file follows it in the same allocation.
struct File
{
    // Has to stay the first member: SQLite's sqlite3_file pointer is cast to File and back.
    sqlite3_file base;
    sqlite3_file *real;
    const char *name; // SQLite keeps it valid while the file is open
};

sqlite3_file *inner(sqlite3_file *file)
{
    return reinterpret_cast<File *>(file)->real;
}

int due(FaultyVfs::Call call, sqlite3_file *file)
{
    return due(call, reinterpret_cast<File *>(file)->name);
}

int xClose(sqlite3_file *file)
{
    return inner(file)->pMethods->xClose(inner(file));
}
int xRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    return inner(file)->pMethods->xRead(inner(file), buffer, amount, offset);
}
int xWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    if (const int code = due(FaultyVfs::Call::Write, file))
        return code;
    return inner(file)->pMethods->xWrite(inner(file), buffer, amount, offset);
}
int xTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    // Shares the write cue, so truncates and writes use up the same count.
    if (const int code = due(FaultyVfs::Call::Write, file))
        return code;
    return inner(file)->pMethods->xTruncate(inner(file), size);
}
int xSync(sqlite3_file *file, int flags)
{
    if (const int code = due(FaultyVfs::Call::Sync, file))
        return code;
    return inner(file)->pMethods->xSync(inner(file), flags);
}
int xFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    return inner(file)->pMethods->xFileSize(inner(file), size);
}
int xLock(sqlite3_file *file, int level)
{
    // Shared locks pass, so reading goes on. A rollback-journal transaction may ask twice, for
    // RESERVED and later for EXCLUSIVE, and each request counts.
    if (level >= SQLITE_LOCK_RESERVED)
        if (const int code = due(FaultyVfs::Call::Lock, file))
            return code;
    return inner(file)->pMethods->xLock(inner(file), level);
}
int xUnlock(sqlite3_file *file, int level)
{
    return inner(file)->pMethods->xUnlock(inner(file), level);
}
int xCheckReservedLock(sqlite3_file *file, int *out)
{
    return inner(file)->pMethods->xCheckReservedLock(inner(file), out);
}
int xFileControl(sqlite3_file *file, int op, void *arg)
{
    return inner(file)->pMethods->xFileControl(inner(file), op, arg);
}
int xSectorSize(sqlite3_file *file)
{
    return inner(file)->pMethods->xSectorSize(inner(file));
}
int xDeviceCharacteristics(sqlite3_file *file)
{
    return inner(file)->pMethods->xDeviceCharacteristics(inner(file));
}
int xShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **out)
{
    return inner(file)->pMethods->xShmMap(inner(file), region, size, extend, out);
}
// In write-ahead mode writers meet here instead of in xLock. Unlocking carries SQLITE_SHM_UNLOCK,
// so it passes and leaves the count alone.
int xShmLock(sqlite3_file *file, int offset, int n, int flags)
{
    // Slot 0 of the write-ahead log's locks is its write lock.
    if (offset == 0 && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE))
        if (const int code = due(FaultyVfs::Call::Lock, file))
            return code;
    return inner(file)->pMethods->xShmLock(inner(file), offset, n, flags);
}
void xShmBarrier(sqlite3_file *file)
{
    inner(file)->pMethods->xShmBarrier(inner(file));
}
int xShmUnmap(sqlite3_file *file, int deleteFlag)
{
    return inner(file)->pMethods->xShmUnmap(inner(file), deleteFlag);
}
int xFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out)
{
    return inner(file)->pMethods->xFetch(inner(file), offset, amount, out);
}
int xUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *page)
{
    return inner(file)->pMethods->xUnfetch(inner(file), offset, page);
}

const sqlite3_io_methods methods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

int xOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *ours = reinterpret_cast<File *>(file);
    // Cleared before the cue is asked, so that after an injected failure SQLite doesn't call
    // xClose on a file that was never opened.
    ours->base.pMethods = nullptr;
    ours->name = name;
    if (const int code = due(FaultyVfs::Call::Open, name))
        return code;
    ours->real = reinterpret_cast<sqlite3_file *>(ours + 1);
    // Gets the default VFS itself, not the copy SQLite passed in.
    const int code = real->xOpen(real, name, ours->real, flags, outFlags);
    // SQLite closes a file whose methods are set, even when its open failed.
    if (ours->real->pMethods)
        ours->base.pMethods = &methods;
    return code;
}

void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        real = sqlite3_vfs_find(nullptr);
        // The copy keeps the default's other entries, so deletes and existence checks never
        // consult a cue.
        faulty = *real;
        faulty.zName = kName;
        // Room for both parts: SQLite allocates this many bytes per file, and xOpen places the
        // inner file right after File.
        faulty.szOsFile = int(sizeof(File)) + real->szOsFile;
        faulty.pNext = nullptr;
        faulty.xOpen = xOpen;
        // Zero leaves the default VFS the default; only connections that ask for this one by name
        // are affected.
        sqlite3_vfs_register(&faulty, 0);
    });
}

} // namespace

const char *FaultyVfs::name()
{
    // Registered before anyone can open through it.
    install();
    return kName;
}

void FaultyVfs::fail(Call call, int code, int times, const char *fileSuffix)
{
    name();
    const std::lock_guard lock(cuesLock);
    // Replaces any earlier cue for the same call, whatever its suffix.
    cues[size_t(call)] = Cue{code, times, fileSuffix ? fileSuffix : ""};
}

void FaultyVfs::clear()
{
    const std::lock_guard lock(cuesLock);
    cues.fill(Cue{});
    failures = 0;
}

int FaultyVfs::failed()
{
    return failures.load();
}

} // namespace zelmora::test
