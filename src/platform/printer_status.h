#pragma once

#include "platform/printer_backend.h"

#include <QString>
#include <QStringList>

namespace zelmora {

// A CUPS queue's state as its attributes tell it: printer-state (3 idle, 4 processing, 5 stopped),
// printer-state-reasons (keywords, each perhaps with an -error, -warning or -report suffix) and printer-state-message
// (an operator's text, e.g. from "cupsdisable -r"). Not ready when the queue is stopped or a reason says the printer
// cannot print now (no paper, a jam, no toner, a door open, offline); a -warning reason leaves it ready, since the
// printer still prints.
PrinterStatus cupsPrinterStatus(int printerState, const QStringList &reasons, const QString &message);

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
PrinterStatus spoolerPrinterStatus(quint32 status, quint32 attributes);

} // namespace zelmora
