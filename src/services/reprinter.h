#pragma once

#include "models/job_record.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace zelmora {

class JobStore;
class PrintService;

// Prints a job of the shop's history again as it was printed (mode, layout, the printer it went to), from its file
// downloaded again, under "Job_42 - Reprint N": recorded under the job, never reported, counted nowhere.
class Reprinter
{
public:
    using Download = std::function<QCoro::Task<std::optional<QByteArray>>(QString url, int *status)>;

    Reprinter(PrintService &printService, std::function<JobStore &()> store, Download download,
              std::function<bool()> stopBeforeCopy);

    // The empty text once the spooler took every copy, else what the shop is told. `copies` is within bounds.
    QCoro::Task<QString> reprint(JobRecord job, qint64 copies);

private:
    PrintService &_printService;
    std::function<JobStore &()> _store;
    Download _download;
    std::function<bool()> _stopBeforeCopy;
};

} // namespace zelmora
