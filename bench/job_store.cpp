// The job store after a year of a busy shop: its size on disk, the time to open it, the history screen's day (jobsOn
// on the busiest day) and the commit of one write with synchronous=FULL. Usage: job_store [JOBS] [FOLDER] (default
// 100000 jobs, in a temporary folder; give a folder on the disk the agent would use).
#include "services/job_store.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zelmora;

namespace {

const QString kShop = QStringLiteral("shop-8c1f2a");

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

bool check(int code, sqlite3 *db)
{
    if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW)
        return true;
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    return false;
}

// A year of jobs as the agent writes them: most printed, a few failed, a few printed again, the busiest days twice
// the average (a weekday rush before exams), file addresses long cleared. Written in one transaction with the store's
// own columns: a year of single commits would take hours and measure nothing more.
QDate fill(const QString &path, int jobs, const QDateTime &now)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *job = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO jobs (shop_id, job_id, received, file_kind, file_pages, sheets, copies, color, layout, "
              "printer, copy_fates, outcome, reason, price, file_url, state, printer_id, printer_name, entry_copies, "
              "started, reported, held) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, NULL, 2, "
              "?15, ?16, ?7, ?17, ?18, 0)",
              -1, &job, nullptr),
          db);
    sqlite3_stmt *copyRow = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO copies (shop_id, job_id, copy, stage, spooler_job_id, retained) VALUES (?1, "
                             "?2, ?3, 'printed', ?4, 1)",
                             -1, &copyRow, nullptr),
          db);
    sqlite3_stmt *reprint = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO reprints (shop_id, job_id, number, at, copies, outcome, reason) VALUES (?1, "
                             "?2, 1, ?3, 1, 1, NULL)",
                             -1, &reprint, nullptr),
          db);
    QRandomGenerator random(31);
    // Weights a day: weekdays busier, Sundays quiet, one day in thirty a rush.
    std::vector<double> weight(365);
    double total = 0;
    for (int day = 0; day < 365; ++day) {
        const QDate date = now.date().addDays(day - 364);
        weight[size_t(day)] = date.dayOfWeek() == 7 ? 0.3 : (day % 30 == 17 ? 2.0 : 1.0);
        total += weight[size_t(day)];
    }
    QDate busiest;
    int busiestCount = 0;
    qint64 jobId = 1000;
    const QByteArray printer = QByteArrayLiteral("HP LaserJet Pro M404 (front counter)");
    for (int day = 0; day < 365; ++day) {
        const QDate date = now.date().addDays(day - 364);
        const int count = int(jobs * weight[size_t(day)] / total + 0.5);
        if (count > busiestCount) {
            busiestCount = count;
            busiest = date;
        }
        for (int i = 0; i < count; ++i) {
            ++jobId;
            const qint64 received =
                QDateTime(date, QTime(9, 0)).addSecs(i * 36000 / std::max(count, 1)).toMSecsSinceEpoch();
            const bool color = random.bounded(4) == 0;
            const int pages = color ? 1 : 1 + int(random.bounded(12));
            const bool twoUp = !color && random.bounded(3) == 0;
            const int sheets = twoUp ? (pages + 1) / 2 : pages;
            const int copies = 1 + int(random.bounded(3));
            const bool failed = random.bounded(50) == 0;
            QJsonArray fates;
            for (int copy = 1; copy <= copies && !failed; ++copy) {
                const qint64 spooler = jobId * 4 + copy;
                fates.append(QJsonObject{{"copy", copy}, {"spoolerJob", spooler}, {"fate", "printed"}});
                sqlite3_reset(copyRow);
                sqlite3_bind_text(copyRow, 1, kShop.toUtf8().constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(copyRow, 2, jobId);
                sqlite3_bind_int(copyRow, 3, copy);
                sqlite3_bind_int64(copyRow, 4, spooler);
                if (!check(sqlite3_step(copyRow), db))
                    return {};
            }
            const QByteArray fatesText = failed ? QByteArray() : QJsonDocument(fates).toJson(QJsonDocument::Compact);
            sqlite3_reset(job);
            sqlite3_bind_text(job, 1, kShop.toUtf8().constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(job, 2, jobId);
            sqlite3_bind_int64(job, 3, received);
            sqlite3_bind_text(job, 4, color ? "JPEG" : "PDF", -1, SQLITE_STATIC);
            sqlite3_bind_int(job, 5, pages);
            sqlite3_bind_int(job, 6, sheets);
            sqlite3_bind_int(job, 7, copies);
            sqlite3_bind_text(job, 8, color ? "color" : "bw", -1, SQLITE_STATIC);
            sqlite3_bind_text(job, 9, twoUp ? "2" : "1", -1, SQLITE_STATIC);
            sqlite3_bind_text(job, 10, printer.constData(), -1, SQLITE_STATIC);
            sqlite3_bind_text(job, 11, fatesText.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(job, 12, failed ? 3 : 1);
            if (failed)
                sqlite3_bind_text(job, 13, "The printer or print server did not take the job", -1, SQLITE_STATIC);
            else
                sqlite3_bind_null(job, 13);
            sqlite3_bind_int64(job, 14, failed ? 0 : qint64(sheets) * copies * (color ? 500 : 200));
            sqlite3_bind_text(job, 15, "HP_LaserJet_Pro_M404", -1, SQLITE_STATIC);
            sqlite3_bind_text(job, 16, printer.constData(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(job, 17, received + 4000);
            sqlite3_bind_int64(job, 18, received + 9000);
            if (!check(sqlite3_step(job), db))
                return {};
            if (!failed && random.bounded(30) == 0) {
                sqlite3_reset(reprint);
                sqlite3_bind_text(reprint, 1, kShop.toUtf8().constData(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(reprint, 2, jobId);
                sqlite3_bind_int64(reprint, 3, received + 600000);
                check(sqlite3_step(reprint), db);
            }
        }
    }
    sqlite3_finalize(job);
    sqlite3_finalize(copyRow);
    sqlite3_finalize(reprint);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::printf("filled: %lld jobs, busiest day %s with %d jobs\n", jobId - 1000,
                qPrintable(busiest.toString(Qt::ISODate)), busiestCount);
    return busiest;
}

qint64 sizeOnDisk(const QString &path)
{
    qint64 size = 0;
    for (const char *side : {"", "-wal", "-shm"})
        size += QFileInfo(path + QLatin1String(side)).size();
    return size;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir temporary;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    const QString path = QDir(folder).filePath(QStringLiteral("job-store.sqlite3"));
    QFile::remove(path);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    {
        JobStore made(path);
        const JobStore::Opened opened = QCoro::waitFor(made.open(kShop, now));
        if (!opened.failure.ok() || !opened.error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(opened.failure.ok() ? opened.error : opened.failure.detail));
            return 1;
        }
    }
    const QDate busiest = fill(path, jobs, now);
    std::printf("size on disk: %.1f MB (goal <= 50 MB)\n", double(sizeOnDisk(path)) / 1e6);

    std::vector<double> opens;
    for (int run = 0; run < 5; ++run) {
        JobStore store(path);
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(store.open(kShop, now));
        opens.push_back(millisecondsSince(timer));
    }
    std::printf("open (with its check and tidy): median %.1f ms of 5\n", median(opens));

    JobStore store(path);
    QCoro::waitFor(store.open(kShop, now));
    std::vector<double> days;
    qsizetype shown = 0;
    for (int run = 0; run < 20; ++run) {
        QElapsedTimer timer;
        timer.start();
        shown = QCoro::waitFor(store.jobsOn(kShop, busiest)).size();
        days.push_back(millisecondsSince(timer));
    }
    std::printf("jobsOn(busiest day, %lld jobs): median %.2f ms, worst %.2f ms of 20 (goal: screen ready <= 100 ms)\n",
                qlonglong(shown), median(days), *std::max_element(days.begin(), days.end()));

    std::vector<double> entries;
    std::vector<double> records;
    for (int run = 0; run < 40; ++run) {
        JobStore::Entry entry;
        entry.shopId = kShop;
        entry.jobId = 9'000'000 + run;
        entry.printerId = entry.printerName = QStringLiteral("HP_LaserJet_Pro_M404");
        entry.started = QDateTime::currentDateTimeUtc();
        entry.copyStates.insert(1, CopyState{1, CopyStage::Taken, 77, true});
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(store.commit({entry, {}, {}, {}, 0}));
        entries.push_back(millisecondsSince(timer));
        JobRecord record;
        record.shopId = kShop;
        record.jobId = entry.jobId;
        record.received = entry.started;
        record.fileKind = QStringLiteral("PDF");
        // A step as the agent makes one: the job's state, its copies and its history row together.
        entry.state = JobStore::State::Spooled;
        timer.restart();
        QCoro::waitFor(
            store.commit({entry, record, [](JobRecord &row) { row.outcome = JobRecord::Outcome::Queued; }, {}, 0}));
        records.push_back(millisecondsSince(timer));
    }
    std::printf("commit (entry and copies), synchronous=FULL: median %.2f ms, worst %.2f ms of 40\n", median(entries),
                *std::max_element(entries.begin(), entries.end()));
    std::printf("commit (entry, copies and history row), synchronous=FULL: median %.2f ms, worst %.2f ms of 40\n",
                median(records), *std::max_element(records.begin(), records.end()));
    std::printf("size on disk after: %.1f MB\n", double(sizeOnDisk(path)) / 1e6);
    return 0;
}
