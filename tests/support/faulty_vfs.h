#pragma once

namespace zelmora::test {

// An SQLite VFS that is SQLite's default one, except that it fails on cue: opening files, writing, syncing, or taking
// a write lock, with the result code given, for the next `times` calls or until cleared. It reaches every write path
// of the store without a real full disk or a real second program.
class FaultyVfs
{
public:
    enum class Call
    {
        Open,  // xOpen of any file (the database, its write-ahead log, a temporary file)
        Write, // xWrite and xTruncate
        Sync,  // xSync
        Lock,  // a write lock: xLock at RESERVED or above, and the write-ahead log's write lock (xShmLock)
    };

    // The name to open through (registered on first use, never the default).
    static const char *name();
    // From now on `call` fails with `code`: the next `times` such calls, or every one until cleared when negative;
    // with `fileSuffix`, only calls on files whose name ends so ("-wal": the write-ahead log).
    static void fail(Call call, int code, int times = -1, const char *fileSuffix = nullptr);
    static void clear();
    // How many calls failed on cue since the last clear.
    static int failed();
};

} // namespace zelmora::test
