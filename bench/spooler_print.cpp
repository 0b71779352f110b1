// Prints the time of whole gray print jobs through the platform's printer backend, and the bytes per page that reached
// the printer: on Linux through CUPS to a private file-backed queue, on Windows through the spooler to the default
// printer (under Wine, scripts/windows-test's print server keeps each job in ZELMORA_TEST_PRINT_OUT). Both measure
// the same file, made by `print_pipeline --inputs DIR` (DIR/report20.pdf), so the two paths compare.
//
// Usage: spooler_print FILE.pdf [runs, default 3] [REPORT: also written to this file, since under Wine a program's
// standard output may not reach a pipe]
#include "services/print_service.h"

#ifndef Q_OS_WIN
#include "support/cups_fixture.h"
#endif

#include <QCoro/QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QThread>

#include <poppler-qt6.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Everything the print server kept so far, in bytes.
qint64 keptBytes(const QString &folder)
{
    qint64 total = 0;
    QDirIterator files(folder, {QStringLiteral("*.data"), QStringLiteral("*.pdf"), QStringLiteral("*.prn")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        total += QFileInfo(files.next()).size();
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("zelmora.*=false"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: spooler_print FILE.pdf [runs]\n");
        return 2;
    }
    QFile file(arguments[1]);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(arguments[1]));
        return 2;
    }
    const QByteArray pdf = file.readAll();
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    const int pages = document ? document->numPages() : 0;
    const int runs = std::max(1, arguments.value(2, QStringLiteral("3")).toInt());

#ifdef Q_OS_WIN
    const QString kept = qEnvironmentVariable("ZELMORA_TEST_PRINT_OUT");
    const char *path = "the Windows spooler (GDI)";
#else
    CupsFixture cups;
    if (!cups.isValid() || !cups.addQueue(QStringLiteral("bench")) || !cups.setDefault(QStringLiteral("bench"))) {
        std::fprintf(stderr, "no private print server: %s\n", qPrintable(cups.error()));
        return 1;
    }
    const QString kept = QFileInfo(cups.outputPath(QStringLiteral("bench"))).absolutePath();
    const char *path = "CUPS (private file-backed queue)";
#endif

    zelmora::PrintService service;
    std::vector<double> times;
    qint64 bytesPerJob = 0;
    for (int run = 0; run < runs; ++run) {
        [[maybe_unused]] const qint64 before = keptBytes(kept);
        QElapsedTimer timer;
        timer.start();
        if (!QCoro::waitFor(service.printPdf(pdf, 1, false, QStringLiteral("Job_%1").arg(run + 1), "1"))) {
            std::fprintf(stderr, "the job did not print\n");
            return 1;
        }
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
#ifndef Q_OS_WIN
        cups.waitForJobs(QStringLiteral("bench"));
        bytesPerJob = cups.printedBytes(QStringLiteral("bench")).size();
#else
        // The print server finishes the job a little after the spooler took it.
        for (int wait = 0; wait < 600 && keptBytes(kept) == before; ++wait)
            QThread::msleep(100);
        bytesPerJob = keptBytes(kept) - before;
#endif
    }
    std::sort(times.begin(), times.end());
    const QString line =
        QString::asprintf("%s: %d pages, gray, one-up: median %.0f ms a job over %d runs (fastest %.0f ms); %.0f kB a "
                          "page reached the printer\n",
                          path, pages, times[times.size() / 2], runs, times.front(),
                          pages > 0 ? double(bytesPerJob) / pages / 1024.0 : 0.0);
    std::fputs(qPrintable(line), stdout);
    if (arguments.size() > 3) {
        QFile report(arguments[3]);
        if (report.open(QIODevice::WriteOnly | QIODevice::Append))
            report.write(line.toUtf8());
    }
    return 0;
}
