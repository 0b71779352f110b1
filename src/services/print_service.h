#pragma once

#include "platform/print_plan.h"
#include "platform/printer_backend.h"
#include "services/job_failure.h"
#include "services/shop_printers.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // The copy whose print request failed, when one did.
    qint64 failedCopy = 0;
    // Stopped between copies when asked to (JobSending::stopBeforeCopy), or because a record of the job's progress
    // could not be kept (`unrecorded`): not a failure of the printer.
    bool stopped = false;
    bool unrecorded = false;
};

// Where a job goes: the printer `wanted` names, or the system's default when it names none.
struct PrinterRoute
{
    std::optional<PrinterRecord> printer;       // none when the job cannot go anywhere now
    JobFailure failure = JobFailure::NoPrinter; // why not, when it cannot
    QString name;                               // the printer meant, for the shop's notice
    std::optional<PrinterRecord> refused;       // the printer meant, when it is listed but saves files
};

// A printer that is wanted is never replaced by another, the default included: one that is not listed leaves the job
// waiting. Ids are compared as the system does (without regard to case on Windows). Printers that save files are
// refused, the default as much as a chosen one.
PrinterRoute routePrinter(const std::vector<PrinterRecord> &printers, const QString &wanted);

// What a job's file turned out to be, and what one copy of it prints.
struct SentDocument
{
    QString fileKind;      // "PDF", or the picture's format ("JPEG", "PNG", ...)
    int filePages = 0;     // a picture is one page
    int sheetsPerCopy = 0; // A4 pages a copy prints, after the layout
};

// What the print of a job is told, and tells, as it goes: which copies to send, and the moments a record of the job's
// progress must be kept. A hook that answers false could not keep its record: the job stops there, before the next
// print request, and the result says it was stopped unrecorded.
struct JobSending
{
    // Copy numbers (1 is the first) to send; empty sends every copy.
    QList<qint64> copies;
    // The printer (by id) the job's earlier copies went to: the rest go there too, whatever is chosen now. Empty for
    // the printer chosen for the job's kind.
    QString printerId;
    // Called once the printer is chosen and the document ready, just before the first print request: nothing has
    // reached the spooler yet, and nothing does until the task it returns has ended.
    std::function<QCoro::Task<bool>(const PrinterRecord &, const SentDocument &)> beforeSending;
    // Each copy just before its print request goes out, which waits for the task it returns: a record kept here tells
    // a later start which copies may be in the spooler although it never named their job.
    std::function<QCoro::Task<bool>(qint64 copy)> beforeCopy;
    // Each copy whose job the spooler named, as soon as it names it (before the document is whole), with whether the
    // spooler keeps the job listed after it prints. Called on the calling thread, while the print is under way; its
    // record is awaited by the next hook.
    std::function<void(qint64 copy, qint64 spoolerJobId, bool retained)> copyNamed;
    // Asked before each copy after the first: true stops the job there, between two copies, never inside one. The
    // copies left are the store's to send at the next start.
    std::function<bool()> stopBeforeCopy;
    // Each copy the spooler took whole, with the spooler's id of its job (0 when the system gives none). The next copy
    // goes out once the task it returns has ended.
    std::function<QCoro::Task<bool>(qint64 copy, qint64 spoolerJobId, bool retained)> copyTaken;
    // Once per job, when a copy has waited long for room on the spool folder's disk (see spoolRoomStep()): `copyBytes`
    // is what it needs, `freeBytes` what is free. The copy goes on waiting.
    std::function<void(qint64 copy, qint64 copyBytes, qint64 freeBytes)> spoolRoomShort;
};

// One job prints at most this many copies, each a print request of its own; a job asking for more is refused whole.
inline constexpr qint64 kMaxCopies = 100;

// The title a job's copy is printed under: the job's name for the first, "<name> - Copy <n>" for the others.
QString copyTitle(const QString &jobName, qint64 copy);

// Turns one downloaded job file, a PDF or a single image, into an A4 print document and sends it to the printer chosen
// for its kind (the default printer unless the shop chose one), one print request per copy.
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
    // Takes effect with the next job.
    void setShopPrinters(ShopPrinters choice) { _choice = std::move(choice); }
    const ShopPrinters &shopPrinters() const { return _choice; }
    // Where a job meant for `wanted` (a printer id, or empty for the default) would go now, as the printers are listed
    // at this moment. A listing that fails routes nowhere, with PrintFailed; a printer whose queue says it refuses
    // jobs routes nowhere, with NotAccepting (a queue that cannot be asked is taken to accept them).
    QCoro::Task<PrinterRoute> route(QString wanted);
    // A print request is under way and made progress within `within` (the mark the printer timeout counts from).
    bool printMoving(std::chrono::milliseconds within) const;
    // Called with the printer each time a job's first print request could be made, whatever the printer answered (the
    // moment to look at how that printer is), and again for each later copy the spooler took. `spoolerJobId` is the
    // spooler's job of the copy when the spooler took it and named it, else 0.
    void setJobSentListener(std::function<void(const PrinterRecord &, qint64 spoolerJobId)> listener);
    // How often a copy that waits for room on the spool folder's disk looks again, and after how long the shop is told.
    void setSpoolRoomTiming(std::chrono::milliseconds poll, std::chrono::milliseconds noticeAfter);

private:
    // The job's document, laid out and saved, and the printer it goes to.
    struct Prepared
    {
        PrinterRecord printer;
        SentDocument sent;
        DocumentSource source;
        qint64 pageCount = 1;
    };
    // Chooses the printer and builds the document; throws what fails. `chosenName` gets the printer meant as soon as
    // it is known, for the result of a failure.
    QCoro::Task<Prepared> _buildDocument(QByteArray bytes, bool isColor, QString jobName, QString layout,
                                         QString printerId, QString &chosenName);
    // One print request a copy, each awaited and recorded through `sending` before the next; throws what fails.
    // `call` holds the request under way, for the result of a failure.
    QCoro::Task<PrintResult> _sendCopies(Prepared prepared, qint64 copies, bool isColor, QString jobName,
                                         const JobSending &sending, std::shared_ptr<PrinterCall> &call,
                                         qint64 &copyInHand);
    // Waits until the spool folder's disk has room for a copy of `copyBytes` (see spoolRoomStep()). False when the
    // job was asked to stop meanwhile. `told`: the job's shop has heard of such a wait (set here when it does).
    QCoro::Task<bool> _roomForCopy(PrinterRecord printer, qint64 copy, qint64 copyBytes, QString title,
                                   const JobSending &sending, bool &told);

    std::unique_ptr<PrinterBackend> _backend;
    std::function<void(const PrinterRecord &, qint64)> _jobSent;
    ShopPrinters _choice;
    std::weak_ptr<const PrinterCall> _inHand;
    std::chrono::milliseconds _spoolRoomPoll{5000};
    std::chrono::milliseconds _spoolRoomNotice = kSpoolRoomNotice;
};

} // namespace zelmora
