// A stand-in for an agent that is ended in the middle of a job, for the tests of the start-up sweep: it prints a
// two-page PDF on a printer that takes the document and never answers, says "printing" on standard output once the
// printer has the document, and waits to be killed, its output document left in the temporary folder.
#include "platform/printer_backend.h"
#include "services/print_service.h"
#include "support/sample_documents.h"

#include <QGuiApplication>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <cstdlib>
#include <iostream>

namespace {

class SilentPrinter : public zelmora::PrinterBackend
{
public:
    QCoro::Task<zelmora::PrinterList> listPrinters(std::shared_ptr<zelmora::PrinterCall>) override
    {
        zelmora::PrinterRecord printer;
        printer.id = printer.displayName = QStringLiteral("silent");
        printer.isDefault = true;
        co_return zelmora::PrinterList{{printer}, {}};
    }

    QCoro::Task<zelmora::PrintOutcome> print(zelmora::PrinterRecord, QString, zelmora::DocumentSource document,
                                             zelmora::PageFormat format, zelmora::PrintSettings,
                                             std::shared_ptr<zelmora::PrinterCall>) override
    {
        document(format);
        std::cout << "printing" << std::endl;
        QTimer never;
        co_await qCoro(&never, &QTimer::timeout);
        co_return zelmora::PrintOutcome{};
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv); // the sample PDF is drawn with QPdfWriter
    zelmora::PrintService service(std::make_unique<SilentPrinter>());
    auto job = service.printPdf(makePdf(2), 1, false, QStringLiteral("Job_1"), QStringLiteral("1"));
    // Should the test never kill it; it leaves as abruptly as a killed agent would.
    QTimer::singleShot(120000, [] { std::_Exit(0); });
    return application.exec();
}
