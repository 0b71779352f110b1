#pragma once

#include "platform/printer_backend.h"

#include <QThreadPool>

#include <functional>
#include <memory>

class QPrinter;
class QPrinterInfo;

namespace Poppler {
class Document;
}

namespace zelmora {

// Prints through Qt PrintSupport: the system's print spooler on Windows, CUPS on Linux.
//
// Records: id is QPrinterInfo::printerName(); displayName and comment are description() (displayName falls back to
// the id); model is makeAndModel(); available is false when Qt reports the printer in error or aborted (a stopped
// CUPS queue).
//
// print() draws the document's pages, rendered with Poppler, onto a QPrinter set to the requested paper and margins,
// each page scaled to fit the area inside the margins and centred. The document is opened once per call, and each
// page renders on a worker while the one before is painted. Rendering resolution is the printer's, capped at 300 dpi:
// the documents printed here are 300-dpi rasters, so more would only cost memory. Settings: usePrinterSettings keeps
// the printer's own paper instead of the format's; forceCustomPaper sends the format's size as a custom size even when
// it matches a standard one; dynamicLayout and outputType are carried as values only. accepted means painting
// finished and QPainter::end() succeeded; false with no error when the printer could not be opened or finished. An
// unknown printer, an unreadable document or a page that cannot be printed is an error. Pages are checked (present,
// within the pixel budget) before the printer is opened, because Qt cannot abort a job on CUPS: a render that still
// fails afterwards (memory) aborts the job on Windows but leaves the pages painted so far queued on CUPS. Qt submits
// the job without waiting for the printer, so a stopped queue still accepts it.
//
// Listing and printing talk to the spooler, which can take seconds, and painting a 300-dpi page onto a printer takes
// long too, so all of it runs off the calling thread: on one thread of this backend's own, since Qt's print devices
// share unguarded state (on Windows a process-wide table of printers), and QPainter may paint on a QPrinter in any one
// thread. The document callback is called on the calling thread. However a call ends, nothing it started still runs
// when it returns, since the document may be read straight from the caller's file mapping.
//
// printerStatus() asks the Windows spooler (GetPrinter level 2) on a worker; elsewhere Qt tells nothing finer than
// "error", so the status is unknown there.
class QtPrinterBackend : public PrinterBackend
{
public:
    // What a test may put in place of the system's parts, each called on the backend's own thread: the print device
    // made for a printer, and the loading of the document's bytes. Unset, a QPrinter and Poppler serve.
    struct Parts
    {
        std::function<std::unique_ptr<QPrinter>(const QPrinterInfo &)> makeDevice;
        std::function<std::unique_ptr<Poppler::Document>(const QByteArray &)> loadDocument;
    };

    explicit QtPrinterBackend(Parts parts = {});
    ~QtPrinterBackend() override;

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall> call) override;

private:
    Parts _parts;
    QThreadPool _spooler;
};

} // namespace zelmora
