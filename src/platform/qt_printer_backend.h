#pragma once

#include "platform/printer_backend.h"

namespace zelmora {

// Prints through Qt PrintSupport: the system's print spooler on Windows, CUPS on Linux.
//
// Records: id is QPrinterInfo::printerName(); displayName and comment are description() (displayName falls back to
// the id); model is makeAndModel(); available is false when Qt reports the printer in error or aborted (a stopped
// CUPS queue).
//
// print() draws the document's pages, rendered with Poppler, onto a QPrinter set to the requested paper and margins,
// each page scaled to fit the area inside the margins and centred. Pages render on a worker one ahead of the painting;
// the painting stays on the calling (UI) thread, as QPainter on a QPrinter must. Rendering resolution is the printer's,
// capped at 300 dpi: the documents printed here are 300-dpi rasters, so more would only cost memory. Settings:
// usePrinterSettings keeps the printer's own paper instead of the format's; forceCustomPaper sends the format's size
// as a custom size even when it matches a standard one; dynamicLayout and outputType are carried as values only.
// accepted means painting finished and QPainter::end() succeeded; false with no error when the printer could not be
// opened or finished. An unknown printer, an unreadable document or a page that cannot be rendered is an error.
// Qt submits the job without waiting for the printer, so a stopped queue still accepts it.
//
// printerStatus() asks the Windows spooler (GetPrinter level 2) on a worker; elsewhere Qt tells nothing finer than
// "error", so the status is unknown there.
class QtPrinterBackend : public PrinterBackend
{
public:
    QCoro::Task<PrinterList> listPrinters() override;
    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings) override;
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer) override;
};

} // namespace zelmora
