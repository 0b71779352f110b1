#pragma once

#include "platform/printer_backend.h"

#include <QMap>

#include <vector>

// A printer system whose printers, printer word and jobs the test sets, as the watches read them: prints nothing, and
// answers each look at once.
class ScriptedPrinter : public zelmora::PrinterBackend
{
public:
    QCoro::Task<zelmora::PrinterList> listPrinters(std::shared_ptr<zelmora::PrinterCall> call) override;
    QCoro::Task<zelmora::PrintOutcome> print(zelmora::PrinterRecord printer, QString documentName,
                                             zelmora::DocumentSource document, zelmora::PageFormat format,
                                             zelmora::PrintSettings settings,
                                             std::shared_ptr<zelmora::PrinterCall> call) override;
    QCoro::Task<zelmora::PrinterStatus> printerStatus(zelmora::PrinterRecord printer,
                                                      std::shared_ptr<zelmora::PrinterCall> call) override;
    QCoro::Task<zelmora::SpoolerJobs> jobStates(zelmora::PrinterRecord printer, QList<qint64> spoolerJobIds,
                                                std::shared_ptr<zelmora::PrinterCall> call) override;

    std::vector<zelmora::PrinterRecord> printers;
    zelmora::PrinterStatus says;
    // The jobs by id, as the spooler has them; any other id reads as `otherwise` (with its own id).
    QMap<qint64, zelmora::SpoolerJob> jobs;
    zelmora::SpoolerJob otherwise;
};
