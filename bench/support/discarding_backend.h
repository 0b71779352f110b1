#pragma once

#include "platform/printer_backend.h"

#include <atomic>

namespace zelmora::bench {

// Accepts every request and drops the document after reading its bytes, as a printer that takes no time would.
class DiscardingBackend : public PrinterBackend
{
public:
    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall>) override;
    QCoro::Task<PrintOutcome> print(PrinterRecord, QString, DocumentSource document, PageFormat format, PrintSettings,
                                    std::shared_ptr<PrinterCall>) override;

    // The size of the last document sent, in bytes.
    qint64 lastDocumentSize() const { return _lastDocumentSize; }
    // Keeps a copy of each document sent in `into` (the last one stays), for a look at what the pipeline made.
    void keepDocuments(QByteArray *into) { _kept = into; }

private:
    QByteArray *_kept = nullptr;
    std::atomic<qint64> _lastDocumentSize = 0;
    std::atomic<unsigned> _touched = 0;
};

} // namespace zelmora::bench
