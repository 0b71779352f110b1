// How soon the history screen shows a busy day's rows when the job store holds a year of jobs. The store is filled
// once (JOBS jobs over the last 365 days, BUSY of them today, some with reprints); then each round opens the screen
// over the dashboard's place on the stack and times it from the press to the day's rows drawn, and takes it off again.
// Then the month at a glance: a second shop signed in on the same PC has MONTH jobs in the month before this one (a
// busy shop's month, with reprints); each round times the month view from the press to its bars drawn.
//
//   history_screen [jobs] [busy] [rounds] [month]   (defaults 100000, 400, 20, 3000; offscreen unless a display is set)

#include "ui/history_screen.h"
#include "models/job_record.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "platform/url_opener.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "services/sign_in_store.h"
#include "ui/app_context.h"
#include "ui/kit/month_chart.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace zelmora;

namespace {

const QString kShop = QStringLiteral("shop-1");

class NoUrlOpener : public UrlOpener
{
public:
    bool open(const QUrl &) override { return false; }
};

JobRecord madeUp(qint64 jobId, const QDateTime &received, std::mt19937 &random)
{
    JobRecord job;
    job.shopId = kShop;
    job.jobId = jobId;
    job.received = received;
    const bool pdf = random() % 3 != 0;
    job.fileKind = pdf ? QStringLiteral("PDF") : QStringLiteral("JPEG");
    job.filePages = pdf ? int(1 + random() % 20) : 1;
    job.sheetsPerCopy = job.filePages;
    job.copies = 1 + qint64(random() % 3);
    job.color = random() % 4 == 0 ? QStringLiteral("color") : QStringLiteral("bw");
    job.layout = QStringLiteral("1");
    job.printer = QStringLiteral("Shop_Printer");
    job.copyFates = {JobRecord::Copy{1, jobId, QStringLiteral("printed")}};
    const unsigned roll = random() % 50;
    job.outcome = roll == 0   ? JobRecord::Outcome::Failed
                  : roll == 1 ? JobRecord::Outcome::NotPrinted
                              : JobRecord::Outcome::Printed;
    if (job.outcome != JobRecord::Outcome::Printed)
        job.reason = QStringLiteral("Printer out of paper");
    else
        job.pricePaise = jobPricePaise(job.sheetsPerCopy, job.copies, job.isColor(), 2.0, 5.0);
    return job;
}

const QString kMonthShop = QStringLiteral("shop-2");

QCoro::Task<bool> drainAll(std::vector<QCoro::Task<JobStore::Failure>> &pending)
{
    for (QCoro::Task<JobStore::Failure> &write : pending)
        if (const JobStore::Failure failure = co_await std::move(write); !failure.ok()) {
            std::fprintf(stderr, "store write failed: %s\n", qPrintable(failure.detail));
            co_return false;
        }
    pending.clear();
    co_return true;
}

// `jobs` jobs of `kMonthShop` spread over the month of `first`, in order, one in 25 printed again.
QCoro::Task<bool> fillMonth(JobStore &store, const QDate &first, int jobs)
{
    std::mt19937 random(11);
    const qint64 from = first.startOfDay().toMSecsSinceEpoch();
    const qint64 span = first.addMonths(1).startOfDay().toMSecsSinceEpoch() - from;
    std::vector<QCoro::Task<JobStore::Failure>> pending;
    for (int n = 0; n < jobs; ++n) {
        const QDateTime received = QDateTime::fromMSecsSinceEpoch(from + span * n / std::max(jobs, 1), Qt::UTC);
        JobRecord job = madeUp(n + 1, received, random);
        job.shopId = kMonthShop;
        pending.push_back(store.commit({{}, job, {}, {}, 0}));
        if (pending.size() >= 2000 && !co_await drainAll(pending))
            co_return false;
    }
    for (int n = 0; n < jobs; n += 25)
        pending.push_back(store.recordReprint(
            kMonthShop, n + 1,
            JobRecord::Reprint{1, QDateTime::fromMSecsSinceEpoch(from, Qt::UTC), 1, JobRecord::Outcome::Printed, {}}));
    co_return co_await drainAll(pending);
}

QCoro::Task<bool> fill(JobStore &store, int jobs, int busy)
{
    std::mt19937 random(7);
    const QDate today = QDate::currentDate();
    const int earlier = jobs - busy;
    // Writes are queued on the store's worker in order; a few thousand in flight at a time keeps memory small.
    std::vector<QCoro::Task<JobStore::Failure>> pending;
    const auto drain = [&]() -> QCoro::Task<bool> {
        for (QCoro::Task<JobStore::Failure> &write : pending)
            if (const JobStore::Failure failure = co_await std::move(write); !failure.ok()) {
                std::fprintf(stderr, "store write failed: %s\n", qPrintable(failure.detail));
                co_return false;
            }
        pending.clear();
        co_return true;
    };
    for (int n = 0; n < jobs; ++n) {
        QDateTime received;
        if (n < earlier) {
            // Spread over the 364 days before today, in order.
            const QDate day = today.addDays(-364 + qint64(n) * 364 / std::max(earlier, 1));
            received = QDateTime(day, QTime(8, 0).addSecs(int(random() % (12 * 3600))), Qt::LocalTime).toUTC();
        } else {
            const int minute = (n - earlier) * (14 * 60) / std::max(busy, 1);
            received = QDateTime(today, QTime(7, 0).addSecs(minute * 60), Qt::LocalTime).toUTC();
        }
        pending.push_back(store.commit({{}, madeUp(n + 1, received, random), {}, {}, 0}));
        if (pending.size() >= 2000 && !co_await drain())
            co_return false;
    }
    if (!co_await drain())
        co_return false;
    // A few of today's jobs printed again, as a jam day has.
    for (int n = jobs - busy; n < jobs; n += 25)
        pending.push_back(store.recordReprint(
            kShop, n + 1, JobRecord::Reprint{1, QDateTime::currentDateTimeUtc(), 1, JobRecord::Outcome::Printed, {}}));
    co_return co_await drain();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    zelmora::ui::theme::applyDarkLook(application);
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int busy = argc > 2 ? std::atoi(argv[2]) : 400;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
    const int monthJobs = argc > 4 ? std::atoi(argv[4]) : 3000;

    QTemporaryDir folder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    const QString path = folder.filePath(QStringLiteral("job-store.sqlite3"));
    JobStore store(path);
    const JobStore::Opened opened = QCoro::waitFor(store.open(kShop));
    if (!opened.error.isEmpty()) {
        std::fprintf(stderr, "store: %s\n", qPrintable(opened.error));
        return 1;
    }
    QElapsedTimer filling;
    filling.start();
    const QDate today = QDate::currentDate();
    const QDate lastMonth = QDate(today.year(), today.month(), 1).addMonths(-1);
    if (!QCoro::waitFor(fill(store, jobs, busy)) || !QCoro::waitFor(fillMonth(store, lastMonth, monthJobs)))
        return 1;
    qint64 bytes = 0;
    for (const QString &file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
        bytes += QFileInfo(file).size();
    std::printf("store: %d jobs (%d today) written in %.1f s; %.1f MB on disk\n", jobs, busy,
                double(filling.elapsed()) / 1000.0, double(bytes) / (1024.0 * 1024.0));

    QNetworkAccessManager network;
    ApiService api(network, QStringLiteral("key"), kShop, QStringLiteral("Shop"));
    PrintService print;
    JobManager manager(api, print);
    manager.setJobStore(store);
    Preferences preferences;
    KeychainSecretStore keyring(QStringLiteral("Zelmora Agent Bench"));
    SignInStore signIn(preferences, keyring);
    NoUrlOpener opener;
    XdgAutostartLoginItem loginItem;
    zelmora::ui::AppContext context{manager, signIn, opener, loginItem};
    zelmora::ui::ScreenStack stack;
    stack.resize(1000, 700);
    auto *below = new QWidget;
    stack.push(below);
    stack.show();

    // The store's share of it: the day's query alone, as the screen asks it.
    std::vector<double> queries;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QList<JobRecord> day = QCoro::waitFor(store.jobsOn(kShop, QDate::currentDate()));
        queries.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (day.size() != busy) {
            std::fprintf(stderr, "today holds %lld jobs, not %d\n", qint64(day.size()), busy);
            return 1;
        }
    }
    std::sort(queries.begin(), queries.end());
    std::printf("the store's query of today: median %.1f ms, max %.1f ms\n", queries[queries.size() / 2],
                queries.back());

    std::vector<double> times;
    double firstRound = 0;
    int rows = 0;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        auto *screen = new zelmora::ui::HistoryScreen(context);
        QEventLoop shown;
        QObject::connect(screen, &zelmora::ui::HistoryScreen::dayShown, &shown, &QEventLoop::quit);
        stack.push(screen);
        QTimer::singleShot(30000, &shown, &QEventLoop::quit);
        // Rows may be on screen before the loop starts: the store can answer before the screen's first wait.
        if (!screen->shownDay().isValid())
            shown.exec();
        // Drawn: the table's rows painted, as the operator sees them.
        screen->findChild<QTableView *>()->viewport()->repaint();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (round == 0)
            firstRound = times.back();
        rows = screen->model().rowCount();
        stack.back();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    std::sort(times.begin(), times.end());
    std::printf("history screen, %d rows of today shown: median %.1f ms, max %.1f ms over %d rounds (goal <= 100 ms)\n",
                rows, times[times.size() / 2], times.back(), rounds);
    std::printf("first round %.1f ms\n", firstRound);

    // The month at a glance, for the shop with a busy month.
    api.setShopId(kMonthShop);
    std::vector<double> monthQueries;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QList<JobRecord> month = QCoro::waitFor(store.jobsInMonth(kMonthShop, lastMonth));
        monthQueries.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (month.size() != monthJobs) {
            std::fprintf(stderr, "last month holds %lld jobs, not %d\n", qint64(month.size()), monthJobs);
            return 1;
        }
    }
    std::sort(monthQueries.begin(), monthQueries.end());
    std::printf("the store's query of a month of %d jobs: median %.1f ms, max %.1f ms\n", monthJobs,
                monthQueries[monthQueries.size() / 2], monthQueries.back());
    std::vector<double> monthTimes;
    qint64 monthAmount = 0;
    for (int round = 0; round < rounds; ++round) {
        auto *screen = new zelmora::ui::HistoryScreen(context);
        stack.push(screen);
        {
            QEventLoop shown;
            QObject::connect(screen, &zelmora::ui::HistoryScreen::dayShown, &shown, &QEventLoop::quit);
            QTimer::singleShot(30000, &shown, &QEventLoop::quit);
            if (!screen->shownDay().isValid())
                shown.exec();
        }
        QElapsedTimer clock;
        clock.start();
        QEventLoop shown;
        QObject::connect(screen, &zelmora::ui::HistoryScreen::monthShown, &shown, &QEventLoop::quit);
        QTimer::singleShot(30000, &shown, &QEventLoop::quit);
        screen->showMonthView(lastMonth);
        if (screen->shownMonth() != lastMonth)
            shown.exec();
        screen->findChild<zelmora::ui::MonthChart *>()->repaint();
        monthTimes.push_back(double(clock.nsecsElapsed()) / 1e6);
        monthAmount = screen->monthTakings().total.amountPaise;
        stack.back();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    std::sort(monthTimes.begin(), monthTimes.end());
    std::printf("history screen, month of %d jobs (%s) shown: median %.1f ms, max %.1f ms over %d rounds (goal <= "
                "100 ms)\n",
                monthJobs, qPrintable(rupees(monthAmount)), monthTimes[monthTimes.size() / 2], monthTimes.back(),
                rounds);
    return 0;
}
