#include "services/job_store.h"

#include "logging.h"
#include "services/job_journal.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace zelmora {

namespace {

// Raised by a statement that failed; caught on the worker and turned into the error text a caller gets.
struct SqlError : std::runtime_error
{
    SqlError(const std::string &what, int code) : std::runtime_error(what), code(code) {}
    int code;
};

constexpr int kSchemaVersion = 1;

const char *const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
    shop_id TEXT NOT NULL,
    job_id INTEGER NOT NULL,
    received INTEGER,
    file_kind TEXT,
    file_pages INTEGER,
    sheets INTEGER,
    copies INTEGER,
    color TEXT,
    layout TEXT,
    printer TEXT,
    copy_fates TEXT,
    outcome INTEGER,
    reason TEXT,
    price INTEGER,
    file_url TEXT,
    state INTEGER,
    printer_id TEXT,
    printer_name TEXT,
    entry_copies INTEGER,
    started INTEGER,
    reported INTEGER,
    taken TEXT,
    named TEXT,
    retained TEXT,
    ended TEXT,
    to_cancel TEXT,
    tried TEXT,
    held INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (shop_id, job_id)
);
CREATE INDEX IF NOT EXISTS jobs_by_day ON jobs (shop_id, received);
CREATE TABLE IF NOT EXISTS reprints (
    shop_id TEXT NOT NULL,
    job_id INTEGER NOT NULL,
    number INTEGER NOT NULL,
    at INTEGER,
    copies INTEGER,
    outcome INTEGER,
    reason TEXT,
    PRIMARY KEY (shop_id, job_id, number)
);
)sql";

// Entries that may need work: not reported, or holding spooler jobs not yet let go.
const char *const kLiveEntries = "state IS NOT NULL AND (state <> 2 OR held > 0 OR reported >= ?1)";

qint64 msOf(const QDateTime &time)
{
    return time.toMSecsSinceEpoch();
}

QDateTime timeOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString copiesText(const QMap<qint64, qint64> &copies)
{
    QStringList parts;
    for (auto copy = copies.cbegin(); copy != copies.cend(); ++copy)
        parts << QStringLiteral("%1:%2").arg(copy.key()).arg(copy.value());
    return parts.join(u' ');
}

QMap<qint64, qint64> copiesOf(const QString &text)
{
    QMap<qint64, qint64> copies;
    for (const QString &part : text.split(u' ', Qt::SkipEmptyParts)) {
        const qsizetype colon = part.indexOf(u':');
        bool copyOk = false;
        bool idOk = false;
        const qint64 copy = part.left(colon).toLongLong(&copyOk);
        const qint64 id = part.mid(colon + 1).toLongLong(&idOk);
        if (colon < 0 || !copyOk || !idOk)
            throw SqlError("unreadable copies \"" + text.toStdString() + '"', SQLITE_CORRUPT);
        copies.insert(copy, id);
    }
    return copies;
}

QString idsText(const QList<qint64> &ids)
{
    QStringList parts;
    for (const qint64 id : ids)
        parts << QString::number(id);
    return parts.join(u' ');
}

QList<qint64> idsOf(const QString &text)
{
    QList<qint64> ids;
    for (const QString &part : text.split(u' ', Qt::SkipEmptyParts)) {
        bool ok = false;
        ids << part.toLongLong(&ok);
        if (!ok)
            throw SqlError("unreadable ids \"" + text.toStdString() + '"', SQLITE_CORRUPT);
    }
    return ids;
}

QString fatesText(const QList<JobRecord::Copy> &fates)
{
    if (fates.isEmpty())
        return {};
    QJsonArray array;
    for (const JobRecord::Copy &fate : fates)
        array.append(QJsonObject{{"copy", fate.copy}, {"spoolerJob", fate.spoolerJobId}, {"fate", fate.fate}});
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QList<JobRecord::Copy> fatesOf(const QString &text)
{
    QList<JobRecord::Copy> fates;
    for (const QJsonValue value : QJsonDocument::fromJson(text.toUtf8()).array()) {
        const QJsonObject object = value.toObject();
        fates << JobRecord::Copy{object.value("copy").toInteger(), object.value("spoolerJob").toInteger(),
                                 object.value("fate").toString()};
    }
    return fates;
}

// Spooler jobs the spooler keeps for the agent until it lets them go: their entry is needed (and kept in memory, and
// never deleted) until their end is recorded.
int heldOf(const JobStore::Entry &entry)
{
    return int(std::count_if(entry.retained.cbegin(), entry.retained.cend(),
                             [&entry](qint64 made) { return !entry.ended.contains(made); }));
}

// One prepared statement, finalised however the scope ends.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) : _db(db)
    {
        if (const int code = sqlite3_prepare_v2(db, sql, -1, &_statement, nullptr); code != SQLITE_OK)
            throw SqlError(sqlite3_errmsg(db), code);
    }
    ~Statement() { sqlite3_finalize(_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, qint64 value)
    {
        check(sqlite3_bind_int64(_statement, index, value));
        return *this;
    }
    Statement &bind(int index, const QString &text)
    {
        if (text.isNull())
            return bindNull(index);
        const QByteArray utf8 = text.toUtf8();
        check(sqlite3_bind_text(_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bind(int index, const QDateTime &time)
    {
        return time.isValid() ? bind(index, msOf(time)) : bindNull(index);
    }
    Statement &bindNull(int index)
    {
        check(sqlite3_bind_null(_statement, index));
        return *this;
    }
    // True while rows come.
    bool step()
    {
        const int code = sqlite3_step(_statement);
        if (code == SQLITE_ROW)
            return true;
        if (code != SQLITE_DONE)
            throw SqlError(sqlite3_errmsg(_db), code);
        return false;
    }
    void run()
    {
        while (step()) {
        }
    }
    bool isNull(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }
    qint64 integer(int column) const { return sqlite3_column_int64(_statement, column); }
    QString text(int column) const
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(_statement, column));
        return bytes ? QString::fromUtf8(bytes, sqlite3_column_bytes(_statement, column)) : QString();
    }
    QDateTime time(int column) const { return isNull(column) ? QDateTime() : timeOf(integer(column)); }

private:
    void check(int code)
    {
        if (code != SQLITE_OK)
            throw SqlError(sqlite3_errmsg(_db), code);
    }

    sqlite3 *_db;
    sqlite3_stmt *_statement = nullptr;
};

void exec(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (const int code = sqlite3_exec(db, sql, nullptr, nullptr, &message); code != SQLITE_OK) {
        const std::string what = message ? message : sqlite3_errstr(code);
        sqlite3_free(message);
        throw SqlError(what, code);
    }
}

// A transaction rolled back unless committed.
class Transaction
{
public:
    explicit Transaction(sqlite3 *db) : _db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        if (_db)
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        exec(_db, "COMMIT");
        _db = nullptr;
    }

private:
    sqlite3 *_db;
};

constexpr const char *kEntryColumns = "shop_id, job_id, state, printer_id, printer_name, entry_copies, started, "
                                      "reported, taken, named, retained, ended, to_cancel, tried";

JobStore::Entry entryFrom(const Statement &row)
{
    JobStore::Entry entry;
    entry.shopId = row.text(0);
    entry.jobId = row.integer(1);
    entry.state = JobStore::State(std::clamp<qint64>(row.integer(2), 0, 2));
    entry.printerId = row.text(3);
    entry.printerName = row.text(4);
    entry.copies = std::max<qint64>(row.integer(5), 1);
    entry.started = row.time(6);
    entry.reported = row.time(7);
    entry.taken = copiesOf(row.text(8));
    entry.named = copiesOf(row.text(9));
    entry.retained = idsOf(row.text(10));
    entry.ended = idsOf(row.text(11));
    entry.toCancel = idsOf(row.text(12));
    entry.tried = idsOf(row.text(13));
    return entry;
}

void writeEntry(sqlite3 *db, const JobStore::Entry &entry, bool keepExisting)
{
    // The counter's columns of the row are left as they are: they have writers of their own.
    Statement insert(
        db, keepExisting ? "INSERT INTO jobs (shop_id, job_id, state, printer_id, printer_name, entry_copies, "
                           "started, reported, taken, named, retained, ended, to_cancel, held, tried) VALUES (?1, ?2, "
                           "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (shop_id, job_id) DO "
                           "UPDATE SET state = excluded.state WHERE state IS NULL"
                         : "INSERT INTO jobs (shop_id, job_id, state, printer_id, printer_name, entry_copies, "
                           "started, reported, taken, named, retained, ended, to_cancel, held, tried) VALUES (?1, ?2, "
                           "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (shop_id, job_id) DO "
                           "UPDATE SET state = excluded.state, printer_id = excluded.printer_id, printer_name = "
                           "excluded.printer_name, entry_copies = excluded.entry_copies, started = "
                           "excluded.started, reported = excluded.reported, taken = excluded.taken, named = "
                           "excluded.named, retained = excluded.retained, ended = excluded.ended, to_cancel = "
                           "excluded.to_cancel, held = excluded.held, tried = excluded.tried");
    insert.bind(1, entry.shopId)
        .bind(2, entry.jobId)
        .bind(3, qint64(entry.state))
        .bind(4, entry.printerId)
        .bind(5, entry.printerName)
        .bind(6, entry.copies)
        .bind(7, entry.started)
        .bind(8, entry.reported)
        .bind(9, copiesText(entry.taken))
        .bind(10, copiesText(entry.named))
        .bind(11, idsText(entry.retained))
        .bind(12, idsText(entry.ended))
        .bind(13, idsText(entry.toCancel))
        .bind(14, qint64(heldOf(entry)))
        .bind(15, idsText(entry.tried));
    insert.run();
}

constexpr const char *kRecordColumns =
    "shop_id, job_id, received, file_kind, file_pages, sheets, copies, color, layout, "
    "printer, copy_fates, outcome, reason, price, file_url";

JobRecord recordFrom(const Statement &row)
{
    JobRecord record;
    record.shopId = row.text(0);
    record.jobId = row.integer(1);
    record.received = row.time(2);
    record.fileKind = row.text(3);
    record.filePages = int(row.integer(4));
    record.sheetsPerCopy = int(row.integer(5));
    record.copies = row.isNull(6) ? 1 : row.integer(6);
    record.color = row.text(7);
    record.layout = row.text(8);
    record.printer = row.text(9);
    record.copyFates = fatesOf(row.text(10));
    record.outcome = JobRecord::Outcome(std::clamp<qint64>(row.integer(11), 0, 4));
    record.reason = row.text(12);
    record.pricePaise = row.integer(13);
    record.fileUrl = row.text(14);
    return record;
}

void writeRecord(sqlite3 *db, const JobRecord &record)
{
    Statement insert(db, "INSERT INTO jobs (shop_id, job_id, received, file_kind, file_pages, sheets, copies, color, "
                         "layout, printer, copy_fates, outcome, reason, price, file_url) VALUES (?1, ?2, ?3, ?4, ?5, "
                         "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT (shop_id, job_id) DO UPDATE SET "
                         "received = excluded.received, file_kind = excluded.file_kind, file_pages = "
                         "excluded.file_pages, sheets = excluded.sheets, copies = excluded.copies, color = "
                         "excluded.color, layout = excluded.layout, printer = excluded.printer, copy_fates = "
                         "excluded.copy_fates, outcome = excluded.outcome, reason = excluded.reason, price = "
                         "excluded.price, file_url = excluded.file_url");
    insert.bind(1, record.shopId)
        .bind(2, record.jobId)
        .bind(3, record.received)
        .bind(4, record.fileKind)
        .bind(5, qint64(record.filePages))
        .bind(6, qint64(record.sheetsPerCopy))
        .bind(7, record.copies)
        .bind(8, record.color)
        .bind(9, record.layout)
        .bind(10, record.printer)
        .bind(11, fatesText(record.copyFates))
        .bind(12, qint64(record.outcome))
        .bind(13, record.reason)
        .bind(14, record.pricePaise)
        .bind(15, record.fileUrl);
    insert.run();
}

QList<JobRecord::Reprint> reprintsOf(sqlite3 *db, const QString &shopId, qint64 jobId)
{
    Statement query(db, "SELECT number, at, copies, outcome, reason FROM reprints WHERE shop_id = ?1 AND job_id = ?2 "
                        "ORDER BY number");
    query.bind(1, shopId).bind(2, jobId);
    QList<JobRecord::Reprint> reprints;
    while (query.step())
        reprints << JobRecord::Reprint{int(query.integer(0)), query.time(1), query.integer(2),
                                       JobRecord::Outcome(std::clamp<qint64>(query.integer(3), 0, 4)), query.text(4)};
    return reprints;
}

std::optional<JobRecord> readRecord(sqlite3 *db, const QString &shopId, qint64 jobId)
{
    Statement query(db, (QByteArray("SELECT ") + kRecordColumns +
                         " FROM jobs WHERE shop_id = ?1 AND job_id = ?2 AND received IS NOT NULL")
                            .constData());
    query.bind(1, shopId).bind(2, jobId);
    if (!query.step())
        return std::nullopt;
    JobRecord record = recordFrom(query);
    record.reprints = reprintsOf(db, shopId, jobId);
    return record;
}

// What went wrong in a write, as the text its caller passes on; empty when it committed. `write` answers a refusal of
// its own the same way.
template <typename Write> QString failureOf(Write &&write)
{
    try {
        return write();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

JobStore::Entry fromJournal(const JobJournal::Entry &old, const QString &shopId)
{
    JobStore::Entry entry = old;
    entry.shopId = shopId;
    return entry;
}

QString asideName(const QString &path, const QDateTime &now)
{
    return path + QStringLiteral(".damaged-") + now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

} // namespace

// The connection; touched only on the store's worker thread.
struct JobStore::Database
{
    sqlite3 *db = nullptr;

    ~Database() { close(); }
    void close()
    {
        sqlite3_close_v2(db);
        db = nullptr;
    }
    void checkThread(const std::atomic<QThread *> &owner) const
    {
        // No statement runs on the UI thread, nor on any thread but the one that opened the connection.
        Q_ASSERT(QThread::currentThread() == owner.load());
        Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread());
        Q_UNUSED(owner);
    }
};

QString JobStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/job-store.sqlite3");
}

JobStore::JobStore(QString path, QObject *parent)
    : QObject(parent), _path(std::move(path)), _db(std::make_shared<Database>())
{
    // One thread that never expires: the connection is used on the thread that opened it and no other.
    _worker.setMaxThreadCount(1);
    _worker.setExpiryTimeout(-1);
}

JobStore::~JobStore()
{
    // Every write asked for is committed before the store goes; the connection closes on its own thread.
    _worker.start([db = _db] { db->close(); });
    _worker.waitForDone();
}

template <typename Work> auto JobStore::_onWorker(Work work) const
{
    return QtConcurrent::run(&_worker, [db = _db, owner = &_connectionThread, work = std::move(work)]() mutable {
        db->checkThread(*owner);
        return work(db->db);
    });
}

void JobStore::_changed(const QString &shopId, qint64 jobId)
{
    // Queued to the store's own thread: dropped if the store has gone meanwhile.
    QMetaObject::invokeMethod(
        this, [this, shopId, jobId] { emit recordChanged(shopId, jobId); }, Qt::QueuedConnection);
}

QCoro::Task<JobStore::Opened> JobStore::open(QString importShopId, QDateTime now)
{
    _entries.clear();
    const QString path = _path;
    const qint64 recent = msOf(now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kRecentReported).count()));
    struct Result
    {
        Opened opened;
        QList<Entry> entries;
    };
    QFuture<Result> future = QtConcurrent::run(
        &_worker, [db = _db, owner = &_connectionThread, path, importShopId, now, recent]() -> Result {
            owner->store(QThread::currentThread());
            Result result;
            const auto openAt = [&](const QString &file) {
                db->close();
                const QByteArray name = file.isEmpty() ? QByteArray(":memory:") : QFile::encodeName(file);
                if (!file.isEmpty() && !QDir().mkpath(QFileInfo(file).absolutePath()))
                    throw SqlError("cannot make the folder of " + file.toStdString(), SQLITE_CANTOPEN);
                const int code =
                    sqlite3_open_v2(name.constData(), &db->db,
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
                if (code != SQLITE_OK)
                    throw SqlError(db->db ? sqlite3_errmsg(db->db) : sqlite3_errstr(code), code);
                sqlite3_busy_timeout(db->db, 5000);
                // A damaged file shows itself here: its header, its schema or its pages do not read.
                {
                    Statement check(db->db, "PRAGMA quick_check(1)");
                    if (!check.step() || check.text(0) != QLatin1String("ok"))
                        throw SqlError("the database's check failed: " + check.text(0).toStdString(), SQLITE_CORRUPT);
                }
                exec(db->db, "PRAGMA journal_mode = WAL");
                // A commit is on the disk when it returns: a job is never sent on the word of a write a power cut
                // undoes.
                exec(db->db, "PRAGMA synchronous = FULL");
                qint64 found = 0;
                {
                    Statement version(db->db, "PRAGMA user_version");
                    version.step();
                    found = version.integer(0);
                }
                if (found > kSchemaVersion)
                    throw SqlError("made by a newer agent (version " + std::to_string(found) + ")", SQLITE_CORRUPT);
                exec(db->db, kSchema);
                exec(db->db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
            };
            try {
                openAt(path);
            } catch (const SqlError &error) {
                db->close();
                result.opened.error = QString::fromUtf8(error.what());
                // Kept for whoever wants to see what went wrong (its write-ahead log with it); a new store starts.
                const QString aside = asideName(path, now);
                if (QFile::rename(path, aside)) {
                    result.opened.setAsideAs = aside;
                    for (const char *side : {"-wal", "-shm"})
                        if (QFile::exists(path + QLatin1String(side)))
                            QFile::rename(path + QLatin1String(side), aside + QLatin1String(side));
                } else {
                    result.opened.error += QStringLiteral("; it could not be moved aside either");
                }
                try {
                    openAt(path);
                } catch (const SqlError &again) {
                    // Still no store on the disk: the agent goes on with one in memory rather than not at all.
                    result.opened.error += QStringLiteral("; a new one could not be made (%1), so jobs are remembered "
                                                          "until the agent ends only")
                                               .arg(QString::fromUtf8(again.what()));
                    openAt({});
                }
            }
            try {
                // An older agent's journal, taken over once: entries the store has already are the newer.
                const QString journalPath =
                    path.isEmpty() ? QString() : QFileInfo(path).dir().filePath("job-journal.json");
                if (!journalPath.isEmpty() && QFile::exists(journalPath) && !importShopId.isEmpty()) {
                    JobJournal journal(journalPath);
                    const JobJournal::Opened read = journal.open(now);
                    if (!read.error.isEmpty()) {
                        if (result.opened.error.isEmpty()) {
                            result.opened.error = read.error;
                            result.opened.setAsideAs = read.setAsideAs;
                        }
                    } else {
                        Transaction transaction(db->db);
                        for (const JobJournal::Entry &old : journal.entries())
                            writeEntry(db->db, fromJournal(old, importShopId), true);
                        transaction.commit();
                        result.opened.imported = int(journal.entries().size());
                        QFile::remove(journalPath + QStringLiteral(".imported"));
                        QFile::rename(journalPath, journalPath + QStringLiteral(".imported"));
                    }
                }
                Statement live(db->db,
                               (QByteArray("SELECT ") + kEntryColumns + " FROM jobs WHERE " + kLiveEntries).data());
                live.bind(1, recent);
                while (live.step())
                    result.entries << entryFrom(live);
            } catch (const std::exception &error) {
                result.opened.error += (result.opened.error.isEmpty() ? QString() : QStringLiteral("; ")) +
                                       QString::fromUtf8(error.what());
            }
            return result;
        });
    // The store may go while its opening is awaited (one in memory that nobody waits for).
    const QPointer<JobStore> self(this);
    const Result result = co_await future;
    if (!self)
        co_return result.opened;
    for (const Entry &entry : result.entries)
        _keepInMemory(entry);
    if (const QString error = co_await tidy(now); !error.isEmpty())
        qCWarning(lcJobs).noquote() << "Could not tidy the job store: " + error;
    co_return result.opened;
}

void JobStore::_keepInMemory(const Entry &entry)
{
    _entries.insert(Key{entry.shopId, entry.jobId}, entry);
}

std::optional<JobStore::Entry> JobStore::find(const QString &shopId, qint64 jobId) const
{
    const auto found = _entries.constFind(Key{shopId, jobId});
    if (found == _entries.cend())
        return std::nullopt;
    return *found;
}

QCoro::Task<std::optional<JobStore::Entry>> JobStore::entry(QString shopId, qint64 jobId)
{
    if (std::optional<Entry> known = find(shopId, jobId))
        co_return known;
    QFuture<std::optional<Entry>> future = _onWorker([shopId, jobId](sqlite3 *db) -> std::optional<Entry> {
        try {
            Statement query(db, (QByteArray("SELECT ") + kEntryColumns +
                                 " FROM jobs WHERE shop_id = ?1 AND job_id = ?2 AND state IS NOT NULL")
                                    .constData());
            query.bind(1, shopId).bind(2, jobId);
            if (query.step())
                return entryFrom(query);
        } catch (const std::exception &error) {
            qCCritical(lcJobs).noquote() << "Could not read the job store: " + QString::fromUtf8(error.what());
        }
        return std::nullopt;
    });
    co_return co_await future;
}

QCoro::Task<QString> JobStore::record(Entry entry, QDateTime now)
{
    _keepInMemory(entry);
    QFuture<QString> future = _onWorker([entry](sqlite3 *db) {
        return failureOf([&] {
            writeEntry(db, entry, false);
            return QString();
        });
    });
    if (!_tidied.isValid() || _tidied.secsTo(now) >= 3600 || now < _tidied)
        tidy(now);
    co_return co_await future;
}

QCoro::Task<void> JobStore::committed() const
{
    // The worker runs what it is given in order: an empty step ends after everything before it.
    QFuture<int> future = _onWorker([](sqlite3 *) { return 0; });
    co_await future;
}

QCoro::Task<QString> JobStore::tidy(QDateTime now)
{
    _tidied = now;
    const qint64 history = msOf(now.addMonths(-kKeepMonths));
    const qint64 urls = msOf(now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kKeepFileUrl).count()));
    QFuture<QString> future = _onWorker([history, urls](sqlite3 *db) {
        return failureOf([&] {
            Transaction transaction(db);
            // An entry that is not reported may still need work however old it is: only reported history (and the
            // record of jobs that never went out) goes.
            Statement drop(db, "DELETE FROM jobs WHERE (state IS NULL OR state = 2) AND held = 0 AND "
                               "max(coalesce(received, 0), coalesce(started, 0), coalesce(reported, 0)) < ?1");
            drop.bind(1, history).run();
            Statement orphans(db, "DELETE FROM reprints WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.shop_id = "
                                  "reprints.shop_id AND jobs.job_id = reprints.job_id)");
            orphans.run();
            Statement forget(db, "UPDATE jobs SET file_url = NULL WHERE file_url IS NOT NULL AND received < ?1");
            forget.bind(1, urls).run();
            transaction.commit();
            return QString();
        });
    });
    co_return co_await future;
}

QCoro::Task<QList<JobRecord>> JobStore::jobsOn(QString shopId, QDate localDay) const
{
    const qint64 from = msOf(localDay.startOfDay());
    const qint64 to = msOf(localDay.addDays(1).startOfDay());
    QFuture<QList<JobRecord>> future = _onWorker([shopId, from, to](sqlite3 *db) {
        QList<JobRecord> records;
        try {
            Statement query(db, (QByteArray("SELECT ") + kRecordColumns +
                                 " FROM jobs WHERE shop_id = ?1 AND received >= ?2 AND received < ?3 ORDER BY "
                                 "received DESC, job_id DESC")
                                    .constData());
            query.bind(1, shopId).bind(2, from).bind(3, to);
            while (query.step())
                records << recordFrom(query);
            Statement reprints(db, "SELECT r.job_id, r.number, r.at, r.copies, r.outcome, r.reason FROM reprints r "
                                   "JOIN jobs j ON j.shop_id = r.shop_id AND j.job_id = r.job_id WHERE r.shop_id = ?1 "
                                   "AND j.received >= ?2 AND j.received < ?3 ORDER BY r.number");
            reprints.bind(1, shopId).bind(2, from).bind(3, to);
            QHash<qint64, qsizetype> at;
            for (qsizetype i = 0; i < records.size(); ++i)
                at.insert(records[i].jobId, i);
            while (reprints.step())
                if (const auto found = at.constFind(reprints.integer(0)); found != at.cend())
                    records[*found].reprints << JobRecord::Reprint{
                        int(reprints.integer(1)), reprints.time(2), reprints.integer(3),
                        JobRecord::Outcome(std::clamp<qint64>(reprints.integer(4), 0, 4)), reprints.text(5)};
        } catch (const std::exception &error) {
            qCCritical(lcJobs).noquote() << "Could not read the job store: " + QString::fromUtf8(error.what());
            records.clear();
        }
        return records;
    });
    co_return co_await future;
}

QCoro::Task<std::optional<JobRecord>> JobStore::job(QString shopId, qint64 jobId) const
{
    QFuture<std::optional<JobRecord>> future = _onWorker([shopId, jobId](sqlite3 *db) -> std::optional<JobRecord> {
        try {
            return readRecord(db, shopId, jobId);
        } catch (const std::exception &error) {
            qCCritical(lcJobs).noquote() << "Could not read the job store: " + QString::fromUtf8(error.what());
            return std::nullopt;
        }
    });
    co_return co_await future;
}

QCoro::Task<QString> JobStore::recordReprint(QString shopId, qint64 jobId, JobRecord::Reprint reprint)
{
    QFuture<QString> future = _onWorker([this, shopId, jobId, reprint](sqlite3 *db) mutable {
        return failureOf([&] {
            Transaction transaction(db);
            if (!readRecord(db, shopId, jobId))
                return QStringLiteral("There is no job %1 on record").arg(jobId);
            Statement count(db, "SELECT count(*) FROM reprints WHERE shop_id = ?1 AND job_id = ?2");
            count.bind(1, shopId).bind(2, jobId).step();
            if (reprint.number <= 0)
                reprint.number = int(count.integer(0)) + 1;
            Statement insert(db, "INSERT OR REPLACE INTO reprints (shop_id, job_id, number, at, copies, outcome, "
                                 "reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            insert.bind(1, shopId)
                .bind(2, jobId)
                .bind(3, qint64(reprint.number))
                .bind(4, reprint.when)
                .bind(5, reprint.copies)
                .bind(6, qint64(reprint.outcome))
                .bind(7, reprint.reason)
                .run();
            transaction.commit();
            _changed(shopId, jobId);
            return QString();
        });
    });
    co_return co_await future;
}

QCoro::Task<QString> JobStore::recordJob(JobRecord record)
{
    QFuture<QString> future = _onWorker([this, record](sqlite3 *db) {
        return failureOf([&] {
            writeRecord(db, record);
            _changed(record.shopId, record.jobId);
            return QString();
        });
    });
    co_return co_await future;
}

QCoro::Task<QString> JobStore::updateJob(QString shopId, qint64 jobId, std::function<void(JobRecord &)> change)
{
    QFuture<QString> future = _onWorker([this, shopId, jobId, change = std::move(change)](sqlite3 *db) {
        return failureOf([&] {
            Transaction transaction(db);
            std::optional<JobRecord> record = readRecord(db, shopId, jobId);
            if (!record)
                return QString();
            change(*record);
            writeRecord(db, *record);
            transaction.commit();
            _changed(shopId, jobId);
            return QString();
        });
    });
    co_return co_await future;
}

} // namespace zelmora
