// The print stage as a job reaches it: PrintService::printPdf on the downloaded bytes, with a printer that takes
// every document and throws it away. The first byte chooses colour (bit 0) and layout "2" (bit 1); the rest is the
// job's file, a PDF or an image.
#include "fuzz_support.h"
#include "platform/printer_backend.h"
#include "services/print_service.h"

#include <QCoro/QCoroTask>

namespace {

class NullPrinterBackend : public zelmora::PrinterBackend
{
public:
    QCoro::Task<zelmora::PrinterList> listPrinters(std::shared_ptr<zelmora::PrinterCall>) override
    {
        zelmora::PrinterRecord printer;
        printer.id = printer.displayName = QStringLiteral("null");
        printer.isDefault = true;
        co_return zelmora::PrinterList{{printer}, {}};
    }

    QCoro::Task<zelmora::PrintOutcome> print(zelmora::PrinterRecord, QString, zelmora::DocumentSource document,
                                             zelmora::PageFormat format, zelmora::PrintSettings,
                                             std::shared_ptr<zelmora::PrinterCall>) override
    {
        // Whatever reaches a printer must be a document it can print.
        if (!document(format).startsWith("%PDF-"))
            zelmora::fuzz::fail("the printer was handed something other than a PDF");
        co_return zelmora::PrintOutcome{true, {}};
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zelmora::fuzz::startApplication(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static zelmora::PrintService service(std::make_unique<NullPrinterBackend>());
    const bool color = data[0] & 1;
    const QString layout = (data[0] & 2) ? QStringLiteral("2") : QStringLiteral("1");
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QCoro::waitFor(service.printPdf(bytes, 1, color, QStringLiteral("Job_1"), layout));
    return 0;
}
