#pragma once

#include "services/print/page_image.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <vector>

namespace zelmora::print {

// Lays the page images out on A4 portrait pages and returns the saved document's bytes. Layout "2" (exactly) puts two
// images a page, stacked, each resting on the bottom of its half; any other text puts one image a page, centred.
// Already-compressed rasters and JPEG files are embedded as they are; other encoded images are decoded and embedded
// losslessly. Throws std::runtime_error with a readable text when an image cannot be recognised or decoded, or the
// document cannot be written. Pure and thread-safe: meant to run on a worker.
QByteArray buildOutputDocument(const std::vector<PageImage> &images, const QString &layout);

// The same document written to `out` as it is produced, e.g. to a file, so that a long document need not be held in
// memory. Spooled pages are read from their spool while writing. Throws as buildOutputDocument does, also when `out`
// refuses bytes.
void writeOutputDocument(const std::vector<PageImage> &images, const QString &layout, QIODevice &out);

// The one-page document a photo printed in gray is first placed on: the image fitted and centred on a whole A4 page,
// exactly as on a one-up page. Throws as buildOutputDocument does.
QByteArray buildSinglePageDocument(const EncodedImage &image);

} // namespace zelmora::print
