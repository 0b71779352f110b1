#pragma once

#include "platform/printer_backend.h"
#include "services/job_failure.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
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
    // The print request that failed, when one did: it may still be at work (given up on after the printer timeout),
    // and may have left a job in the spooler (its spooler job id).
    std::shared_ptr<const PrinterCall> failedCall;
    // Stopped between copies when asked to (JobSending::stopBeforeCopy): not a failure.
    bool stopped = false;
};

// What the print of a job is told, and tells, as it goes: which copies to send, and the moments a record of the job's
// progress must be kept.
struct JobSending
{
    // Copy numbers (1 is the first) to send; empty sends every copy.
    QList<qint64> copies;
    // Called once the printer is chosen and the document ready, just before the first print request: nothing has
    // reached the spooler yet.
    std::function<void(const PrinterRecord &)> beforeSending;
    // Each copy whose job the spooler named, as soon as it names it (before the document is whole), with whether the
    // spooler keeps the job listed after it prints. Called on the calling thread, while the print is under way.
    std::function<void(qint64 copy, qint64 spoolerJobId, bool retained)> copyNamed;
    // Asked before each copy after the first: true stops the job there, between two copies, never inside one. The
    // copies left are the journal's to send at the next start.
    std::function<bool()> stopBeforeCopy;
    // Each copy the spooler took whole, with the spooler's id of its job (0 when the system gives none).
    std::function<void(qint64 copy, qint64 spoolerJobId, bool retained)> copyTaken;
};

// The title a job's copy is printed under: the job's name for the first, "<name> - Copy <n>" for the others.
QString copyTitle(const QString &jobName, qint64 copy);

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
    QCoro::Task<PrintResult> printJob(QByteArray bytes, qint64 copies, bool isColor, QString jobName, QString layout,
                                      JobSending sending = {});

    PrinterBackend &backend() const { return *_backend; }
    // A print request is under way and made progress within `within` (the mark the printer timeout counts from).
    bool printMoving(std::chrono::milliseconds within) const;
    // Called with the printer each time a job's first print request could be made, whatever the printer answered:
    // the moment to look at how that printer is.
    void setJobSentListener(std::function<void(const PrinterRecord &)> listener);

private:
    std::unique_ptr<PrinterBackend> _backend;
    std::function<void(const PrinterRecord &)> _jobSent;
    std::weak_ptr<const PrinterCall> _inHand;
};

} // namespace zelmora
