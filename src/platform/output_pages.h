#pragma once

#include "platform/print_plan.h"

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <memory>
#include <vector>

namespace zelmora {

// One picture of a page, with what drawing it needs.
struct PagePicture
{
    PlacedPicture placed;
    QByteArray jpeg; // the JPEG file, when the picture is stored as one
    QImage stored;   // the pixels as stored, on white (Format_Grayscale8 or Format_RGB888); null for a JPEG file
};

struct DocumentPage
{
    QSizeF size; // points
    std::vector<PagePicture> pictures;
    QString error; // why the page could not be read
};

// A document made of placed pictures, as the print pipeline writes it: each page draws image XObjects (Flate gray or
// RGB rasters with an optional soft mask, JPEG files passed through) through `cm` and nothing else. Read with qpdf, so
// that the pages' own 300-dpi pixels reach the printer without a second render. Not thread-safe: one caller at a time.
class OutputPages
{
public:
    explicit OutputPages(QByteArray pdf);
    ~OutputPages();
    OutputPages(const OutputPages &) = delete;
    OutputPages &operator=(const OutputPages &) = delete;

    // Empty when the document was read and every page is pictures only; else why not (a page with text or drawing,
    // an unreadable document), and the document must be rendered instead.
    const QString &error() const { return _error; }
    int count() const;
    // Page `index`'s size in points, without reading its pictures; empty for no such page.
    QSizeF size(int index) const;
    // Page `index` (from 0) with its rasters decoded.
    DocumentPage page(int index) const;

private:
    struct Document;
    std::unique_ptr<Document> _document;
    QString _error;
};

// The bitmap a driver is handed for `draw`: the picture turned as it lands, reduced to `draw.bitmap` where larger, as
// 8-bit gray (Format_Grayscale8) or as 24-bit colour in the order a DIB keeps it (Format_BGR888); QImage pads rows to
// 4 bytes as a DIB does. A JPEG file is decoded here, for a driver that does not take it. Null when it cannot be made.
QImage driverBitmap(const PagePicture &picture, const PictureDraw &draw);

} // namespace zelmora
