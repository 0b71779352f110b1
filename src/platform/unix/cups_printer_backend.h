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
// matches). dynamicLayout and outputType have no CUPS counterpart and are carried as values only. A job that CUPS
// accepts counts as accepted even when the queue is stopped: CUPS holds it until the queue is resumed. Every failure
// is reported as an error text (unknown printer, unreachable server, refused job), never as a bare false.
//
// A server that accepts a connection and then falls silent would keep a worker waiting on it for ever, and with it one
// of the few threads every worker of the process shares: any wait on the server, to send or to receive, that sees no
// progress for `inactivity` fails the call with an error that says so. The default is a little under the bound on
// every printer call, so that a silent server fails the call here, with its own reason and no worker left behind,
// before that bound gives up on it. Each step the server answers and each piece of the document sent marks progress.
//
// printerStatus() reads the queue's printer-state, printer-state-reasons and printer-state-message in one request on a
// worker.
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

private:
    std::chrono::milliseconds _inactivity;
};

} // namespace zelmora
