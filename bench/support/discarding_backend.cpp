#include "discarding_backend.h"

namespace zelmora::bench {

QCoro::Task<PrinterList> DiscardingBackend::listPrinters(std::shared_ptr<PrinterCall>)
{
    PrinterRecord printer;
    printer.id = printer.displayName = QStringLiteral("discard");
    printer.isDefault = true;
    co_return PrinterList{{printer}, {}};
}

QCoro::Task<PrintOutcome> DiscardingBackend::print(PrinterRecord, QString, DocumentSource document, PageFormat format,
                                                   PrintSettings, std::shared_ptr<PrinterCall>)
{
    const QByteArray bytes = document(format);
    _lastDocumentSize = bytes.size();
    // The source may hand out a view of a file mapping that ends with the job: a copy of its own outlives it.
    if (_kept)
        *_kept = QByteArray(bytes.constData(), bytes.size());
    // Every page of the document is read, as sending it to a print server would.
    unsigned sum = 0;
    for (qsizetype i = 0; i < bytes.size(); i += 4096)
        sum += uchar(bytes[i]);
    _touched.fetch_add(sum, std::memory_order_relaxed);
    co_return PrintOutcome{!bytes.isEmpty(), {}};
}

} // namespace zelmora::bench
