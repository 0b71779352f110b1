#pragma once

#include <QMap>
#include <QString>

namespace zelmora {

// Where one copy of a job is in its life. A copy that has no state was never sent (or was cancelled and must be sent
// again). The stages change only through the functions of services/copy_fate.h.
enum class CopyStage
{
    Tried,      // its print request went out (or was about to): it may be in the spooler without a known id
    Named,      // the spooler named its job (the id), whole or not
    Taken,      // the spooler took it whole: not sent again
    Printed,    // ended, printed
    NotPrinted, // ended, not printed (cancelled, aborted, deleted)
    ToCancel,   // a print request that failed or was given up on left this job: cancel it before sending again
};

struct CopyState
{
    qint64 copy = 1; // 1 is the first
    CopyStage stage = CopyStage::Tried;
    qint64 spoolerJobId = 0; // 0 while the spooler has named none
    bool retained = false;   // the spooler keeps the job listed after it prints, until it is let go

    bool operator==(const CopyState &) const = default;
};

// By copy number.
using CopyStates = QMap<qint64, CopyState>;

// The stage as the job store writes it: "tried", "named", "taken", "printed", "not printed", "to cancel".
QString copyStageName(CopyStage stage);
// The stage a stored name stands for; false when the name is none of them.
bool copyStageFromName(const QString &name, CopyStage &stage);

} // namespace zelmora
