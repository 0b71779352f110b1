#pragma once

#include "platform/printer_backend.h"
#include "services/job_failure.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace zelmora {

struct PrinterRecord;

struct PrintResult
{
    bool printed = false;
    JobFailure failure = JobFailure::PrintFailed; // why not, when not printed
    QString printer;                              // the printer it went to, or would have gone to
};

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
    // The same, telling why a job was not printed.
    QCoro::Task<PrintResult> printJob(QByteArray bytes, qint64 copies, bool isColor, QString jobName, QString layout);

    PrinterBackend &backend() const { return *_backend; }
    // Called with the printer each time a job's first print request could be made, whatever the printer answered:
    // the moment to look at how that printer is.
    void setJobSentListener(std::function<void(const PrinterRecord &)> listener);

private:
    std::unique_ptr<PrinterBackend> _backend;
    std::function<void(const PrinterRecord &)> _jobSent;
};

} // namespace zelmora
