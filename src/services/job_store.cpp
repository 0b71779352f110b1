#include "services/job_store.h"

#include "logging.h"
#include "services/job_journal.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>

namespace zelmora {

namespace {

// Raised by a statement that failed; caught on the worker and turned into the failure a caller gets. `code` is
// SQLite's extended result code.
struct SqlError : std::runtime_error
{
    SqlError(const std::string &what, int code) : std::runtime_error(what), code(code) {}
    int code;
};

// The connection's own word on its last failure: its extended code, which says more than a call's result.
[[noreturn]] void raise(sqlite3 *db, int code)
{
    if (!db)
        throw SqlError(sqlite3_errstr(code), code);
    const int extended = sqlite3_extended_errcode(db);
    throw SqlError(sqlite3_errmsg(db), (extended & 0xff) == (code & 0xff) ? extended : code);
}

// 1: the copies as text lists on the jobs row. 2: a row a copy. 3: the rates each job came at, and each shop's
// pushed pricing.
constexpr int kSchemaVersion = 3;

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
    held INTEGER NOT NULL DEFAULT 0,
    bw_rate REAL,
    color_rate REAL,
    PRIMARY KEY (shop_id, job_id)
);
CREATE INDEX IF NOT EXISTS jobs_by_day ON jobs (shop_id, received);
CREATE TABLE IF NOT EXISTS copies (
    shop_id TEXT NOT NULL,
    job_id INTEGER NOT NULL,
    copy INTEGER NOT NULL,
    stage TEXT NOT NULL,
    spooler_job_id INTEGER NOT NULL DEFAULT 0,
    retained INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (shop_id, job_id, copy)
);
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
CREATE TABLE IF NOT EXISTS shop_pricing (
    shop_id TEXT PRIMARY KEY,
    bw_rate REAL,
    color_rate REAL,
    rates_since INTEGER,
    upi_id TEXT,
    upi_since INTEGER
);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value
);
)sql";

// The columns of the first schema that the copies table took the place of.
constexpr std::array kListColumns{"taken", "named", "retained", "ended", "to_cancel", "tried"};

// When a damaged store was last set aside (UTC ms): jobs it may have known are looked up at the print server.
constexpr const char *kSetAsideAt = "set_aside_at";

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

// The first schema's lists, read once when a store of it is moved over.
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
    return int(std::count_if(entry.copyStates.cbegin(), entry.copyStates.cend(), [](const CopyState &state) {
        return state.retained && state.stage != CopyStage::Printed && state.stage != CopyStage::NotPrinted;
    }));
}

// One prepared statement, finalised however the scope ends.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql) : _db(db)
    {
        if (!db)
            throw SqlError("the job store is not open", SQLITE_MISUSE);
        if (const int code = sqlite3_prepare_v2(db, sql, -1, &_statement, nullptr); code != SQLITE_OK)
            raise(db, code);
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
    Statement &bind(int index, double value)
    {
        check(sqlite3_bind_double(_statement, index, value));
        return *this;
    }
    Statement &bind(int index, const std::optional<double> &value)
    {
        return value ? bind(index, *value) : bindNull(index);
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
            raise(_db, code);
        return false;
    }
    // Runs it to its end, and makes it ready to be bound and run again.
    void run()
    {
        while (step()) {
        }
        sqlite3_reset(_statement);
    }
    bool isNull(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }
    qint64 integer(int column) const { return sqlite3_column_int64(_statement, column); }
    std::optional<double> real(int column) const
    {
        return isNull(column) ? std::nullopt : std::optional<double>(sqlite3_column_double(_statement, column));
    }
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
            raise(_db, code);
    }

    sqlite3 *_db;
    sqlite3_stmt *_statement = nullptr;
};

void exec(sqlite3 *db, const char *sql)
{
    if (!db)
        throw SqlError("the job store is not open", SQLITE_MISUSE);
    char *message = nullptr;
    if (const int code = sqlite3_exec(db, sql, nullptr, nullptr, &message); code != SQLITE_OK) {
        const std::string what = message ? message : sqlite3_errstr(code);
        sqlite3_free(message);
        const int extended = sqlite3_extended_errcode(db);
        throw SqlError(what, (extended & 0xff) == (code & 0xff) ? extended : code);
    }
}

qint64 integerOf(sqlite3 *db, const char *sql)
{
    Statement query(db, sql);
    return query.step() ? query.integer(0) : 0;
}

// A transaction rolled back unless committed. IMMEDIATE: the write lock is taken at its start, so that a lock held
// elsewhere shows at once as busy rather than half way through.
class Transaction
{
public:
    explicit Transaction(sqlite3 *db) : _db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        if (_db && !sqlite3_get_autocommit(_db))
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

constexpr const char *kEntryColumns =
    "shop_id, job_id, state, printer_id, printer_name, entry_copies, started, reported";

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
    return entry;
}

constexpr const char *kCopyColumns = "shop_id, job_id, copy, stage, spooler_job_id, retained";

CopyState copyFrom(const Statement &row)
{
    CopyState state;
    state.copy = row.integer(2);
    if (!copyStageFromName(row.text(3), state.stage))
        throw SqlError("unknown copy stage \"" + row.text(3).toStdString() + '"', SQLITE_CORRUPT);
    state.spoolerJobId = row.integer(4);
    state.retained = row.integer(5) != 0;
    return state;
}

CopyStates copiesOf(sqlite3 *db, const QString &shopId, qint64 jobId)
{
    Statement query(
        db, (QByteArray("SELECT ") + kCopyColumns + " FROM copies WHERE shop_id = ?1 AND job_id = ?2").constData());
    query.bind(1, shopId).bind(2, jobId);
    CopyStates states;
    while (query.step()) {
        const CopyState state = copyFrom(query);
        states.insert(state.copy, state);
    }
    return states;
}

void writeCopies(sqlite3 *db, const JobStore::Entry &entry)
{
    Statement drop(db, "DELETE FROM copies WHERE shop_id = ?1 AND job_id = ?2");
    drop.bind(1, entry.shopId).bind(2, entry.jobId).run();
    Statement insert(db, "INSERT INTO copies (shop_id, job_id, copy, stage, spooler_job_id, retained) VALUES (?1, ?2, "
                         "?3, ?4, ?5, ?6)");
    for (auto state = entry.copyStates.cbegin(); state != entry.copyStates.cend(); ++state) {
        // The map's key is the copy's number: it is what the entry is looked up by.
        insert.bind(1, entry.shopId)
            .bind(2, entry.jobId)
            .bind(3, state.key())
            .bind(4, copyStageName(state->stage))
            .bind(5, state->spoolerJobId)
            .bind(6, qint64(state->retained ? 1 : 0));
        insert.run();
    }
}

// The entry's columns of the jobs row and its copies, in place of what they were; the history's columns of the row
// are left as they are.
void writeEntry(sqlite3 *db, const JobStore::Entry &entry)
{
    Statement insert(db, "INSERT INTO jobs (shop_id, job_id, state, printer_id, printer_name, entry_copies, started, "
                         "reported, held) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (shop_id, job_id) "
                         "DO UPDATE SET state = excluded.state, printer_id = excluded.printer_id, printer_name = "
                         "excluded.printer_name, entry_copies = excluded.entry_copies, started = excluded.started, "
                         "reported = excluded.reported, held = excluded.held");
    insert.bind(1, entry.shopId)
        .bind(2, entry.jobId)
        .bind(3, qint64(entry.state))
        .bind(4, entry.printerId)
        .bind(5, entry.printerName)
        .bind(6, entry.copies)
        .bind(7, entry.started)
        .bind(8, entry.reported)
        .bind(9, qint64(heldOf(entry)));
    insert.run();
    writeCopies(db, entry);
}

bool hasEntry(sqlite3 *db, const QString &shopId, qint64 jobId)
{
    Statement query(db, "SELECT 1 FROM jobs WHERE shop_id = ?1 AND job_id = ?2 AND state IS NOT NULL");
    query.bind(1, shopId).bind(2, jobId);
    return query.step();
}

std::optional<JobStore::Entry> readEntry(sqlite3 *db, const QString &shopId, qint64 jobId)
{
    Statement query(db, (QByteArray("SELECT ") + kEntryColumns +
                         " FROM jobs WHERE shop_id = ?1 AND job_id = ?2 AND state IS NOT NULL")
                            .constData());
    query.bind(1, shopId).bind(2, jobId);
    if (!query.step())
        return std::nullopt;
    JobStore::Entry entry = entryFrom(query);
    entry.copyStates = copiesOf(db, shopId, jobId);
    return entry;
}

constexpr const char *kRecordColumns =
    "shop_id, job_id, received, file_kind, file_pages, sheets, copies, color, layout, "
    "printer, copy_fates, outcome, reason, price, file_url, bw_rate, color_rate";
// The same of a schema older than the jobs' own rates.
constexpr const char *kRecordColumnsWithoutRates =
    "shop_id, job_id, received, file_kind, file_pages, sheets, copies, color, layout, "
    "printer, copy_fates, outcome, reason, price, file_url, NULL, NULL";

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
    record.bwRate = row.real(15);
    record.colorRate = row.real(16);
    return record;
}

// The history's columns of the jobs row. `onlyNew`: left as they are when the row has history already.
void writeRecord(sqlite3 *db, const JobRecord &record, bool onlyNew = false)
{
    const QByteArray sql =
        QByteArray("INSERT INTO jobs (shop_id, job_id, received, file_kind, file_pages, sheets, copies, color, "
                   "layout, printer, copy_fates, outcome, reason, price, file_url, bw_rate, color_rate) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) ON CONFLICT "
                   "(shop_id, job_id) DO UPDATE SET "
                   "received = excluded.received, file_kind = excluded.file_kind, file_pages = "
                   "excluded.file_pages, sheets = excluded.sheets, copies = excluded.copies, color = "
                   "excluded.color, layout = excluded.layout, printer = excluded.printer, copy_fates = "
                   "excluded.copy_fates, outcome = excluded.outcome, reason = excluded.reason, price = "
                   "excluded.price, file_url = excluded.file_url, bw_rate = excluded.bw_rate, color_rate = "
                   "excluded.color_rate") +
        (onlyNew ? " WHERE received IS NULL" : "");
    Statement insert(db, sql.constData());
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
        .bind(15, record.fileUrl)
        .bind(16, record.bwRate)
        .bind(17, record.colorRate);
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

void writeReprint(sqlite3 *db, const QString &shopId, qint64 jobId, const JobRecord::Reprint &reprint)
{
    Statement insert(db, "INSERT OR REPLACE INTO reprints (shop_id, job_id, number, at, copies, outcome, reason) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, shopId)
        .bind(2, jobId)
        .bind(3, qint64(reprint.number))
        .bind(4, reprint.when)
        .bind(5, reprint.copies)
        .bind(6, qint64(reprint.outcome))
        .bind(7, reprint.reason)
        .run();
}

// A first-schema row's lists as copy states; the history row's fates say which ended copies did not print.
CopyStates copyStatesOfLists(const Statement &row, int firstList, int fatesColumn)
{
    JobJournal::Lists lists;
    lists.taken = copiesOf(row.text(firstList));
    lists.named = copiesOf(row.text(firstList + 1));
    lists.retained = idsOf(row.text(firstList + 2));
    lists.ended = idsOf(row.text(firstList + 3));
    lists.toCancel = idsOf(row.text(firstList + 4));
    lists.tried = idsOf(row.text(firstList + 5));
    const QList<JobRecord::Copy> fates = fatesOf(row.text(fatesColumn));
    return JobJournal::copyStatesOf(lists, [&fates](qint64 copy) {
        return std::any_of(fates.cbegin(), fates.cend(), [copy](const JobRecord::Copy &fate) {
            return fate.copy == copy && fate.fate == QLatin1String("not printed");
        });
    });
}

// Moves a store of the first schema to this one, inside the caller's transaction: every entry's lists become its
// copies' rows, and the lists' columns go.
void moveFromFirstSchema(sqlite3 *db)
{
    QList<JobStore::Entry> moved;
    {
        Statement rows(db, "SELECT shop_id, job_id, taken, named, retained, ended, to_cancel, tried, copy_fates FROM "
                           "jobs WHERE state IS NOT NULL");
        while (rows.step()) {
            JobStore::Entry entry;
            entry.shopId = rows.text(0);
            entry.jobId = rows.integer(1);
            entry.copyStates = copyStatesOfLists(rows, 2, 8);
            moved << entry;
        }
    }
    Statement held(db, "UPDATE jobs SET held = ?3 WHERE shop_id = ?1 AND job_id = ?2");
    for (const JobStore::Entry &entry : moved) {
        writeCopies(db, entry);
        held.bind(1, entry.shopId).bind(2, entry.jobId).bind(3, qint64(heldOf(entry)));
        held.run();
    }
    for (const char *column : kListColumns)
        exec(db, (std::string("ALTER TABLE jobs DROP COLUMN ") + column).c_str());
}

// What still reads of a damaged store that was set aside: the entries of jobs not reported (each whole with its
// copies, or not at all), then the history.
struct Salvage
{
    QList<JobStore::Entry> entries;
    QList<JobRecord> records;
    QList<std::tuple<QString, qint64, JobRecord::Reprint>> reprints;
    QStringList problems;
};

Salvage salvage(const QString &file, const QByteArray &vfs)
{
    Salvage found;
    sqlite3 *old = nullptr;
    const int code = sqlite3_open_v2(QFile::encodeName(file).constData(), &old,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs.isEmpty() ? nullptr : vfs.data());
    const auto problem = [&found](const char *what, const std::exception &error) {
        found.problems << QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromUtf8(error.what()));
    };
    if (code != SQLITE_OK) {
        found.problems << QString::fromUtf8(old ? sqlite3_errmsg(old) : sqlite3_errstr(code));
        sqlite3_close_v2(old);
        return found;
    }
    // Each table read straight, not through indexes, which may be what is damaged.
    bool lists = false;
    bool rates = false;
    try {
        lists = integerOf(old, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'taken'") > 0;
        rates = integerOf(old, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'bw_rate'") > 0;
    } catch (const std::exception &error) {
        problem("its tables", error);
    }
    try {
        QMap<std::pair<QString, qint64>, JobStore::Entry> entries;
        Statement rows(old, (QByteArray("SELECT ") + kEntryColumns +
                             (lists ? ", taken, named, retained, ended, to_cancel, tried, copy_fates" : "") +
                             " FROM jobs NOT INDEXED WHERE state IS NOT NULL AND state <> 2")
                                .constData());
        while (rows.step()) {
            JobStore::Entry entry = entryFrom(rows);
            if (lists)
                entry.copyStates = copyStatesOfLists(rows, 8, 14);
            entries.insert({entry.shopId, entry.jobId}, entry);
        }
        if (!lists && !entries.isEmpty()) {
            Statement copies(old, (QByteArray("SELECT ") + kCopyColumns + " FROM copies NOT INDEXED").constData());
            while (copies.step()) {
                const auto owner = entries.find({copies.text(0), copies.integer(1)});
                if (owner != entries.end()) {
                    const CopyState state = copyFrom(copies);
                    owner->copyStates.insert(state.copy, state);
                }
            }
        }
        found.entries = entries.values();
    } catch (const std::exception &error) {
        // An entry without all its copies would say copies were never sent that were: none is taken, and the
        // print server is asked about every job instead.
        problem("its unreported jobs", error);
    }
    try {
        Statement rows(old, (QByteArray("SELECT ") + (rates ? kRecordColumns : kRecordColumnsWithoutRates) +
                             " FROM jobs NOT INDEXED WHERE received IS NOT NULL")
                                .constData());
        while (rows.step())
            found.records << recordFrom(rows);
    } catch (const std::exception &error) {
        problem("its history", error);
    }
    try {
        Statement rows(old, "SELECT shop_id, job_id, number, at, copies, outcome, reason FROM reprints NOT INDEXED");
        while (rows.step())
            found.reprints.push_back(
                {rows.text(0), rows.integer(1),
                 JobRecord::Reprint{int(rows.integer(2)), rows.time(3), rows.integer(4),
                                    JobRecord::Outcome(std::clamp<qint64>(rows.integer(5), 0, 4)), rows.text(6)}});
    } catch (const std::exception &error) {
        problem("its reprints", error);
    }
    sqlite3_close_v2(old);
    return found;
}

void keep(sqlite3 *db, const Salvage &found)
{
    for (const JobRecord &record : found.records)
        writeRecord(db, record);
    for (const JobStore::Entry &entry : found.entries)
        writeEntry(db, entry);
    for (const auto &[shopId, jobId, reprint] : found.reprints)
        writeReprint(db, shopId, jobId, reprint);
}

JobStore::Failure failureFrom(const std::exception &error)
{
    const auto *sql = dynamic_cast<const SqlError *>(&error);
    return JobStore::failureOf(sql ? sql->code : SQLITE_ERROR, QString::fromUtf8(error.what()));
}

QString asideName(const QString &path, const QDateTime &now)
{
    return path + QStringLiteral(".damaged-") + now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

bool moveWithSides(const QString &from, const QString &to)
{
    QFile::remove(to);
    if (!QFile::rename(from, to))
        return false;
    for (const char *side : {"-wal", "-shm"}) {
        QFile::remove(to + QLatin1String(side));
        if (QFile::exists(from + QLatin1String(side)))
            QFile::rename(from + QLatin1String(side), to + QLatin1String(side));
    }
    return true;
}

void removeWithSides(const QString &file)
{
    for (const char *side : {"", "-wal", "-shm"})
        QFile::remove(file + QLatin1String(side));
}

} // namespace

JobStore::Failure JobStore::failureOf(int sqliteCode, const QString &detail)
{
    const QString withCode = QStringLiteral("%1 (SQLite code %2)").arg(detail).arg(sqliteCode);
    switch (sqliteCode & 0xff) {
    case SQLITE_OK:
        return {};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    // The write-ahead log's locks raced with another program's too often: it held them, as a busy file does.
    case SQLITE_PROTOCOL:
        return {Fault::Busy, QStringLiteral("the file is in use by another program"), withCode};
    case SQLITE_FULL:
        return {Fault::Disk, QStringLiteral("the disk is full"), withCode};
    case SQLITE_IOERR:
        return {Fault::Disk, QStringLiteral("the disk could not be read or written"), withCode};
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
        return {Fault::Disk, QStringLiteral("the data folder cannot be written"), withCode};
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return {Fault::Damaged, QStringLiteral("the file is damaged"), withCode};
    default:
        // Nothing here says the file is lost: it is kept, and the write tried again.
        return {Fault::Disk, QStringLiteral("the job store could not be written"), withCode};
    }
}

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

    // Opens `file` (memory when empty) and brings it to this schema; `alsoInside` runs in the same transaction.
    // Throws what went wrong; the connection is closed then.
    void openAt(const QString &file, const QByteArray &vfs, const std::function<void(sqlite3 *)> &alsoInside = {})
    {
        close();
        try {
            openOrThrow(file, vfs, alsoInside);
        } catch (...) {
            close();
            throw;
        }
    }

private:
    void openOrThrow(const QString &file, const QByteArray &vfs, const std::function<void(sqlite3 *)> &alsoInside)
    {
        const QByteArray name = file.isEmpty() ? QByteArray(":memory:") : QFile::encodeName(file);
        if (!file.isEmpty() && !QDir().mkpath(QFileInfo(file).absolutePath()))
            throw SqlError("cannot make the folder of " + file.toStdString(), SQLITE_CANTOPEN);
        const int code =
            sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            file.isEmpty() || vfs.isEmpty() ? nullptr : vfs.constData());
        if (code != SQLITE_OK)
            raise(db, code);
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, int(kBusyWait.count()));
        // A damaged file shows itself here: its header, its schema or its pages do not read.
        {
            Statement check(db, "PRAGMA quick_check(1)");
            if (!check.step() || check.text(0) != QLatin1String("ok"))
                throw SqlError("the database's check failed: " + check.text(0).toStdString(), SQLITE_CORRUPT);
        }
        exec(db, "PRAGMA journal_mode = WAL");
        // A commit is on the disk when it returns: a job is never sent on the word of a write a power cut undoes.
        exec(db, "PRAGMA synchronous = FULL");
        qint64 found = integerOf(db, "PRAGMA user_version");
        if (found > kSchemaVersion)
            throw SqlError("made by a newer agent (version " + std::to_string(found) + ")", SQLITE_NOTADB);
        // The first schema's file is kept as it was until its move has committed.
        const QString before = file + QStringLiteral(".v1");
        if (found == 1 && !file.isEmpty()) {
            QFile::remove(before);
            Statement copy(db, "VACUUM INTO ?1");
            copy.bind(1, before).run();
        }
        {
            Transaction transaction(db);
            found = integerOf(db, "PRAGMA user_version");
            exec(db, kSchema);
            if (found == 1)
                moveFromFirstSchema(db);
            // The rows of jobs that came before their rates were kept are priced as they were: at the rates of the
            // moment they printed.
            if (found == 1 || found == 2)
                for (const char *column : {"bw_rate", "color_rate"})
                    exec(db, (std::string("ALTER TABLE jobs ADD COLUMN ") + column + " REAL").c_str());
            // Written at every open, so that an open also shows the file can be written.
            exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
            if (alsoInside)
                alsoInside(db);
            transaction.commit();
        }
        if (found == 1 && !file.isEmpty())
            QFile::remove(before);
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

QCoro::Task<JobStore::Opened> JobStore::open(QString importShopId, QDateTime now)
{
    _entries.clear();
    _open = false;
    // Writes asked for while it opens go to the worker behind the opening, and find the connection it made.
    _closedBecause = {};
    _lostRecordSince = {};
    const QString path = _path;
    const QByteArray vfs = _vfs;
    const qint64 recent = msOf(now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kRecentReported).count()));
    struct Result
    {
        Opened opened;
        QList<Entry> entries;
        QDateTime setAsideAt;
    };
    QFuture<Result> future = QtConcurrent::run(
        &_worker, [db = _db, owner = &_connectionThread, path, vfs, importShopId, now, recent]() -> Result {
            owner->store(QThread::currentThread());
            Result result;
            const auto fail = [&](const Failure &failure) {
                db->close();
                result.opened.failure = failure;
                return result;
            };
            try {
                db->openAt(path, vfs);
            } catch (const std::exception &error) {
                const Failure failure = failureFrom(error);
                // Busy, or a disk or folder that fails: the file is kept as it is, for the next open.
                if (failure.fault != Fault::Damaged || path.isEmpty())
                    return fail(failure);
                result.opened.error = QString::fromUtf8(error.what());
                // Kept for whoever wants to see what went wrong (its write-ahead log with it), and read for what still
                // reads; a new store starts.
                const QString aside = asideName(path, now);
                if (!moveWithSides(path, aside))
                    return fail({Fault::Disk, failureOf(SQLITE_CANTOPEN, {}).reason,
                                 QStringLiteral("the damaged job store could not be moved aside to %1").arg(aside)});
                const Salvage found = salvage(aside, vfs);
                if (!found.problems.isEmpty())
                    result.opened.error +=
                        QStringLiteral("; not read back: ") + found.problems.join(QStringLiteral("; "));
                try {
                    db->openAt(path, vfs, [&](sqlite3 *fresh) {
                        Statement mark(fresh, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
                        mark.bind(1, QString::fromLatin1(kSetAsideAt)).bind(2, msOf(now)).run();
                        keep(fresh, found);
                    });
                } catch (const std::exception &again) {
                    // Put back, so that the next open sets it aside again and reads it again: a new store that does not
                    // know it lost a record would print its jobs again unasked.
                    db->close();
                    removeWithSides(path);
                    moveWithSides(aside, path);
                    return fail(failureFrom(again));
                }
                result.opened.setAsideAs = aside;
                result.opened.recovered = int(found.entries.size());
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
                        for (JobJournal::Entry old : journal.entries()) {
                            old.shopId = importShopId;
                            if (!hasEntry(db->db, old.shopId, old.jobId))
                                writeEntry(db->db, old);
                        }
                        transaction.commit();
                        result.opened.imported = int(journal.entries().size());
                        QFile::remove(journalPath + QStringLiteral(".imported"));
                        QFile::rename(journalPath, journalPath + QStringLiteral(".imported"));
                    }
                }
                {
                    Statement mark(db->db, "SELECT value FROM meta WHERE key = ?1");
                    mark.bind(1, QString::fromLatin1(kSetAsideAt));
                    if (mark.step())
                        result.setAsideAt = mark.time(0);
                }
                QMap<Key, Entry> live;
                {
                    Statement rows(db->db,
                                   (QByteArray("SELECT ") + kEntryColumns + " FROM jobs WHERE " + kLiveEntries).data());
                    rows.bind(1, recent);
                    while (rows.step()) {
                        const Entry entry = entryFrom(rows);
                        live.insert({entry.shopId, entry.jobId}, entry);
                    }
                }
                {
                    Statement rows(db->db,
                                   (QByteArray("SELECT c.shop_id, c.job_id, c.copy, c.stage, c.spooler_job_id, "
                                               "c.retained FROM copies c JOIN jobs USING (shop_id, job_id) WHERE ") +
                                    kLiveEntries)
                                       .data());
                    rows.bind(1, recent);
                    while (rows.step()) {
                        const auto owner = live.find({rows.text(0), rows.integer(1)});
                        if (owner != live.end()) {
                            const CopyState state = copyFrom(rows);
                            owner->copyStates.insert(state.copy, state);
                        }
                    }
                }
                result.entries = live.values();
            } catch (const std::exception &error) {
                result.entries.clear();
                result.setAsideAt = {};
                return fail(failureFrom(error));
            }
            return result;
        });
    // The store may go while its opening is awaited (one in memory that nobody waits for).
    const QPointer<JobStore> self(this);
    const Result result = co_await future;
    if (!self)
        co_return result.opened;
    _open = result.opened.failure.ok();
    _closedBecause = result.opened.failure;
    if (!_open) {
        qCCritical(lcJobs).noquote() << QStringLiteral("The job store could not be opened: %1 (%2)")
                                            .arg(result.opened.failure.reason, result.opened.failure.detail);
        co_return result.opened;
    }
    _lostRecordSince = result.setAsideAt;
    for (const Entry &entry : result.entries)
        _keepInMemory(entry);
    if (const Failure tidied = co_await tidy(now); !tidied.ok())
        qCWarning(lcJobs).noquote() << "Could not tidy the job store: " + tidied.detail;
    co_return result.opened;
}

QDateTime JobStore::lostRecordSince(QDateTime now) const
{
    if (!_lostRecordSince.isValid() || _lostRecordSince.addDays(kLostRecordDays) <= now)
        return {};
    return _lostRecordSince;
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
    if (!_closedBecause.ok())
        co_return std::nullopt;
    QFuture<std::optional<Entry>> future = _onWorker([shopId, jobId](sqlite3 *db) -> std::optional<Entry> {
        try {
            return readEntry(db, shopId, jobId);
        } catch (const std::exception &error) {
            qCCritical(lcJobs).noquote() << "Could not read the job store: " + QString::fromUtf8(error.what());
        }
        return std::nullopt;
    });
    co_return co_await future;
}

QCoro::Task<JobStore::Failure> JobStore::commit(Step step, QDateTime now)
{
    if (!_closedBecause.ok())
        co_return _closedBecause;
    if (step.shopId.isEmpty() && step.jobId == 0) {
        if (step.entry) {
            step.shopId = step.entry->shopId;
            step.jobId = step.entry->jobId;
        } else if (step.arrival) {
            step.shopId = step.arrival->shopId;
            step.jobId = step.arrival->jobId;
        }
    }
    const std::optional<Entry> entry = step.entry;
    // In memory at once: whatever changes the entry next starts from this, so that two steps of one job asked for one
    // after another (the job's own and the spool watch's) both land, in order. A step that fails stays in memory too:
    // it is what is known of the job, and the caller writes it again before anything else.
    if (entry)
        _keepInMemory(*entry);
    const Key stepKey{step.shopId, step.jobId};
    const std::optional<Key> changed = step.arrival ? std::optional<Key>(Key{step.arrival->shopId, step.arrival->jobId})
                                       : step.history ? std::optional<Key>(Key{step.shopId, step.jobId})
                                                      : std::nullopt;
    QFuture<Failure> future = _onWorker([step = std::move(step)](sqlite3 *db) -> Failure {
        try {
            Transaction transaction(db);
            if (step.entry)
                writeEntry(db, *step.entry);
            if (step.arrival)
                writeRecord(db, *step.arrival, true);
            if (step.history) {
                if (std::optional<JobRecord> record = readRecord(db, step.shopId, step.jobId)) {
                    step.history(*record);
                    writeRecord(db, *record);
                }
            }
            transaction.commit();
            return {};
        } catch (const std::exception &error) {
            return failureFrom(error);
        }
    });
    const QPointer<JobStore> self(this);
    const Failure failure = co_await future;
    if (!self)
        co_return failure;
    if (!failure.ok()) {
        qCCritical(lcJobs).noquote() << QStringLiteral("Could not record job %1: %2 (%3)")
                                            .arg(entry ? entry->jobId : qint64(0))
                                            .arg(failure.reason, failure.detail);
        co_return failure;
    }
    emit stepCommitted(stepKey.first, stepKey.second);
    if (changed)
        emit recordChanged(changed->first, changed->second);
    if (!_tidied.isValid() || _tidied.secsTo(now) >= 3600 || now < _tidied) {
        // Queued behind this commit, not awaited: the job's next step need not wait for old history to go.
        [](QCoro::Task<Failure> tidying) -> QCoro::Task<void> {
            if (const Failure tidied = co_await std::move(tidying); !tidied.ok())
                qCWarning(lcJobs).noquote() << "Could not tidy the job store: " + tidied.detail;
        }(tidy(now));
    }
    co_return failure;
}

QCoro::Task<void> JobStore::committed() const
{
    // The worker runs what it is given in order: an empty step ends after everything before it.
    QFuture<int> future = _onWorker([](sqlite3 *) { return 0; });
    co_await future;
}

QCoro::Task<JobStore::Failure> JobStore::tidy(QDateTime now)
{
    if (!_closedBecause.ok())
        co_return _closedBecause;
    _tidied = now;
    const qint64 history = msOf(now.addMonths(-kKeepMonths));
    const qint64 urls = msOf(now.addSecs(-std::chrono::duration_cast<std::chrono::seconds>(kKeepFileUrl).count()));
    QFuture<Failure> future = _onWorker([history, urls](sqlite3 *db) -> Failure {
        try {
            Transaction transaction(db);
            // An entry that is not reported may still need work however old it is: only reported history (and the
            // record of jobs that never went out) goes.
            Statement drop(db, "DELETE FROM jobs WHERE (state IS NULL OR state = 2) AND held = 0 AND "
                               "max(coalesce(received, 0), coalesce(started, 0), coalesce(reported, 0)) < ?1");
            drop.bind(1, history).run();
            for (const char *table : {"reprints", "copies"})
                exec(db, (std::string("DELETE FROM ") + table + " WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE " +
                          "jobs.shop_id = " + table + ".shop_id AND jobs.job_id = " + table + ".job_id)")
                             .c_str());
            Statement forget(db, "UPDATE jobs SET file_url = NULL WHERE file_url IS NOT NULL AND received < ?1");
            forget.bind(1, urls).run();
            transaction.commit();
            return {};
        } catch (const std::exception &error) {
            return failureFrom(error);
        }
    });
    co_return co_await future;
}

namespace {

// The jobs that came in [from, to) (UTC ms), each with its reprints; empty when they could not be read.
QList<JobRecord> jobsBetween(sqlite3 *db, const QString &shopId, qint64 from, qint64 to, bool newestFirst)
{
    QList<JobRecord> records;
    try {
        Statement query(db, (QByteArray("SELECT ") + kRecordColumns +
                             " FROM jobs WHERE shop_id = ?1 AND received >= ?2 AND received < ?3 ORDER BY " +
                             (newestFirst ? "received DESC, job_id DESC" : "received, job_id"))
                                .constData());
        query.bind(1, shopId).bind(2, from).bind(3, to);
        while (query.step())
            records << recordFrom(query);
        Statement reprints(db, "SELECT r.job_id, r.number, r.at, r.copies, r.outcome, r.reason FROM reprints r "
                               "JOIN jobs j ON j.shop_id = r.shop_id AND j.job_id = r.job_id WHERE r.shop_id = ?1 "
                               "AND j.received >= ?2 AND j.received < ?3 ORDER BY r.number");
        reprints.bind(1, shopId).bind(2, from).bind(3, to);
        QHash<qint64, qsizetype> at;
        at.reserve(records.size());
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
}

} // namespace

QCoro::Task<QList<JobRecord>> JobStore::jobsOn(QString shopId, QDate localDay) const
{
    const qint64 from = msOf(localDay.startOfDay());
    const qint64 to = msOf(localDay.addDays(1).startOfDay());
    QFuture<QList<JobRecord>> future =
        _onWorker([shopId, from, to](sqlite3 *db) { return jobsBetween(db, shopId, from, to, true); });
    co_return co_await future;
}

QCoro::Task<QList<JobRecord>> JobStore::jobsInMonth(QString shopId, QDate anyDayOfMonth) const
{
    const QDate first(anyDayOfMonth.year(), anyDayOfMonth.month(), 1);
    const qint64 from = msOf(first.startOfDay());
    const qint64 to = msOf(first.addMonths(1).startOfDay());
    QFuture<QList<JobRecord>> future =
        _onWorker([shopId, from, to](sqlite3 *db) { return jobsBetween(db, shopId, from, to, false); });
    co_return co_await future;
}

QCoro::Task<std::optional<JobStore::Pricing>> JobStore::pricing(QString shopId) const
{
    if (!_closedBecause.ok())
        co_return std::nullopt;
    QFuture<std::optional<Pricing>> future = _onWorker([shopId](sqlite3 *db) -> std::optional<Pricing> {
        try {
            Statement query(db, "SELECT bw_rate, color_rate, rates_since, upi_id, upi_since FROM shop_pricing WHERE "
                                "shop_id = ?1");
            query.bind(1, shopId);
            Pricing pricing;
            if (query.step()) {
                if (!query.isNull(2)) {
                    pricing.bwRate = query.real(0).value_or(pricing.bwRate);
                    pricing.colorRate = query.real(1).value_or(pricing.colorRate);
                    pricing.ratesSince = query.time(2);
                }
                if (!query.isNull(4)) {
                    pricing.upiId = query.text(3);
                    if (pricing.upiId.isNull())
                        pricing.upiId = QLatin1String("");
                    pricing.upiSince = query.time(4);
                }
            }
            return pricing;
        } catch (const std::exception &error) {
            qCCritical(lcJobs).noquote() << "Could not read the shop's pricing: " + QString::fromUtf8(error.what());
            return std::nullopt;
        }
    });
    co_return co_await future;
}

QCoro::Task<JobStore::Failure> JobStore::recordRates(QString shopId, double bwRate, double colorRate, QDateTime since)
{
    if (!_closedBecause.ok())
        co_return _closedBecause;
    QFuture<Failure> future = _onWorker([shopId, bwRate, colorRate, since](sqlite3 *db) -> Failure {
        try {
            Transaction transaction(db);
            Statement upsert(db, "INSERT INTO shop_pricing (shop_id, bw_rate, color_rate, rates_since) VALUES (?1, ?2, "
                                 "?3, ?4) ON CONFLICT (shop_id) DO UPDATE SET bw_rate = excluded.bw_rate, color_rate "
                                 "= excluded.color_rate, rates_since = excluded.rates_since");
            upsert.bind(1, shopId).bind(2, bwRate).bind(3, colorRate).bind(4, since).run();
            transaction.commit();
            return {};
        } catch (const std::exception &error) {
            return failureFrom(error);
        }
    });
    co_return co_await future;
}

QCoro::Task<JobStore::Failure> JobStore::recordUpi(QString shopId, QString upiId, QDateTime since)
{
    if (!_closedBecause.ok())
        co_return _closedBecause;
    // Kept as text however it reads: an empty id pushed is the shop's choice too.
    if (upiId.isNull())
        upiId = QLatin1String("");
    QFuture<Failure> future = _onWorker([shopId, upiId, since](sqlite3 *db) -> Failure {
        try {
            Transaction transaction(db);
            Statement upsert(db, "INSERT INTO shop_pricing (shop_id, upi_id, upi_since) VALUES (?1, ?2, ?3) ON "
                                 "CONFLICT (shop_id) DO UPDATE SET upi_id = excluded.upi_id, upi_since = "
                                 "excluded.upi_since");
            upsert.bind(1, shopId).bind(2, upiId).bind(3, since).run();
            transaction.commit();
            return {};
        } catch (const std::exception &error) {
            return failureFrom(error);
        }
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

QCoro::Task<JobStore::Failure> JobStore::recordReprint(QString shopId, qint64 jobId, JobRecord::Reprint reprint)
{
    if (!_closedBecause.ok())
        co_return _closedBecause;
    QFuture<std::pair<Failure, bool>> future =
        _onWorker([shopId, jobId, reprint](sqlite3 *db) mutable -> std::pair<Failure, bool> {
            try {
                Transaction transaction(db);
                // Its job's record gone (deleted for its age meanwhile): there is nothing to keep it under, and
                // nothing the disk did wrong.
                if (!readRecord(db, shopId, jobId))
                    return {Failure{}, false};
                if (reprint.number <= 0) {
                    Statement count(db, "SELECT count(*) FROM reprints WHERE shop_id = ?1 AND job_id = ?2");
                    count.bind(1, shopId).bind(2, jobId).step();
                    reprint.number = int(count.integer(0)) + 1;
                }
                writeReprint(db, shopId, jobId, reprint);
                transaction.commit();
                return {Failure{}, true};
            } catch (const std::exception &error) {
                return {failureFrom(error), false};
            }
        });
    const QPointer<JobStore> self(this);
    const auto [failure, kept] = co_await future;
    if (!self)
        co_return failure;
    if (kept)
        emit recordChanged(shopId, jobId);
    else if (failure.ok())
        qCWarning(lcJobs).noquote()
            << QStringLiteral("There is no job %1 on record to keep its reprint under").arg(jobId);
    co_return failure;
}

} // namespace zelmora
