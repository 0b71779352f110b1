#include "services/print/pdf_rasterizer.h"

#include "services/print/page_spool.h"
#include "services/print/raster_packing.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

// Poppler's own rendering API, the one its command-line tools use: a page renders into an output device that
// lives as long as the document, so fonts, glyphs and the page bitmap carry over from page to page, where the Qt
// binding makes all three anew for every render call (on text pages, rasterising the same glyphs again took a
// quarter of the job's time). The device, its mode and its settings are the binding's, so the pixels are the same.
#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <splash/SplashBitmap.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelmora::print {

namespace {

// Two workers: the machines this runs on have at least two cores, and a third document would only add memory.
constexpr int kLanes = 2;
// Pages a lane may have started or finished ahead of the page the caller takes next.
constexpr int kPagesAheadPerLane = 3;

// One lane's copy of the document and the device it renders into. Used by one task at a time.
struct Lane
{
    QByteArray pdf; // the document's stream reads these bytes in place
    std::unique_ptr<PDFDoc> document;
    std::unique_ptr<SplashOutputDev> device;
};
using LanePtr = std::shared_ptr<Lane>;

struct Opened
{
    QString error;
    int pages = 0;
    std::vector<LanePtr> lanes; // one per lane that has pages to render
};

struct RenderedPage
{
    QString error;
    std::optional<PageImage> page; // compressed, or parked in the spool when there is one
};

using Spool = std::shared_ptr<PageSpool>;

// Poppler's settings and font lists, made once for the process. Its complaints about damaged files go nowhere: the
// job's own error says what failed.
void ensurePopplerReady()
{
    static GlobalParamsIniter ready([](ErrorCategory, Goffset, const char *) {});
}

LanePtr load(const QByteArray &pdf, QString &error)
{
    ensurePopplerReady();
    auto lane = std::make_shared<Lane>();
    lane->pdf = pdf;
    lane->document =
        std::make_unique<PDFDoc>(new MemStream(lane->pdf.constData(), 0, Goffset(lane->pdf.size()), Object(objNull)));
    if (!lane->document->isOk()) {
        error = lane->document->getErrorCode() == errEncrypted
                    ? QStringLiteral("The PDF document is protected by a password")
                    : QStringLiteral("The PDF document could not be read");
        return nullptr;
    }
    // White paper, 4-byte rows, top-down XBGR8 words (0xffRRGGBB in memory on little-endian), antialiased shapes and
    // text, no hinting: how the Qt binding renders.
    SplashColor paper = {255, 255, 255};
    lane->device =
        std::make_unique<SplashOutputDev>(splashModeXBGR8, 4, false, paper, true, splashThinLineDefault, false);
    lane->device->setFontAntialias(true);
    lane->device->setVectorAntialias(true);
    lane->device->setFreeTypeHinting(false, false);
    lane->device->startDoc(lane->document.get());
    return lane;
}

// Poppler keys every page by the indirect reference it sits under, so in a page tree whose kids are page dictionaries
// written in place it stops at the first of them: the document reports the pages its /Count claims and hands back
// none of them. A page tree it cannot read at all (a /Pages that is no dictionary, a /Count it cannot find) gives no
// pages. qpdf reads both kinds, making each direct page an object of its own; its pages copied into a new document
// form a page tree any reader takes. Empty when qpdf finds no page either, or cannot read the file.
QByteArray rebuildPageTree(const QByteArray &pdf)
{
    try {
        QPDF damaged;
        damaged.setSuppressWarnings(true);
        damaged.processMemoryFile("job", pdf.constData(), size_t(pdf.size()));
        const std::vector<QPDFObjectHandle> pages = damaged.getAllPages();
        if (pages.empty())
            return {};
        QPDF rebuilt;
        rebuilt.emptyPDF();
        QPDFPageDocumentHelper tree(rebuilt);
        for (const QPDFObjectHandle &page : pages)
            tree.addPage(QPDFPageObjectHelper(page), false);
        QPDFWriter writer(rebuilt);
        writer.setOutputMemory();
        writer.setStreamDataMode(qpdf_s_preserve); // the pages' contents pass through as they are
        writer.write();
        const std::shared_ptr<Buffer> bytes = writer.getBufferSharedPointer();
        return QByteArray(reinterpret_cast<const char *>(bytes->getBuffer()), qsizetype(bytes->getSize()));
    } catch (const std::exception &) {
        return {};
    }
}

// Each lane gets a document of its own: Poppler renders pages of different documents in parallel, not of one.
Opened open(QByteArray pdf)
{
    Opened opened;
    LanePtr first = load(pdf, opened.error);
    if (!first) {
        return opened;
    }
    opened.pages = first->document->getNumPages();
    if (opened.pages < 0) {
        opened.error = QStringLiteral("The PDF document could not be read");
        return opened;
    }
    // Asking for the last page makes Poppler read the whole page tree, so this finds a page it cannot load anywhere.
    if (opened.pages == 0 || !first->document->getPage(opened.pages)) {
        QByteArray rebuilt = rebuildPageTree(pdf);
        QString error;
        LanePtr repaired = rebuilt.isEmpty() ? nullptr : load(rebuilt, error);
        if (repaired && repaired->document->getNumPages() > 0) {
            pdf = std::move(rebuilt);
            first = std::move(repaired);
            opened.pages = first->document->getNumPages();
        }
    }
    if (opened.pages == 0) {
        return opened;
    }
    opened.lanes.push_back(std::move(first));
    while (int(opened.lanes.size()) < std::min(kLanes, opened.pages)) {
        LanePtr another = load(pdf, opened.error);
        if (!another) {
            opened.lanes.clear();
            return opened;
        }
        opened.lanes.push_back(std::move(another));
    }
    return opened;
}

// A page renders in bands of up to this size, into the lane's bitmap, which stays from band to band and page to page
// (an A4 page is two bands of the same size): fresh memory for every render would be handed over by the kernel page
// by page, which took longer than the drawing itself. A whole A4 page in one render is 10-20 % faster, but two lanes
// would then hold 87 MB of bitmaps where they hold 43 MB in bands.
constexpr qint64 kMaxBandBytes = 24 * 1024 * 1024;

// Every band is a render of the whole page, clipped: the page is interpreted again and each image on it that the band
// touches is decoded and scaled whole again (Splash scales an image whole before it clips it), which made a poster of
// four photos in 13 bands take four times the CPU of one render.
// What a band repeats is mostly image work, and images are what make a PDF file large, so large bands grow with the
// file: a small file's large page (text and drawing, cheap to draw again) keeps to ordinary bands and so to the
// memory of a small job, and a file of a few megabytes of photos gets bands of up to 160 MiB, one such band at a
// time in the process so that the two lanes never hold two.
constexpr qint64 kMaxLargeBandBytes = 160 * 1024 * 1024;
std::mutex largeBands;

qint64 largeBandBytes(qint64 pdfBytes)
{
    return std::clamp(32 * pdfBytes, kMaxBandBytes, kMaxLargeBandBytes);
}

// Runs on a worker; the lane is used by this one task at a time and by nothing else. The spool, when given, takes
// the page straight from the worker, so neither the caller's thread waits on the disk nor do compressed pages queue
// up in memory.
RenderedPage renderPage(LanePtr lane, int index, bool gray, Spool spool, qint64 largeBand)
{
    RenderedPage rendered;
    const QString which = QStringLiteral("page %1").arg(index + 1);
    PDFDoc &document = *lane->document;
    SplashOutputDev &device = *lane->device;
    const int number = index + 1;
    try {
        if (!document.getPage(number)) {
            rendered.error = QStringLiteral("The PDF document's %1 could not be read").arg(which);
            return rendered;
        }
        // The crop box, turned as the page is; the bitmap size is rounded the way Poppler rounds a whole-page render.
        const bool turned = document.getPageRotate(number) % 180 != 0;
        const double pointsWide = turned ? document.getPageCropHeight(number) : document.getPageCropWidth(number);
        const double pointsHigh = turned ? document.getPageCropWidth(number) : document.getPageCropHeight(number);
        const double pixels = (pointsWide * kRasterDpi / 72.0) * (pointsHigh * kRasterDpi / 72.0);
        if (!(pixels <= kMaxPagePixels)) {
            rendered.error = QStringLiteral("The PDF document's %1 is too large to print (%2 x %3 points)")
                                 .arg(which)
                                 .arg(pointsWide)
                                 .arg(pointsHigh);
            return rendered;
        }
        const int width = std::max(1, int(pointsWide * kRasterDpi / 72.0 + 0.5));
        const int height = std::max(1, int(pointsHigh * kRasterDpi / 72.0 + 0.5));
        const qint64 pageBytes = qint64(width) * height * 4;
        const bool large = pageBytes > 2 * kMaxBandBytes && largeBand > kMaxBandBytes;
        const qint64 bandBytes = large ? largeBand : kMaxBandBytes;
        const int bands = int((pageBytes + bandBytes - 1) / bandBytes);
        const int bandRows = (height + bands - 1) / bands;
        RasterPacker packer(width, height, gray);
        {
            // A large page holds its band's bitmap, and the lock, from its first band to its last; the bitmap goes
            // before the compression, and with the page, so that a lane does not keep it for ordinary pages.
            std::unique_lock<std::mutex> oneLargeBand(largeBands, std::defer_lock);
            if (large)
                oneLargeBand.lock();
            const auto dropLargeBitmap = qScopeGuard([&device, large] {
                if (large)
                    delete device.takeBitmap();
            });
            for (int top = 0; top < height; top += bandRows) {
                const int rows = std::min(bandRows, height - top);
                // The last band keeps the others' height and reaches back over rows already packed, so that every band
                // renders into the same bitmap: a bitmap of a new size is fresh memory, faulted in page by page.
                const int renderTop = std::min(top, height - bandRows);
                document.displayPageSlice(&device, number, kRasterDpi, kRasterDpi, 0, false, true, false, 0, renderTop,
                                          width, bandRows);
                const SplashBitmap *bitmap = device.getBitmap();
                if (!bitmap || bitmap->getMode() != splashModeXBGR8 || bitmap->getWidth() != width ||
                    bitmap->getHeight() != bandRows || !bitmap->getDataPtr()) {
                    rendered.error = QStringLiteral("The PDF document's %1 could not be rendered").arg(which);
                    return rendered;
                }
                // The band's new rows as they lie, without a copy; the packer reads them before the next render.
                const int rowBytes = bitmap->getRowSize();
                packer.addRows(QImage(bitmap->getDataPtr() + qsizetype(top - renderTop) * rowBytes, width, rows,
                                      rowBytes, QImage::Format_RGB32));
            }
        }
        rendered.page = packer.finish();
    } catch (const std::exception &e) {
        rendered.error = QStringLiteral("The PDF document's %1 could not be rendered: %2").arg(which, e.what());
        return rendered;
    }
    if (spool) {
        try {
            rendered.page = spool->store(std::get<CompressedRaster>(*rendered.page));
        } catch (const std::exception &e) {
            rendered.error = QString::fromUtf8(e.what());
        }
    }
    return rendered;
}

} // namespace

bool isPdf(const QByteArray &bytes)
{
    return bytes.size() > 4 && bytes.startsWith("%PDF");
}

namespace {

QCoro::Task<RasterizeResult> rasterize(QByteArray pdf, bool gray, Spool spool, std::function<void(PageImage)> onPage)
{
    RasterizeResult result;
    Opened opened = co_await QtConcurrent::run(open, pdf);
    if (!opened.error.isEmpty()) {
        result.error = opened.error;
        co_return result;
    }

    // Page i renders on lane i % kLanes. A lane goes straight on to its next page when one is done, without waiting
    // for the caller to collect the earlier one, so neither core idles while pages finish out of order; the window
    // of started pages bounds memory (a finished page waits compressed, well under a megabyte of gray text).
    // Should the job end early, the pages already started finish on their own and are dropped.
    const int pages = opened.pages;
    const qint64 largeBand = largeBandBytes(pdf.size());
    std::deque<QFuture<RenderedPage>> window;
    std::array<std::optional<QFuture<RenderedPage>>, kLanes> laneLast;
    int next = 0;
    auto startNext = [&] {
        const int index = next++;
        const int lane = index % kLanes;
        const LanePtr state = opened.lanes[lane];
        if (laneLast[lane]) {
            laneLast[lane] = laneLast[lane]->then(QtFuture::Launch::Async,
                                                  [state, index, gray, spool, largeBand](QFuture<RenderedPage>) {
                                                      return renderPage(state, index, gray, spool, largeBand);
                                                  });
        } else {
            laneLast[lane] = QtConcurrent::run(renderPage, state, index, gray, spool, largeBand);
        }
        window.push_back(*laneLast[lane]);
    };
    while (next < std::min(pages, kLanes * kPagesAheadPerLane)) {
        startNext();
    }
    while (!window.empty()) {
        QFuture<RenderedPage> earliest = window.front();
        window.pop_front();
        RenderedPage rendered = co_await earliest;
        if (!rendered.error.isEmpty()) {
            result.error = rendered.error;
            co_return result;
        }
        if (next < pages) {
            startNext();
        }
        onPage(std::move(*rendered.page));
        ++result.pages;
    }
    result.ok = true;
    co_return result;
}

} // namespace

QCoro::Task<RasterizeResult> rasterizePdf(QByteArray pdf, bool gray, std::function<void(CompressedRaster)> onPage)
{
    return rasterize(std::move(pdf), gray, nullptr, [onPage = std::move(onPage)](PageImage page) {
        onPage(std::get<CompressedRaster>(std::move(page)));
    });
}

QCoro::Task<RasterizeResult> rasterizePdf(QByteArray pdf, bool gray, std::shared_ptr<PageSpool> spool,
                                          std::function<void(SpooledRaster)> onPage)
{
    return rasterize(std::move(pdf), gray, std::move(spool), [onPage = std::move(onPage)](PageImage page) {
        onPage(std::get<SpooledRaster>(std::move(page)));
    });
}

} // namespace zelmora::print
