#pragma once

#include "services/print/page_image.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace zelmora::print {

// More than 4 bytes whose first four are "%PDF"; nothing else is looked at.
bool isPdf(const QByteArray &bytes);

// A page whose render would hold more pixels than this is refused instead of exhausting memory (an A4 page at
// 300 dpi is 8.7 megapixels).
inline constexpr double kMaxPagePixels = 200e6;

// A job of more pages than this is refused before any page is rendered: every page costs seconds of both cores, and one
// file could hold the printer and the agent for hours.
inline constexpr int kMaxPdfPages = 500;

struct RasterizeResult
{
    bool ok = false;
    QString error;             // why it failed; empty on success
    int pages = 0;             // pages delivered to the callback
    bool tooManyPages = false; // refused for holding more than kMaxPdfPages pages
};

// Renders every page of `pdf` at 300 dpi and hands each one, packed and compressed (gray when `gray`), to `onPage` on
// the calling thread, in page order. Rendering, conversion and compression run on two workers, each with its own
// copy of the document, rendering alternate pages in bands (a page far larger than A4 on both at once); a few pages
// at most are in flight, each held raw only a band at a time and compressed row by row, so memory stays flat however
// long the document is. Failures of the document
// (unreadable, locked, a page that fails to render or is too large) come back as a result with ok false, after the
// pages before it were delivered; a PDF without pages succeeds with none, one of more than kMaxPdfPages fails at once.
// A page tree Poppler cannot follow (pages stored in place of references, a damaged /Pages) is rebuilt with qpdf first,
// when qpdf finds its pages. Exceptions thrown by `onPage` pass through to the awaiting caller.
QCoro::Task<RasterizeResult> rasterizePdf(QByteArray pdf, bool gray, std::function<void(CompressedRaster)> onPage);

class PageSpool;

// The same, with each page but the last parked in `spool` by the worker that compressed it; `onPage` gets where it
// lies (a SpooledRaster), and the last page itself (a CompressedRaster): it is needed next, and writing it out only
// to read it back cost a poster page's job a tenth of its time. A spool that cannot take a page fails the call like a
// page that cannot be rendered. Workers still running when the call ends early keep the spool alive until they are
// done.
QCoro::Task<RasterizeResult> rasterizePdf(QByteArray pdf, bool gray, std::shared_ptr<PageSpool> spool,
                                          std::function<void(PageImage)> onPage);

} // namespace zelmora::print
