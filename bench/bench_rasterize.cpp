// Prints how long our rasteriser (300 dpi, gray, packed and compressed) takes for a 20-page text-and-graphics A4
// PDF, next to pdftoppm -r 300 on the same file.
#include "services/print/pdf_rasterizer.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <cstdio>

namespace {

QByteArray textAndGraphics(int pages)
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(15, 15, 15, 15)));
    writer.setResolution(300);
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(38);
    painter.setFont(font);
    for (int page = 0; page < pages; ++page) {
        if (page > 0) {
            writer.newPage();
        }
        painter.drawText(QRect(0, 0, writer.width(), 120), Qt::AlignCenter,
                         QStringLiteral("Quarterly report, page %1").arg(page + 1));
        for (int line = 0; line < 40; ++line) {
            painter.drawText(QPoint(60, 220 + line * 52),
                             QStringLiteral("Line %1: the quick brown fox jumps over the lazy dog 0123456789 %2")
                                 .arg(line + 1)
                                 .arg(page * 40 + line));
        }
        const int top = 2400;
        for (int bar = 0; bar < 12; ++bar) {
            const int height = 200 + (bar * 97 + page * 53) % 600;
            painter.fillRect(QRect(100 + bar * 170, top + 800 - height, 120, height),
                             QColor::fromHsv((bar * 30 + page * 11) % 360, 200, 220));
        }
        QLinearGradient gradient(0, top, writer.width(), top + 800);
        gradient.setColorAt(0, QColor(255, 255, 255));
        gradient.setColorAt(1, QColor(20, 60, 160));
        painter.setBrush(gradient);
        painter.setPen(QPen(Qt::black, 4));
        painter.drawEllipse(QRect(1300, top - 300, 700, 500));
        painter.setBrush(Qt::NoBrush);
    }
    painter.end();
    return pdf;
}

double timeOurs(const QByteArray &pdf, bool gray, qint64 &compressedBytes)
{
    QElapsedTimer timer;
    timer.start();
    compressedBytes = 0;
    const auto result = QCoro::waitFor(zelmora::print::rasterizePdf(
        pdf, gray, [&](zelmora::print::CompressedRaster page) { compressedBytes += page.pixels.size(); }));
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!result.ok) {
        std::fprintf(stderr, "rasterising failed: %s\n", qPrintable(result.error));
    }
    return ms;
}

double timePdftoppm(const QString &file, const QStringList &extra, const QString &outDir)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(QStringLiteral("pdftoppm"), QStringList{QStringLiteral("-r"), QStringLiteral("300")} + extra +
                                                  QStringList{file, outDir + QStringLiteral("/page")});
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "pdftoppm failed (is poppler-utils installed?)\n");
        return -1;
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int pages = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const QByteArray pdf = textAndGraphics(pages);
    QTemporaryDir dir;
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("KEEP"));
    const QString file = dir.filePath(QStringLiteral("bench.pdf"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(pdf) != pdf.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return 1;
    }
    out.close();

    std::printf("%d-page A4 PDF, %lld bytes, 300 dpi, best of 3 runs each\n", pages,
                static_cast<long long>(pdf.size()));
    double grayBest = 1e18, colourBest = 1e18, ppmBest = 1e18, ppmGrayBest = 1e18;
    qint64 grayBytes = 0, colourBytes = 0;
    for (int run = 0; run < 3; ++run) {
        grayBest = std::min(grayBest, timeOurs(pdf, true, grayBytes));
        colourBest = std::min(colourBest, timeOurs(pdf, false, colourBytes));
        ppmBest = std::min(ppmBest, timePdftoppm(file, {}, dir.path()));
        ppmGrayBest = std::min(ppmGrayBest, timePdftoppm(file, {QStringLiteral("-gray")}, dir.path()));
    }
    std::printf("ours, gray (render + convert + pack + compress): %8.0f ms, %lld compressed bytes\n", grayBest,
                static_cast<long long>(grayBytes));
    std::printf("ours, colour:                                    %8.0f ms, %lld compressed bytes\n", colourBest,
                static_cast<long long>(colourBytes));
    std::printf("pdftoppm -r 300:                                 %8.0f ms\n", ppmBest);
    std::printf("pdftoppm -r 300 -gray:                           %8.0f ms\n", ppmGrayBest);
    std::printf("ours gray / pdftoppm -r 300: %.2f\n", grayBest / ppmBest);
    return 0;
}
