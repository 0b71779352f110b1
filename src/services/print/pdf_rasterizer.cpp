#include "services/print/pdf_rasterizer.h"

#include "services/print/raster_packing.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace zelmora::print {

namespace {

// Two workers: the machines this runs on have at least two cores, and a third document would only add memory.
constexpr int kLanes = 2;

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
    std::optional<CompressedRaster> raster;
};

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

// Each lane gets a document of its own: Poppler renders pages of different documents in parallel, not of one.
Opened open(const QByteArray &pdf)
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

// Runs on a worker; the document is used by this lane's one task at a time and by nothing else.
RenderedPage renderPage(Document document, int index, bool gray)
{
    RenderedPage rendered;
    const QString which = QStringLiteral("page %1").arg(index + 1);
    try {
        const std::unique_ptr<Poppler::Page> page = document->page(index);
        if (!page) {
            rendered.error = QStringLiteral("The PDF document's %1 could not be read").arg(which);
            return rendered;
        }
        const QSizeF points = page->pageSizeF();
        const double pixels = (points.width() * kRasterDpi / 72.0) * (points.height() * kRasterDpi / 72.0);
        if (!(pixels <= kMaxPagePixels)) {
            rendered.error = QStringLiteral("The PDF document's %1 is too large to print (%2 x %3 points)")
                                 .arg(which)
                                 .arg(points.width())
                                 .arg(points.height());
            return rendered;
        }
        const QImage image = page->renderToImage(kRasterDpi, kRasterDpi);
        if (image.isNull()) {
            rendered.error = QStringLiteral("The PDF document's %1 could not be rendered").arg(which);
            return rendered;
        }
        rendered.raster = packRaster(image, gray);
    } catch (const std::exception &e) {
        rendered.error = QStringLiteral("The PDF document's %1 could not be rendered: %2").arg(which, e.what());
    }
    return rendered;
}

} // namespace

bool isPdf(const QByteArray &bytes)
{
    return bytes.size() > 4 && bytes.startsWith("%PDF");
}

QCoro::Task<RasterizeResult> rasterizePdf(QByteArray pdf, bool gray, std::function<void(CompressedRaster)> onPage)
{
    RasterizeResult result;
    Opened opened = co_await QtConcurrent::run(open, pdf);
    if (!opened.error.isEmpty()) {
        result.error = opened.error;
        co_return result;
    }

    // Page i renders on lane i % kLanes; the next page of a lane starts as soon as the lane's page is collected,
    // before it is handed on, so the lane is not idle while the caller works.
    const int pages = opened.pages;
    std::array<QFuture<RenderedPage>, kLanes> inFlight;
    auto start = [&](int index) {
        const int lane = index % kLanes;
        inFlight[lane] = QtConcurrent::run(renderPage, opened.documents[lane], index, gray);
    };
    for (int index = 0; index < std::min(kLanes, pages); ++index) {
        start(index);
    }
    for (int index = 0; index < pages; ++index) {
        RenderedPage rendered = co_await inFlight[index % kLanes];
        if (!rendered.error.isEmpty()) {
            // The other lane's page finishes on its own and frees its copy of the document.
            result.error = rendered.error;
            co_return result;
        }
        if (index + kLanes < pages) {
            start(index + kLanes);
        }
        onPage(std::move(*rendered.raster));
        ++result.pages;
    }
    result.ok = true;
    co_return result;
}

} // namespace zelmora::print
