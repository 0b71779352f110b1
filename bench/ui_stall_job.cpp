// How long the window's event loop stands still while the agent works through jobs, with every write of the job store
// (a database on disk, committed in full) that the jobs cause: the agent polls the stand-in service, downloads each
// file, prints it to a printer that takes no time, follows the copies and reports the job, as it does in a shop. A
// 1 ms timer on the UI thread notes the longest gap between two of its ticks from the first poll to the last report.
// For scale, the same meter over an idle loop of the same length.
//
//   ui_stall_job [jobs]        (default 30: PDFs of 1 to 6 pages in gray, one-up or two-up, and colour photos)

#include "local_service.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "support/discarding_backend.h"
#include "support/sample_documents.h"
#include "support/stall_meter.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <cstdlib>

using namespace zelmora;
using zelmora::bench::StallMeter;

namespace {

void runFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const QString shop = QStringLiteral("shop-bench");

    QTemporaryDir folder;
    local::LocalService service;
    if (!folder.isValid() || !service.listen()) {
        std::fprintf(stderr, "no temporary folder or no port for the stand-in service\n");
        return 2;
    }
    service.addShop(
        {QStringLiteral("a@b.c"), QStringLiteral("pw"), shop, QStringLiteral("Shop"), QStringLiteral("key")});
    // Files made before the clock starts: their making is the test's work, not the agent's.
    const QByteArray photo = makeJpeg(2400, 1600);
    for (int i = 1; i <= jobs; ++i) {
        if (i % 3 == 0)
            service.queueJob(
                shop, local::QueuedJob{
                          i, QStringLiteral("photo.jpg"), photo, 1, QStringLiteral("color"), QStringLiteral("1"), {}});
        else
            service.queueJob(shop, local::QueuedJob{i,
                                                    QStringLiteral("doc.pdf"),
                                                    makePdf(1 + i % 6),
                                                    1 + i % 2,
                                                    QStringLiteral("bw"),
                                                    i % 2 ? QStringLiteral("2") : QStringLiteral("1"),
                                                    {}});
    }

    QNetworkAccessManager network;
    ApiService api(network, QStringLiteral("key"), shop, QStringLiteral("Shop"), service.baseUrl());
    PrintService print(std::make_unique<bench::DiscardingBackend>());
    const QString path = folder.filePath(QStringLiteral("job-store.sqlite3"));
    JobStore store(path);
    const JobStore::Opened opened = QCoro::waitFor(store.open(shop));
    if (!opened.failure.ok()) {
        std::fprintf(stderr, "the job store did not open: %s\n", qPrintable(opened.failure.reason));
        return 2;
    }
    JobManager manager(api, print, std::chrono::milliseconds(200));
    manager.setJobStore(store);

    QElapsedTimer clock;
    std::optional<StallMeter> meter;
    meter.emplace();
    clock.start();
    manager.start();
    const QDeadlineTimer deadline(std::chrono::minutes(10));
    while (service.completedJobs().size() < jobs && !deadline.hasExpired())
        runFor(20);
    QCoro::waitFor(store.committed());
    const auto [stall, stallRunning] = meter->longestMs();
    const double seconds = double(clock.elapsed()) / 1e3;
    manager.stop();
    while (manager.isPolling())
        runFor(20);
    const qsizetype reported = service.completedJobs().size();

    meter.emplace();
    runFor(int(seconds * 1e3));
    const double idle = meter->longestMs().first;

    std::printf("%lld of %d jobs printed and reported in %.1f s; store %.1f KiB\n", static_cast<long long>(reported),
                jobs, seconds, double(QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size()) / 1024);
    std::printf("longest stall of the UI thread: %.1f ms (of which it ran %.1f ms); idle loop, same length: %.1f ms\n",
                stall, stallRunning, idle);
    std::printf("goal: at most 50 ms\n");
    return reported == jobs ? 0 : 1;
}
