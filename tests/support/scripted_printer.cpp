/*
 * Every method reads the public fields when it is called and finishes without waiting, so what a
 * test sets counts from the next look on.
 */
#include "support/scripted_printer.h"

using namespace zelmora;

QCoro::Task<PrinterList> ScriptedPrinter::listPrinters(std::shared_ptr<PrinterCall>)
{
    co_return PrinterList{printers, {}};
}

QCoro::Task<PrintOutcome> ScriptedPrinter::print(PrinterRecord, QString, DocumentSource, PageFormat, PrintSettings,
                                                 std::shared_ptr<PrinterCall>)
{
    co_return PrintOutcome{};
}

QCoro::Task<PrinterStatus> ScriptedPrinter::printerStatus(PrinterRecord, std::shared_ptr<PrinterCall>)
{
    co_return says;
}

QCoro::Task<SpoolerJobs> ScriptedPrinter::jobStates(PrinterRecord, QList<qint64> spoolerJobIds,
                                                    std::shared_ptr<PrinterCall>)
{
    SpoolerJobs states{true, {}, {}};
    for (const qint64 id : spoolerJobIds) {
        // Asked for 7 and 9 with only 7 set, it returns two jobs, the second a copy of `otherwise`
        // renumbered 9.
        SpoolerJob job = jobs.value(id, otherwise);
        job.id = id;
        states.jobs.push_back(job);
    }
    co_return states;
}
