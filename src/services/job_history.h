#pragma once

#include "models/copy_state.h"
#include "models/job_record.h"
#include "models/print_job.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace zelmora {

struct SentDocument;

// The shop's counter row of a job: what came, where it went, what became of it and what it earned. Each change is a
// function the job store runs on its worker inside the same transaction as the job's state and copies, so that the
// row never says what did not happen.
namespace jobhistory {

using Change = std::function<void(JobRecord &)>;

struct Rates
{
    double bw = 2.0;
    double color = 5.0;
};

// The row of a job as it came from the service, with the shop's rates in force then: what it is priced at, however
// the rates change before it prints.
JobRecord arrival(const QString &shopId, const PrintJob &job, const QDateTime &now, Rates rates);
// The document is ready and goes to `printer`.
Change sending(const QString &printer, const SentDocument &sent);
// What the copies' stages say of the job: "in the queue" while the spooler has them, printed (and priced at the
// rates it came at, or at `rates` for a row older than those) once every copy printed, not printed once one did not
// (`reason`, the spooler's words, or the row's own).
Change progress(const CopyStates &copies, qint64 count, Rates rates, const QString &reason = {});
// The agent could not print it: nothing of it is in the spooler.
Change failed(const QString &reason);

} // namespace jobhistory

} // namespace zelmora
