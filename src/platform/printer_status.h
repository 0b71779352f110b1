#pragma once

#include "platform/printer_backend.h"

#include <QString>
#include <QStringList>

namespace zelmora {

// A CUPS queue's state as its attributes tell it: printer-state (3 idle, 4 processing, 5 stopped),
// printer-state-reasons (keywords, each perhaps with an -error, -warning or -report suffix), printer-state-message
// (an operator's text, e.g. from "cupsdisable -r", or the backend's) and printer-is-accepting-jobs.
// - Not ready when the queue is stopped, or an -error (or bare) reason says the printer cannot print now (no paper, a
//   jam, no toner or ink, a door open, offline).
// - A -warning of such a cause is the notice, and stops the paper (noticeStops): a printer reached over the network
//   says "media-empty" that way while the job waits in it.
// - A -report, and a low supply at any severity, is only the notice: CUPS keeps a report after the job that raised
//   it, and the printer prints.
// - Unreachable: offline, shutdown, timed-out, connecting-to-device at any severity, or the message with which CUPS
//   keeps a job printing on a printer it cannot reach.
PrinterStatus cupsPrinterStatus(int printerState, const QStringList &reasons, const QString &message,
                                bool acceptingJobs = true);

// The Windows spooler's flags from GetPrinter level 2 (PRINTER_INFO_2 Status and Attributes), with winspool's values
// written out so that the mapping builds and is tested on every platform.
namespace spooler {
constexpr quint32 kStatusPaused = 0x00000001;
constexpr quint32 kStatusError = 0x00000002;
constexpr quint32 kStatusPaperJam = 0x00000008;
constexpr quint32 kStatusPaperOut = 0x00000010;
constexpr quint32 kStatusPaperProblem = 0x00000040;
constexpr quint32 kStatusOffline = 0x00000080;
constexpr quint32 kStatusOutputBinFull = 0x00000800;
constexpr quint32 kStatusNotAvailable = 0x00001000;
constexpr quint32 kStatusNoToner = 0x00040000;
constexpr quint32 kStatusUserIntervention = 0x00100000;
constexpr quint32 kStatusOutOfMemory = 0x00200000;
constexpr quint32 kStatusDoorOpen = 0x00400000;
constexpr quint32 kStatusServerOffline = 0x02000000;
// "Use Printer Offline", set by the user or by the port monitor when the device does not answer.
constexpr quint32 kAttributeWorkOffline = 0x00000400;
} // namespace spooler

// Not ready when a flag says the printer cannot print now; busy, warming up, low toner and the like leave it ready.
// Offline (the printer's flag, the print server's or "Use Printer Offline") is unreachable too; a paused queue is one
// that does not take jobs.
PrinterStatus spoolerPrinterStatus(quint32 status, quint32 attributes);

// What a job's Status bits (JOB_STATUS_*, the values in print_plan.h's spoolerjob) and status text (pStatus, which a
// driver or port monitor sets and which then says more than the bits) tell of its printer: paper out, offline, an
// error, a driver that cannot go on, the user's attention needed. The job's trouble holds the printer only while the
// job makes no progress, so it is a notice that stops the paper, never "not ready" at once. Unknown when the job
// says nothing of its printer. Offline, or an error that names no cause, is a printer the spooler cannot reach.
PrinterStatus spoolerJobPrinterStatus(quint32 jobStatus, const QString &statusText);

} // namespace zelmora
