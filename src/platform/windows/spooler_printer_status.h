#pragma once

#include "platform/printer_backend.h"

#include <QString>

#include <optional>

namespace zelmora {

// A queue as the spooler describes it (GetPrinter level 2).
struct SpoolerQueue
{
    QString driver;
    QString port;
    QString location;
    QString comment;
    quint32 status = 0;
    quint32 attributes = 0;
};

// Reads it through an open printer handle (a HANDLE from OpenPrinter); none when the spooler does not answer.
std::optional<SpoolerQueue> readSpoolerQueue(void *printer);

// Asks the Windows spooler for the printer's flags on the calling thread (it may wait on a print server, so call it
// on a worker); unknown when the printer cannot be opened.
PrinterStatus readSpoolerPrinterStatus(const QString &printerName);

} // namespace zelmora
