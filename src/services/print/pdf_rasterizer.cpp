#include "services/print/pdf_rasterizer.h"

#include "services/print/band_plan.h"
#include "services/print/page_spool.h"
#include "services/print/raster_packing.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

// Poppler's own rendering API, the one its command-line tools use: a page renders into an output device that
// lives as long as the document, so fonts, glyphs and the page bitmap carry over from page to page, where the Qt
// binding makes all three anew for every render call (on text pages, rasterising the same glyphs again took a
// quarter of the job's time). The device's settings are the binding's, so the pixels are the same; its mode is 24-bit
// RGB where the binding's is 32-bit XBGR, which computes every colour the same way and draws 15 % faster.
#include <ErrorCodes.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <OutputDev.h>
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
#include <barrier>
#include <cmath>
#include <functional>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelmora::print {

namespace {

// Two workers: the machines this runs on have at least two cores, and a third document would only add memory.
constexpr int kLanes = 2;
// Pages a lane may have started or finished ahead of the page the caller takes next.
constexpr int kPagesAheadPerLane = 3;

// Leaves a finished page on transparent paper: Poppler would otherwise lay every pixel of the page on the paper colour
// in a pass of its own, which the packer does as it reads each row, skipping the rows nothing was drawn on.
class UnfinishedPageDevice : public SplashOutputDev
{
public:
    using SplashOutputDev::SplashOutputDev;
    void endPage() override { }
};

// One lane's copy of the document and the device it renders into. Used by one thread at a time: the task of its own
// page, or a large page on another lane, which borrows it.
struct Lane
{
    QByteArray pdf; // the document's stream reads these bytes in place
    std::unique_ptr<PDFDoc> document;
    std::unique_ptr<UnfinishedPageDevice> device;
    std::mutex busy;
};
using LanePtr = std::shared_ptr<Lane>;
using Lanes = std::vector<LanePtr>;

struct Opened
{
    QString error;
    int pages = 0;
    Lanes lanes;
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
    // White paper, rows padded to 4 bytes, top-down, antialiased shapes and text, no hinting: how the Qt binding
    // renders, in bytes R, G, B.
    SplashColor paper = {255, 255, 255};
    lane->device =
        std::make_unique<UnfinishedPageDevice>(splashModeRGB8, 4, false, paper, true, splashThinLineDefault, false);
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
    // A document of one page has a second lane too: a large page renders on both.
    opened.lanes.push_back(std::move(first));
    while (int(opened.lanes.size()) < kLanes) {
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
// memory of a small job, and a file of a few megabytes of photos gets larger bands. A large page renders on both
// lanes at once, and one large page at a time in the process, so that the bitmaps of all its pieces being rendered
// stay within this budget.
constexpr qint64 kMaxLargeBandBytes = 160 * 1024 * 1024;
std::mutex largeBands;

qint64 largeBandBytes(qint64 pdfBytes)
{
    return std::clamp(32 * pdfBytes, kMaxBandBytes, kMaxLargeBandBytes);
}

// Rows [top, top + rows) of a page, taken from a render of rows [renderTop, renderTop + renderRows).
struct Band
{
    int top = 0;
    int rows = 0;
    int renderTop = 0;
    int renderRows = 0;
};

struct PageGeometry
{
    int number = 0; // Poppler counts pages from 1
    int width = 0;
    int height = 0;
    std::vector<Band> bands;
};

// Equal bands that all render into one bitmap of one size: the last keeps the others' height and reaches back over
// rows already packed, as a bitmap of a new size is fresh memory, faulted in page by page.
std::vector<Band> equalBands(int height, qint64 rowBytes, qint64 bandBytes)
{
    const int count = int((height * rowBytes + bandBytes - 1) / bandBytes);
    const int rows = (height + count - 1) / count;
    std::vector<Band> bands;
    for (int top = 0; top < height; top += rows)
        bands.push_back({top, std::min(rows, height - top), std::min(top, height - rows), rows});
    return bands;
}

// Renders the rectangle of a page at (left, top), width x rows, into the lane's bitmap: colour and coverage, not yet
// laid on paper (see UnfinishedPageDevice).
const SplashBitmap &renderSlice(Lane &lane, const PageGeometry &page, int left, int top, int width, int rows,
                                const QString &which)
{
    lane.document->displayPageSlice(lane.device.get(), page.number, kRasterDpi, kRasterDpi, 0, false, true, false,
                                    left, top, width, rows);
    const SplashBitmap *bitmap = lane.device->getBitmap();
    if (!bitmap || bitmap->getMode() != splashModeRGB8 || bitmap->getWidth() != width ||
        bitmap->getHeight() != rows || !bitmap->getDataPtr() || !bitmap->getAlphaPtr())
        throw std::runtime_error(QStringLiteral("The PDF document's %1 could not be rendered").arg(which).toStdString());
    return *bitmap;
}

// Renders band `index` of a page on a lane and packs its new rows as one part of the page's image.
PackedPart renderBand(Lane &lane, const PageGeometry &page, int index, bool gray, const QString &which)
{
    const Band &band = page.bands[size_t(index)];
    const SplashBitmap &bitmap = renderSlice(lane, page, 0, band.renderTop, page.width, band.renderRows, which);
    // The band's new rows as they lie, without a copy.
    const qsizetype rowBytes = bitmap.getRowSize();
    const qsizetype skipped = band.top - band.renderTop;
    RasterPacker packer(page.width, band.rows, gray);
    const RenderedRows rendered{bitmap.getDataPtr() + skipped * rowBytes, rowBytes,
                                bitmap.getAlphaPtr() + skipped * page.width, 0, page.width};
    packer.addRowsOnWhitePaper({&rendered, 1}, band.rows);
    return packer.finishPart(index == int(page.bands.size()) - 1);
}

// Runs `work(0)` here and `work(1)` beside it, and passes on the first failure once both are done. The other lane's
// own task waits on its lock, so its side gets a thread of its own rather than a place in the pool that task occupies.
void onBothLanes(const std::function<void(int side)> &work)
{
    std::exception_ptr helperFailed;
    std::thread helper([&] {
        try {
            work(1);
        } catch (...) {
            helperFailed = std::current_exception();
        }
    });
    try {
        work(0);
    } catch (...) {
        helper.join();
        throw;
    }
    helper.join();
    if (helperFailed)
        std::rethrow_exception(helperFailed);
}

// Renders the bands of a page on one lane: every band when `next` is null, else each band it hands out, while lanes
// share a large page, so that a lane done early takes the next band instead of idling. A large page's band bitmap
// goes when the page is done, so that a lane does not keep it for ordinary pages.
void renderBands(Lane &lane, const PageGeometry &page, std::atomic<int> *next, bool gray, const QString &which,
                 std::vector<PackedPart> &parts)
{
    const auto dropLargeBitmap = qScopeGuard([&lane, next] {
        if (next)
            delete lane.device->takeBitmap();
    });
    int local = 0;
    const int bands = int(page.bands.size());
    for (int band = next ? next->fetch_add(1) : local++; band < bands;
         band = next ? next->fetch_add(1) : local++)
        parts[size_t(band)] = renderBand(lane, page, band, gray, which);
}

// Notes where every picture of a page lands, in device pixels, drawing nothing and decoding no picture.
class PictureBoxes : public OutputDev
{
public:
    std::vector<Span> rows;
    std::vector<Span> columns;

    bool upsideDown() override { return true; }
    bool useDrawChar() override { return false; }
    bool interpretType3Chars() override { return false; }
    // Shadings and tiles cost the interpreter time and hold no picture worth cutting around.
    bool useTilingPatternFill() override { return true; }
    bool tilingPatternFill(GfxState *, Gfx *, Catalog *, GfxTilingPattern *, const double *, int, int, int, int,
                           double, double) override
    {
        return true;
    }
    bool useShadedFills(int) override { return true; }
    bool functionShadedFill(GfxState *, GfxFunctionShading *) override { return true; }
    bool axialShadedFill(GfxState *, GfxAxialShading *, double, double) override { return true; }
    bool radialShadedFill(GfxState *, GfxRadialShading *, double, double) override { return true; }
    bool gouraudTriangleShadedFill(GfxState *, GfxGouraudTriangleShading *) override { return true; }
    bool patchMeshShadedFill(GfxState *, GfxPatchMeshShading *) override { return true; }

    // The masked kinds arrive here through the base class, which also reads past an inline picture's data.
    void drawImageMask(GfxState *state, Object *ref, Stream *str, int width, int height, bool invert,
                       bool interpolate, bool inlineImg) override
    {
        note(state);
        OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inlineImg);
    }
    void drawImage(GfxState *state, Object *ref, Stream *str, int width, int height, GfxImageColorMap *colorMap,
                   bool interpolate, const int *maskColors, bool inlineImg) override
    {
        note(state);
        OutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors, inlineImg);
    }

private:
    // A picture fills the unit square of the current matrix; a pixel of margin each side covers Splash's rounding.
    void note(GfxState *state)
    {
        double left = HUGE_VAL, right = -HUGE_VAL, top = HUGE_VAL, bottom = -HUGE_VAL;
        for (const auto &[x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}) {
            double deviceX = 0, deviceY = 0;
            state->transform(x, y, &deviceX, &deviceY);
            left = std::min(left, deviceX);
            right = std::max(right, deviceX);
            top = std::min(top, deviceY);
            bottom = std::max(bottom, deviceY);
        }
        const auto span = [](double first, double second) {
            return Span(int(std::clamp(std::floor(first) - 1, -1e9, 1e9)),
                        int(std::clamp(std::ceil(second) + 1, -1e9, 1e9)));
        };
        columns.push_back(span(left, right));
        rows.push_back(span(top, bottom));
    }
};

// Bands of exactly the rows they pack, from their tops.
std::vector<Band> bandsFrom(const std::vector<int> &tops, int height)
{
    std::vector<Band> bands;
    for (size_t i = 0; i < tops.size(); ++i) {
        const int rows = (i + 1 < tops.size() ? tops[i + 1] : height) - tops[i];
        bands.push_back({tops[i], rows, tops[i], rows});
    }
    return bands;
}

// A large page split at column `split`: in each band, each lane renders its side, then, once both sides are there,
// packs half of the band's rows across both, so that the two lanes together hold one band's width.
std::vector<PackedPart> renderSideBySide(const std::array<Lane *, 2> &lanes, const PageGeometry &page, int split,
                                         bool gray, const QString &which)
{
    const int bands = int(page.bands.size());
    std::vector<PackedPart> parts(size_t(bands) * 2);
    std::barrier bothSides(2);
    std::atomic<bool> failed = false;
    const std::array<RenderedRows, 2> sides = {RenderedRows{nullptr, 0, nullptr, 0, split},
                                               RenderedRows{nullptr, 0, nullptr, split, page.width - split}};
    const auto work = [&](int side) {
        Lane &lane = *lanes[size_t(side)];
        const auto dropBitmap = qScopeGuard([&lane] { delete lane.device->takeBitmap(); });
        // Every step ends at the barrier, failed or not, and both sides read `failed` only after it, so both stop at
        // the same band; the side that failed then passes its failure on.
        std::exception_ptr failure;
        const auto step = [&](const std::function<void()> &what) {
            if (!failed) {
                try {
                    what();
                } catch (...) {
                    failure = std::current_exception();
                    failed = true;
                }
            }
            bothSides.arrive_and_wait();
            if (failure)
                std::rethrow_exception(failure);
            return !failed;
        };
        for (int index = 0; index < bands; ++index) {
            const Band &band = page.bands[size_t(index)];
            const bool rendered = step([&] {
                renderSlice(lane, page, sides[size_t(side)].left, band.top, sides[size_t(side)].width, band.rows,
                            which);
            });
            if (!rendered)
                return;
            const bool packed = step([&] {
                const int upper = (band.rows + 1) / 2;
                const int first = side == 0 ? 0 : upper;
                const int rows = side == 0 ? upper : band.rows - upper;
                if (rows == 0)
                    return;
                std::array<RenderedRows, 2> pieces = sides;
                for (size_t i = 0; i < 2; ++i) {
                    SplashBitmap *bitmap = lanes[i]->device->getBitmap();
                    pieces[i].rowBytes = bitmap->getRowSize();
                    pieces[i].rgb = bitmap->getDataPtr() + qsizetype(first) * pieces[i].rowBytes;
                    pieces[i].coverage = bitmap->getAlphaPtr() + qsizetype(first) * pieces[i].width;
                }
                RasterPacker packer(page.width, rows, gray);
                packer.addRowsOnWhitePaper(pieces, rows);
                const bool lastRows = index == bands - 1 && (side == 1 || band.rows == upper);
                parts[size_t(2 * index + side)] = packer.finishPart(lastRows);
            });
            if (!packed)
                return;
        }
    };
    onBothLanes(work);
    return parts;
}

// A large page on both lanes, cut around its pictures (see band_plan.h), within `budget` bytes of bitmaps.
std::vector<PackedPart> renderLargePage(Lane &own, Lane &other, PageGeometry &page, qint64 budget, bool gray,
                                        const QString &which)
{
    PictureBoxes pictures;
    own.document->displayPageSlice(&pictures, page.number, kRasterDpi, kRasterDpi, 0, false, true, false, 0, 0,
                                   page.width, page.height);
    // Rendered in 24-bit colour with a byte of coverage: four bytes a pixel.
    const qint64 rowBytes = qint64(page.width) * 4;
    if (const int split = planColumns(page.width, pictures.columns)) {
        page.bands = bandsFrom(planBands(page.height, int(budget / rowBytes), pictures.rows), page.height);
        return renderSideBySide({&own, &other}, page, split, gray, which);
    }
    // No way between the pictures from top to bottom: each lane renders whole bands, half the budget each (and no
    // less than an ordinary band), and takes the next band when it is done.
    const qint64 laneBudget = std::max(budget / kLanes, kMaxBandBytes);
    page.bands = bandsFrom(planBands(page.height, int(laneBudget / rowBytes), pictures.rows), page.height);
    std::vector<PackedPart> parts(page.bands.size());
    std::atomic<int> next = 0;
    onBothLanes([&](int side) {
        try {
            renderBands(side == 0 ? own : other, page, &next, gray, which, parts);
        } catch (...) {
            next = int(page.bands.size()); // the page has failed: the other lane stops after its band
            throw;
        }
    });
    return parts;
}

// Runs on a worker, on lane `own` of `lanes`; a large page borrows the other lanes as well. The spool, when given,
// takes the page straight from the worker, so neither the caller's thread waits on the disk nor do compressed pages
// queue up in memory.
RenderedPage renderPage(Lanes lanes, int own, int index, bool gray, Spool spool, qint64 largeBand)
{
    RenderedPage rendered;
    const QString which = QStringLiteral("page %1").arg(index + 1);
    Lane &lane = *lanes[size_t(own)];
    std::unique_lock<std::mutex> ownLane(lane.busy);
    PDFDoc &document = *lane.document;
    PageGeometry page;
    page.number = index + 1;
    const int number = page.number;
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
        page.width = std::max(1, int(pointsWide * kRasterDpi / 72.0 + 0.5));
        page.height = std::max(1, int(pointsHigh * kRasterDpi / 72.0 + 0.5));
        const qint64 pageBytes = qint64(page.width) * page.height * 4;
        const bool large = pageBytes > 2 * kMaxBandBytes && largeBand > kMaxBandBytes && lanes.size() > 1;
        const qint64 rowBytes = qint64(page.width) * 4;
        std::vector<PackedPart> parts;
        if (!large) {
            page.bands = equalBands(page.height, rowBytes, kMaxBandBytes);
            parts.resize(page.bands.size());
            renderBands(lane, page, nullptr, gray, which, parts);
        } else {
            // Both lanes, then the process-wide large-page lock, always in that order, so that two large pages, of
            // this job or another, wait for each other instead of each holding what the other needs.
            static_assert(kLanes == 2);
            Lane &other = *lanes[size_t(1 - own)];
            ownLane.unlock();
            std::unique_lock<std::mutex> otherLane(other.busy, std::defer_lock);
            std::lock(ownLane, otherLane);
            const std::lock_guard<std::mutex> oneLargePage(largeBands);
            parts = renderLargePage(lane, other, page, largeBand, gray, which);
        }
        CompressedRaster raster;
        raster.width = page.width;
        raster.height = page.height;
        raster.gray = gray;
        raster.pixels = joinParts(parts);
        rendered.page = std::move(raster);
    } catch (const std::exception &e) {
        const QString reason = QString::fromStdString(e.what());
        rendered.error = reason.startsWith(QStringLiteral("The PDF document"))
                             ? reason
                             : QStringLiteral("The PDF document's %1 could not be rendered: %2").arg(which, reason);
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

QCoro::Task<RasterizeResult> rasterize(QByteArray pdf, bool gray, Spool pageSpool,
                                       std::function<void(PageImage)> onPage)
{
    RasterizeResult result;
    Opened opened = co_await QtConcurrent::run(open, pdf);
    if (!opened.error.isEmpty()) {
        result.error = opened.error;
        co_return result;
    }
    if (opened.pages > kMaxPdfPages) {
        result.error = QStringLiteral("The PDF document has %1 pages; at most %2 are printed in one job")
                           .arg(opened.pages)
                           .arg(kMaxPdfPages);
        result.tooManyPages = true;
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
        const Lanes lanes = opened.lanes;
        const Spool spool = index + 1 < pages ? pageSpool : nullptr;
        if (laneLast[lane]) {
            laneLast[lane] = laneLast[lane]->then(QtFuture::Launch::Async,
                                                  [lanes, lane, index, gray, spool, largeBand](QFuture<RenderedPage>) {
                                                      return renderPage(lanes, lane, index, gray, spool, largeBand);
                                                  });
        } else {
            laneLast[lane] = QtConcurrent::run(renderPage, lanes, lane, index, gray, spool, largeBand);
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
                                          std::function<void(PageImage)> onPage)
{
    return rasterize(std::move(pdf), gray, std::move(spool), std::move(onPage));
}

} // namespace zelmora::print
