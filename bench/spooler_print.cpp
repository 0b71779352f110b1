// Prints the time of whole gray print jobs through the platform's printer backend, and the bytes per page that reached
// the printer: on Linux through CUPS to a private file-backed queue, on Windows through the spooler to the default
// printer (under Wine, scripts/windows-test's print server keeps each job in ZELMORA_TEST_PRINT_OUT). Both measure
// the same file, made by `print_pipeline --inputs DIR` (DIR/report20.pdf), so the two paths compare.
//
// Before the jobs it prints what a page puts into the spool of a 600-dpi A4 printer that spools EMF (the default for
// v3 drivers): the bytes of the bitmaps the drawing code hands the driver, and on Windows the size of the enhanced
// metafile the same drawing code records (CreateEnhMetaFileW), for a gray text page and a colour page of FILE and a
// 12-megapixel colour photo.
//
// Usage: spooler_print FILE.pdf [runs, default 3; 0: the spool sizes only] [REPORT: also written to this file, since
// under Wine a program's standard output may not reach a pipe]
#include "platform/output_pages.h"
#include "platform/print_plan.h"
#include "services/print_service.h"
#include "support/discarding_backend.h"
#include "support/sample_documents.h"

#ifdef Q_OS_WIN
#include "platform/windows/spooler_printer_backend.h"
#endif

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

QByteArray outputDocument(const QByteArray &file, bool colour)
{
    QByteArray captured;
    auto discarding = std::make_unique<zelmora::bench::DiscardingBackend>();
    discarding->keepDocuments(&captured);
    zelmora::PrintService service(std::move(discarding));
    if (!QCoro::waitFor(service.printPdf(file, 1, colour, QStringLiteral("Spool"), QStringLiteral("1"))))
        return {};
    return captured;
}

// The largest page of the document, in MiB: the bitmaps handed to the driver, the EMF the drawing records (Windows),
// and what a render of the whole page at the device's resolution handed over before.
QString spoolSizes(const char *what, const QByteArray &document, bool colour)
{
    constexpr double kMiB = 1024.0 * 1024.0;
    const zelmora::DeviceGeometry laser{600, 600, 4961, 7016, 100, 100, 4761, 6816};
    const zelmora::OutputPages pages(document);
    if (!pages.error().isEmpty() || pages.count() == 0)
        return QStringLiteral("%1: no output document (%2)\n").arg(QLatin1String(what), pages.error());
    qint64 planned = 0;
    qint64 jpegFile = 0;
    qint64 metafile = -1;
    QString formats;
    for (int index = 0; index < pages.count(); ++index) {
        const zelmora::DocumentPage page = pages.page(index);
        const zelmora::PageOnSheet sheet = zelmora::placeOnSheet(page.size, laser);
        qint64 bytes = 0;
        for (const zelmora::PagePicture &picture : page.pictures) {
            const zelmora::PictureDraw draw = zelmora::planPicture(picture.placed, page.size, sheet, laser, true);
            bytes += zelmora::spooledBytes(draw, picture.placed.jpegBytes);
            jpegFile = std::max(jpegFile, picture.placed.jpegBytes);
            formats = draw.format == zelmora::PictureFormat::Jpeg    ? QStringLiteral("JPEG as it is")
                      : draw.format == zelmora::PictureFormat::Gray8 ? QStringLiteral("8-bit gray")
                                                                     : QStringLiteral("24-bit colour");
        }
        planned = std::max(planned, bytes);
#ifdef Q_OS_WIN
        QString error;
        const qint64 recorded =
            zelmora::SpoolerPrinterBackend::enhancedMetafileBytes(document, index, laser, true, &error);
        if (recorded < 0)
            return QStringLiteral("%1: the page could not be recorded: %2\n").arg(QLatin1String(what), error);
        metafile = std::max(metafile, recorded);
#endif
    }
    const zelmora::PagePlacement old = zelmora::placePage(pages.size(0), laser);
    const double before = double(old.source.width()) * old.source.height() * (colour ? 4 : 1) / kMiB;
    QString line = QString::asprintf("%s, A4 at 600 dpi: %.2f MiB a page in bitmaps (%s)", what, planned / kMiB,
                                     qPrintable(formats));
    if (metafile >= 0)
        line += QString::asprintf(", %.2f MiB a page of EMF", metafile / kMiB);
    if (jpegFile > 0)
        line += QString::asprintf(", %.2f times the %.2f MiB JPEG file",
                                  double(metafile >= 0 ? metafile : planned) / double(jpegFile), jpegFile / kMiB);
    line += QString::asprintf("; a page rendered at the device's resolution: %.1f MiB\n", before);
    return line;
}

void report(const QStringList &arguments, const QString &line)
{
    std::fputs(qPrintable(line), stdout);
    std::fflush(stdout);
    if (arguments.size() > 3) {
        QFile file(arguments[3]);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(line.toUtf8());
    }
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
    const int runs = std::max(0, arguments.value(2, QStringLiteral("3")).toInt());

    // The file's pages in gray and in colour (the largest page counts), and a photo from a 12-megapixel camera.
    report(arguments, spoolSizes("gray text pages", outputDocument(pdf, false), false));
    report(arguments, spoolSizes("colour pages", outputDocument(pdf, true), true));
    report(arguments,
           spoolSizes("colour photo (4032 x 3024 JPEG)", outputDocument(makePhotoJpeg(4032, 3024), true), true));
    if (runs == 0)
        return 0;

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
    report(arguments, line);
    return 0;
}
