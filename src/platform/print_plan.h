#pragma once

#include "platform/printer_backend.h"

#include <QRect>
#include <QSizeF>
#include <QString>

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

// Where one page goes on the sheet and how it is rendered for it. The page is printed at its own size, centred on the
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

} // namespace zelmora
