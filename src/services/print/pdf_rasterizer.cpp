#include "services/print/pdf_rasterizer.h"

#include "services/print/page_spool.h"
#include "services/print/raster_packing.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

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

using Document = std::shared_ptr<Poppler::Document>;

struct Opened
{
    QString error;
    int pages = 0;
    std::vector<Document> documents; // one per lane that has pages to render
};

struct RenderedPage
{
    QString error;
    std::optional<PageImage> page; // compressed, or parked in the spool when there is one
};

using Spool = std::shared_ptr<PageSpool>;

std::unique_ptr<Poppler::Document> load(const QByteArray &pdf, QString &error)
{
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (!document) {
        error = QStringLiteral("The PDF document could not be read");
        return nullptr;
    }
    if (document->isLocked()) {
        error = QStringLiteral("The PDF document is protected by a password");
        return nullptr;
    }
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return document;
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
    std::unique_ptr<Poppler::Document> first = load(pdf, opened.error);
    if (!first) {
        return opened;
    }
    opened.pages = first->numPages();
    if (opened.pages < 0) {
        opened.error = QStringLiteral("The PDF document could not be read");
        return opened;
    }
    // Asking for the last page makes Poppler read the whole page tree, so this finds a page it cannot load anywhere.
    if (opened.pages == 0 || !first->page(opened.pages - 1)) {
        QByteArray rebuilt = rebuildPageTree(pdf);
        QString error;
        std::unique_ptr<Poppler::Document> repaired = rebuilt.isEmpty() ? nullptr : load(rebuilt, error);
        if (repaired && repaired->numPages() > 0) {
            pdf = std::move(rebuilt);
            first = std::move(repaired);
            opened.pages = first->numPages();
        }
    }
    if (opened.pages == 0) {
        return opened;
    }
    opened.documents.emplace_back(std::move(first));
    while (int(opened.documents.size()) < std::min(kLanes, opened.pages)) {
        std::unique_ptr<Poppler::Document> another = load(pdf, opened.error);
        if (!another) {
            opened.documents.clear();
            return opened;
        }
        opened.documents.emplace_back(std::move(another));
    }
    return opened;
}

// Poppler makes a new bitmap for every render and clears it to white. A whole 300-dpi page (35 MB) is larger than
// any block the C library keeps for reuse, so each page would be fresh memory that the kernel hands over page by
// page, which took longer than the drawing itself (145 ms a page against 53 ms in two bands). Bands up to this size
// reuse memory, and only a band's worth of raw pixels exists at a time.
constexpr qint64 kMaxBandBytes = 24 * 1024 * 1024;

// Every band is a render of the whole page, clipped: the page is interpreted again and each image on it that the band
// touches is decoded and scaled whole again (Splash scales an image whole before it clips it), which made a poster
// of four photos in 13 bands take four times the CPU of one render. A page past two ordinary bands is therefore
// rendered in bands of up to this size, one such band at a time in the process so that the two lanes never hold two.
// An A4 page keeps its two small bands, whose memory is reused from page to page.
constexpr qint64 kMaxLargeBandBytes = 160 * 1024 * 1024;
std::mutex largeBands;

// What a band repeats is mostly image work, and images are what make a PDF file large, so large bands grow with the
// file: a small file's large page (text and drawing, cheap to draw again) keeps to ordinary bands and so to the
// memory of a small job, and a file of a few megabytes of photos gets the largest.
qint64 largeBandBytes(qint64 pdfBytes)
{
    return std::clamp(32 * pdfBytes, kMaxBandBytes, kMaxLargeBandBytes);
}

// Runs on a worker; the document is used by this lane's one task at a time and by nothing else. The spool, when
// given, takes the page straight from the worker, so neither the caller's thread waits on the disk nor do compressed
// pages queue up in memory.
RenderedPage renderPage(Document document, int index, bool gray, Spool spool, qint64 largeBand)
{
    RenderedPage rendered;
    const QString which = QStringLiteral("page %1").arg(index + 1);
    try {
        const std::unique_ptr<Poppler::Page> page = document->page(index);
        if (!page) {
            rendered.error = QStringLiteral("The PDF document's %1 could not be read").arg(which);
            return rendered;
        }
        // The crop box, turned as the page is; the bitmap size is rounded the way Poppler rounds a whole-page render.
        const QSizeF points = page->pageSizeF();
        const double pixels = (points.width() * kRasterDpi / 72.0) * (points.height() * kRasterDpi / 72.0);
        if (!(pixels <= kMaxPagePixels)) {
            rendered.error = QStringLiteral("The PDF document's %1 is too large to print (%2 x %3 points)")
                                 .arg(which)
                                 .arg(points.width())
                                 .arg(points.height());
            return rendered;
        }
        const int width = std::max(1, int(points.width() * kRasterDpi / 72.0 + 0.5));
        const int height = std::max(1, int(points.height() * kRasterDpi / 72.0 + 0.5));
        const qint64 pageBytes = qint64(width) * height * 4;
        const bool large = pageBytes > 2 * kMaxBandBytes && largeBand > kMaxBandBytes;
        const qint64 bandBytes = large ? largeBand : kMaxBandBytes;
        const int bands = int((pageBytes + bandBytes - 1) / bandBytes);
        const int bandRows = (height + bands - 1) / bands;
        RasterPacker packer(width, height, gray);
        for (int top = 0; top < height; top += bandRows) {
            const int rows = std::min(bandRows, height - top);
            // Held until the band is packed and gone.
            std::unique_lock<std::mutex> oneLargeBand(largeBands, std::defer_lock);
            if (large)
                oneLargeBand.lock();
            const QImage band = page->renderToImage(kRasterDpi, kRasterDpi, 0, top, width, rows);
            if (band.isNull() || band.width() != width || band.height() != rows) {
                rendered.error = QStringLiteral("The PDF document's %1 could not be rendered").arg(which);
                return rendered;
            }
            packer.addRows(band);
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
        const Document document = opened.documents[lane];
        if (laneLast[lane]) {
            laneLast[lane] = laneLast[lane]->then(QtFuture::Launch::Async,
                                                  [document, index, gray, spool, largeBand](QFuture<RenderedPage>) {
                                                      return renderPage(document, index, gray, spool, largeBand);
                                                  });
        } else {
            laneLast[lane] = QtConcurrent::run(renderPage, document, index, gray, spool, largeBand);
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
