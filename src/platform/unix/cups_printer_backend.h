#pragma once

#include "platform/printer_backend.h"

namespace zelmora {

// Talks IPP to the CUPS server the process is configured for (CUPS_SERVER, client.conf, or the local scheduler).
// Every blocking libcups call runs on a worker with its own connection, so the UI thread never waits on the server.
//
// Records: id is the destination name, "name/instance" for an instance; displayName is the queue's description
// ("printer-info") when it has one, else the id; comment is that description too, since CUPS has no separate
// comment; model, location from "printer-make-and-model", "printer-location"; available is false when the queue is
// stopped or refuses jobs.
//
// print() streams the document from memory as application/pdf, the document name being the job title. Of the
// settings only usePrinterSettings and forceCustomPaper change the request: unless the printer's own settings are
// asked for, the job carries the format's paper as "media" (a custom size when forced or when no standard size
// matches) and the job's colour as "print-color-mode" ("monochrome" or "color"), which CUPS maps to a PPD driver's
// colour model where it recognises the model's choices (Gutenprint's "Gray"; not hplip's "KGray" in CUPS 2.4).
// dynamicLayout and outputType have no CUPS counterpart and are carried as values only. A job that CUPS
// accepts counts as accepted even when the queue is stopped: CUPS holds it until the queue is resumed. Every failure
// is reported as an error text (unknown printer, unreachable server, refused job), never as a bare false.
//
// A server that accepts a connection and then falls silent would keep a worker waiting on it for ever, and with it one
// of the few threads every worker of the process shares: any wait on the server, to send or to receive, that sees no
// progress for `inactivity` fails the call with an error that says so. The default is a little under the bound on
// every printer call, so that a silent server fails the call here, with its own reason and no worker left behind,
// before that bound gives up on it. Each step the server answers and each piece of the document sent marks progress.
//
// printerStatus() reads the queue's printer-state, printer-state-reasons, printer-state-message and
// printer-is-accepting-jobs in one request on a worker (see cupsPrinterStatus() for what they mean).
//
// print() names the job as soon as Create-Job answers. A print abandoned before that makes no job; one that fails
// after that, or is abandoned by then or while its document goes out, cancels its job over a connection of its own
// bounded to 3 s (or `inactivity`, when shorter): the print's own connection may be cut off mid-document or out of
// time. Such a cancel fails when the server does not answer; the outcome carries the job's id all the same.
//
// The job calls ask as this process's user (cupsUser()), whom CUPS takes as the owner of the jobs it made. A job comes
// back as the server holds it: job-state pending, held or stopped is Waiting; a job made by Create-Job whose document
// never came in full ("job-incoming", no documents) is not whole, and never prints. The reason of a cancelled or
// aborted job is the server's job-state-message when it gives one, else its job-state-reasons in words, else the
// state in words: CUPS gives no message, and keeps only "processing-to-stop-point" on a job cancelled before it
// printed. cancelJob() asks Get-Job-Attributes when the server refuses to cancel or does not know the job, to tell one
// that has already ended or is gone from one it will not cancel. findJobs() reads the queue's jobs of this user in one
// Get-Jobs, the creation times (whole seconds) taken with two seconds to spare.
class CupsPrinterBackend : public PrinterBackend
{
public:
    static constexpr std::chrono::milliseconds kInactivity = kPrinterTimeout - std::chrono::seconds(5);

    explicit CupsPrinterBackend(std::chrono::milliseconds inactivity = kInactivity);

    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings,
                                    std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerAnswer> cancelJob(PrinterRecord printer, qint64 spoolerJobId,
                                         std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerAnswer> releaseJob(PrinterRecord printer, qint64 spoolerJobId,
                                          std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerJobs> findJobs(PrinterRecord printer, QStringList titles, QDateTime since,
                                      std::shared_ptr<PrinterCall> call) override;
    QCoro::Task<SpoolerJobs> jobStates(PrinterRecord printer, QList<qint64> spoolerJobIds,
                                       std::shared_ptr<PrinterCall> call) override;

private:
    std::chrono::milliseconds _inactivity;
};

} // namespace zelmora
