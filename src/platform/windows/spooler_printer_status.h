#pragma once

#include "platform/printer_backend.h"

#include <QString>

namespace zelmora {

// Asks the Windows spooler for the printer's flags on the calling thread (it may wait on a print server, so call it
// on a worker); unknown when the printer cannot be opened.
PrinterStatus readSpoolerPrinterStatus(const QString &printerName);

} // namespace zelmora
