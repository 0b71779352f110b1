#pragma once

#include <QByteArray>

#include <variant>

// The pieces a print job's pages are made of, on their way from the job's file to the output document.
namespace zelmora::print {

// A4 in points (21.0 cm x 29.7 cm at 72 / 2.54 points a centimetre).
inline constexpr double kA4Width = 595.275590551181;
inline constexpr double kA4Height = 841.8897637795275;
inline constexpr double kRasterDpi = 300.0;

// The job's own image file, exactly as downloaded; a JPEG goes into the document unchanged.
struct EncodedImage
{
    QByteArray bytes;
};

// A rendered page, already packed and compressed on a worker so that pages stream through without being held raw.
struct CompressedRaster
{
    int width = 0;
    int height = 0;
    bool gray = false; // 8-bit DeviceGray samples; else 8-bit DeviceRGB
    QByteArray pixels; // zlib (Flate) stream of the samples, row after row
    QByteArray alpha;  // zlib stream of an 8-bit soft mask; empty when every pixel is opaque
};

class PageSpool;

struct SpoolRange
{
    qint64 offset = 0;
    qint64 size = 0;
};

// A compressed page whose data waits in a spool file (see PageSpool), which must outlive it.
struct SpooledRaster
{
    int width = 0;
    int height = 0;
    bool gray = false;
    SpoolRange pixels;
    SpoolRange alpha; // size 0 when every pixel is opaque
    const PageSpool *spool = nullptr;
};

using PageImage = std::variant<EncodedImage, CompressedRaster, SpooledRaster>;

} // namespace zelmora::print
