#pragma once

#include "platform/printer_backend.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

namespace zelmora {

// Turns one downloaded job file, a PDF or a single image, into an A4 print document and sends it to the default
// printer, one print request per copy.
class PrintService
{
public:
    // The platform's printer backend: CUPS on Linux and macOS, Qt PrintSupport on Windows. A call of the backend that
    // makes no progress for `printerTimeout` fails the job like any printing error.
    PrintService();
    explicit PrintService(std::unique_ptr<PrinterBackend> backend,
                          std::chrono::milliseconds printerTimeout = kPrinterTimeout);
    ~PrintService();

    // True when the first print request (named `jobName`) was reported successful; false on any failure, which is
    // logged. Never throws.
    QCoro::Task<bool> printPdf(QByteArray bytes, qint64 copies, bool isColor, QString jobName, QString layout);

private:
    std::unique_ptr<PrinterBackend> _backend;
};

} // namespace zelmora
