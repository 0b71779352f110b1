#pragma once

#include "platform/printer_backend.h"

#include <QRect>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QTransform>

#include <chrono>

namespace zelmora {

// What the Windows spooler path decides before it prints: whether the default printer puts paper out at all, the
// driver settings a job carries, and where a page lands on the sheet. Pure functions over the spooler's values, with
// winspool's constants written out, so that each decision builds and is tested on every platform.

// A queue that saves a file instead of printing: Microsoft Print to PDF, Microsoft XPS Document Writer, OneNote, Fax,
// or any queue whose port is a file, a prompt for one, or nothing. Sending a job there opens a Save-As dialog in the
// agent (no one answers it) or swallows the job while it is reported printed. Names, drivers and ports are compared
// without regard to case, as Windows does.
bool savesToFile(const QString &printerName, const QString &driverName, const QString &portName);

// The notice a shop gets when the default printer is such a queue.
QString noRealPrinterError(const QString &printerName);

// DEVMODE's public fields that a job sets, with winspool's values.
namespace devmode {
constexpr quint32 kOrientation = 0x00000001;
constexpr quint32 kPaperSize = 0x00000002;
constexpr quint32 kPaperLength = 0x00000004;
constexpr quint32 kPaperWidth = 0x00000008;
constexpr quint32 kScale = 0x00000010;
constexpr quint32 kNup = 0x00000040;
constexpr quint32 kCopies = 0x00000100;
constexpr quint32 kPrintQuality = 0x00000400;
constexpr quint32 kColor = 0x00000800;
constexpr quint32 kDuplex = 0x00001000;
constexpr quint32 kCollate = 0x00008000;
constexpr quint32 kFormName = 0x00010000;

constexpr short kPortrait = 1;
constexpr short kPaperA4 = 9;
constexpr short kMonochrome = 1;
constexpr short kColour = 2;
constexpr short kSimplex = 1;
constexpr quint32 kOneUp = 2; // DMNUP_ONEUP: one page a sheet, whatever the driver would lay out itself
constexpr short kCollateFalse = 0;
constexpr short kDraft = -1;
constexpr short kLow = -2;
constexpr short kMedium = -3;
} // namespace devmode

// The fields of a device mode this agent reads or writes, mirrored from DEVMODEW.
struct DeviceModeSettings
{
    quint32 fields = 0; // dmFields: which of the values below the driver is to look at
    short orientation = 0;
    short paperSize = 0;
    short paperLength = 0;
    short paperWidth = 0;
    short scale = 0;
    short copies = 0;
    short printQuality = 0;
    short color = 0;
    short duplex = 0;
    short collate = 0;
    quint32 nup = 0;

    bool operator==(const DeviceModeSettings &) const = default;
};

// The printer's saved defaults turned into one job's settings: A4 portrait at full scale, one copy a request (copies
// are separate requests), one page a sheet, one side, uncollated; monochrome for a gray job, and colour for a colour
// job where the driver offers colour (a driver without colour is left monochrome). Quality is the printer's own unless
// it is draft or low, which a customer's print never wants: then the driver's normal quality. A paper size the driver
// was given by name or measure is dropped, so that A4 by number is what it uses.
DeviceModeSettings jobDeviceMode(DeviceModeSettings saved, bool colourJob, bool driverHasColour);

// Where DEVMODEW keeps its fields, in bytes from its start, as wingdi.h lays it out. A driver may hand over an older,
// smaller structure: its dmSize says how long its public part is, and the driver's own dmDriverExtra bytes follow at
// once, so a field past dmSize is the driver's private data, not the field.
namespace devmode {
constexpr size_t kSizeOffset = 68;        // dmSize, WORD
constexpr size_t kDriverExtraOffset = 70; // dmDriverExtra, WORD
constexpr size_t kFieldsOffset = 72;      // dmFields, DWORD
constexpr size_t kOrientationOffset = 76;
constexpr size_t kPaperSizeOffset = 78;
constexpr size_t kPaperLengthOffset = 80;
constexpr size_t kPaperWidthOffset = 82;
constexpr size_t kScaleOffset = 84;
constexpr size_t kCopiesOffset = 86;
constexpr size_t kPrintQualityOffset = 90;
constexpr size_t kColorOffset = 92;
constexpr size_t kDuplexOffset = 94;
constexpr size_t kCollateOffset = 100;
constexpr size_t kFormNameOffset = 102; // WCHAR[32]
constexpr size_t kNupOffset = 180;      // DWORD
constexpr size_t kFullSize = 220;       // sizeof(DEVMODEW) today
} // namespace devmode

// The job's fields of a device mode held in `bytes` (`size` of them: the public part and the driver's private part).
// A field that does not lie wholly within dmSize (and the buffer) reads as 0 with its dmFields bit clear.
DeviceModeSettings readDeviceMode(const char *bytes, size_t size);

// Writes the fields into the device mode in `bytes`, each only where it lies wholly within dmSize (and the buffer); a
// field that does not is left out of dmFields, so that the driver never reads its own bytes as one. The driver's
// private bytes are never written. False when the buffer is too short to hold dmSize and dmFields.
bool writeDeviceMode(char *bytes, size_t size, const DeviceModeSettings &settings);

// A printer device context's geometry, as GetDeviceCaps gives it: resolution (LOGPIXELSX/Y), the sheet
// (PHYSICALWIDTH/HEIGHT), where the printable area starts on it (PHYSICALOFFSETX/Y) and its size (HORZRES/VERTRES), all
// in device pixels. Device coordinates start at the printable area's corner.
struct DeviceGeometry
{
    int dpiX = 0;
    int dpiY = 0;
    int sheetWidth = 0;
    int sheetHeight = 0;
    int offsetX = 0;
    int offsetY = 0;
    int printableWidth = 0;
    int printableHeight = 0;
};

// Where one page of a document that is not made of pictures (the poster) goes on the sheet and how it is rendered
// for it. The page is printed at its own size, centred on the
// sheet, as CUPS prints the same document on Linux; only a page larger than the sheet is scaled down to fit it. What
// falls outside the printable area is cut off (the pages carry their own margins). The page is rendered at the
// device's resolution, or at a whole fraction of it when that would pass the pixel budget, so that the picture either
// lands pixel for pixel or is enlarged by a whole factor.
struct PagePlacement
{
    bool valid = false; // false when the page or the device has no size, or the page misses the printable area
    double renderDpiX = 0;
    double renderDpiY = 0;
    QRect source;      // the part of the page to render, in pixels at the render resolution
    QRect destination; // where it goes, in device coordinates
    bool stretched() const { return source.size() != destination.size(); }
};

// A rendered band never holds more pixels than this (about 140 MB at four bytes a pixel): an A4 page at 600 dpi fits
// whole; a 1200-dpi device gets the page at 600 dpi, doubled by the driver.
inline constexpr double kMaximumRenderPixels = 36.0e6;

PagePlacement placePage(QSizeF pagePoints, const DeviceGeometry &device, double maximumPixels = kMaximumRenderPixels);

// Where a page of the output document lands on the sheet, in device coordinates: at its own size, centred on the
// sheet, as CUPS prints the same document on Linux; only a page larger than the sheet is scaled down to fit it. Snapped
// to whole device pixels. What falls outside the printable area is cut off by the device (the pages carry their own
// margins).
struct PageOnSheet
{
    bool valid = false; // false when the page or the device has no size, or the page misses the printable area
    double scale = 0;   // 1, or less for a page larger than the sheet
    QRect page;         // the whole page, which may reach past the printable area
};

PageOnSheet placeOnSheet(QSizeF pagePoints, const DeviceGeometry &device);

// One picture of an output document's page as the document places it.
struct PlacedPicture
{
    QSize pixels;         // as stored
    int components = 0;   // 1 gray, 3 RGB, 4 CMYK
    bool jpeg = false;    // stored as a JPEG file, which can go to a driver that takes JPEG as it is
    qint64 jpegBytes = 0; // the JPEG file's size
    bool masked = false;  // has a soft mask: drawn on white, never as JPEG
    QTransform toPage;    // the picture's unit square onto the page, in points with y upwards (the PDF's `cm`)
};

// How the driver gets a picture.
enum class PictureFormat
{
    Gray8, // 8 bits a pixel with a gray palette
    Rgb24, // 24 bits a pixel
    Jpeg,  // the JPEG file as it is (BI_JPEG)
};

// What is drawn for one picture: a bitmap at no more than the pipeline's 300 dpi, which the driver scales onto the
// destination (or the JPEG file itself), so that what reaches the spool is the pipeline's pixels, not the device's.
struct PictureDraw
{
    bool valid = false; // false when the picture has no size, is placed askew, or misses the page
    PictureFormat format = PictureFormat::Rgb24;
    QRect destination;      // device coordinates
    QSize bitmap;           // the pixels handed to the driver, turned the way they land on the sheet
    QTransform orientation; // turns and mirrors the stored picture into `bitmap`'s orientation; a pure axis swap/flip
    bool turned() const { return !orientation.isIdentity(); }
};

// The resolution the pipeline makes its pages at: a bitmap larger than this over its destination carries nothing the
// page did not have, and is reduced to it before it goes to the driver.
inline constexpr double kSourceDpi = 300.0;

// `jpegAllowed`: the driver said it takes this JPEG (CHECKJPEGFORMAT). Only an upright colour JPEG without a mask goes
// as JPEG; any other picture goes as 8-bit gray when it has one component, else as 24-bit colour.
PictureDraw planPicture(const PlacedPicture &picture, QSizeF pagePoints, const PageOnSheet &sheet,
                        const DeviceGeometry &device, bool jpegAllowed);

// The bytes a StretchDIBits of the draw puts in a spooled EMF (EMR_STRETCHDIBITS: the record's fixed part, the bitmap
// header with its palette, the bits with each row padded to 4 bytes, or the JPEG file).
qint64 spooledBytes(const PictureDraw &draw, qint64 jpegBytes);

// Room for one more copy on the disk that holds the spool folder. A copy is spooled whole before it prints, and a
// spool that meets a full disk fails the job; the spooler frees a copy's space once it has printed and left the queue.
//
// What a copy of `pages` pages of `pagePoints` puts into the spool at most: each page as one picture of the sheet at
// the pipeline's 300 dpi, 24-bit for colour and 8-bit gray otherwise, as drawn (a photo passed through as JPEG takes
// less).
qint64 copySpoolBytes(qint64 pages, QSizeF pagePoints, bool colour);

// What stays free beside the copy: the spooler, the driver's own files and the rest of the system need room too.
inline constexpr qint64 kSpoolMarginBytes = qint64(512) * 1024 * 1024;
qint64 spoolMargin(qint64 copyBytes);

// How long a copy waits for room before the shop is told (the wait goes on after that).
inline constexpr std::chrono::minutes kSpoolRoomNotice{3};

enum class SpoolRoomStep
{
    Send,        // room enough, or nothing known to wait for
    Wait,        // wait for earlier copies to print and leave the queue, then look again
    WaitAndTell, // the same, and the shop is told now
};

// Before a copy of `copyBytes` goes out: `freeBytes` free for this user on the spool folder's disk (negative when the
// system cannot say), after `waited` of waiting already, `told` when the shop has heard of this wait.
SpoolRoomStep spoolRoomStep(qint64 freeBytes, qint64 copyBytes, std::chrono::milliseconds waited, bool told,
                            std::chrono::milliseconds noticeAfter = kSpoolRoomNotice);

// A job's Status bits as the spooler gives them (JOB_INFO_1 and JOB_INFO_2), with winspool's values.
namespace spoolerjob {
constexpr quint32 kPaused = 0x00000001;
constexpr quint32 kError = 0x00000002;
constexpr quint32 kDeleting = 0x00000004;
constexpr quint32 kSpooling = 0x00000008;
constexpr quint32 kPrinting = 0x00000010;
constexpr quint32 kOffline = 0x00000020;
constexpr quint32 kPaperOut = 0x00000040;
constexpr quint32 kPrinted = 0x00000080;
constexpr quint32 kDeleted = 0x00000100;
constexpr quint32 kBlockedDevq = 0x00000200;
constexpr quint32 kUserIntervention = 0x00000400;
constexpr quint32 kRestart = 0x00000800;
constexpr quint32 kComplete = 0x00001000;
constexpr quint32 kRetained = 0x00002000; // kept in the queue after it printed

// SetJob's commands that MinGW's winspool.h does not name (Windows Vista and later).
constexpr quint32 kControlRetain = 8;  // keep the job in the queue after it prints
constexpr quint32 kControlRelease = 9; // let it go
} // namespace spoolerjob

struct SpoolerJobState
{
    SpoolerJob::State state = SpoolerJob::State::Waiting;
    bool whole = true;
    QString reason;

    bool operator==(const SpoolerJobState &) const = default;
};

// What a job's Status bits and status text (pStatus, which a driver or port monitor may set, and which then says more
// than the bits) mean for whether it prints:
// - printed: Printed, whatever else is set (the spooler marks a printed job deleting as it drops it);
// - deleting or deleted: Cancelled, unless all of it had reached the printer (complete), which then most likely
//   prints it: taken for cancelled, the job would be sent a second time;
// - blocked (the driver cannot print it): Aborted, since it stays in the queue and never prints;
// - printing, or complete (all sent, not yet reported printed): Printing;
// - anything else, an error, paper out, offline or paused included: Waiting, since each of these clears once someone
//   sees to the printer, and the job then prints.
// Still spooling: not whole. The reason is the status text, else the shop owner's words for the bits; empty when
// nothing is wrong.
SpoolerJobState spoolerJobState(quint32 status, const QString &statusText);

// The choice of a PPD's ColorModel option (`choices`, as the PPD spells them) that prints a job in gray, or in colour:
// the first of the names drivers give such a mode that the PPD offers, matched whatever the case; empty when it offers
// none. CUPS turns print-color-mode into a PPD's colour model only for the names it knows itself, and gives a driver
// whose gray mode it does not know by name (hpcups' "KGray") colour raster. Gray is black ink only: a gray that lays
// black from the colour inks ("CMYGray") is no gray the shop wants to pay for.
QString colorModelChoice(const QStringList &choices, bool color);

} // namespace zelmora
