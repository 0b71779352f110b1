#include "platform/printer_backend.h"

#ifdef Q_OS_WIN
#include "platform/qt_printer_backend.h"
#else
#include "platform/cups_printer_backend.h"
#endif

namespace zelmora {

std::unique_ptr<PrinterBackend> makePlatformPrinterBackend()
{
#ifdef Q_OS_WIN
    return std::make_unique<QtPrinterBackend>();
#else
    return std::make_unique<CupsPrinterBackend>();
#endif
}

} // namespace zelmora
