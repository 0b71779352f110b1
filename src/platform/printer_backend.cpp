#include "platform/printer_backend.h"

#ifdef Q_OS_WIN
#include "platform/qt_printer_backend.h"
#else
#include "platform/cups_printer_backend.h"
#endif

namespace zelmora {

QCoro::Task<PrinterStatus> PrinterBackend::printerStatus(PrinterRecord)
{
    co_return PrinterStatus{};
}

std::optional<PrinterRecord> chooseDefaultPrinter(const std::vector<PrinterRecord> &printers)
{
    for (const PrinterRecord &printer : printers)
        if (printer.isDefault)
            return printer;
    if (printers.empty())
        return std::nullopt;
    return printers.front();
}

std::unique_ptr<PrinterBackend> makePlatformPrinterBackend()
{
#ifdef Q_OS_WIN
    return std::make_unique<QtPrinterBackend>();
#else
    return std::make_unique<CupsPrinterBackend>();
#endif
}

} // namespace zelmora
