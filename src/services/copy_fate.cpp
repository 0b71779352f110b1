#include "services/copy_fate.h"

namespace zelmora {

CopyStep recoverCopy(const std::optional<SpoolerJob> &listed, bool retained, bool fromFailedCall)
{
    using State = SpoolerJob::State;
    if (!listed || listed->state == State::Gone)
        return retained ? CopyStep::Send : CopyStep::Unsure;
    switch (listed->state) {
    case State::Printed:
        // Whatever the call that made it said: it is on paper.
        return CopyStep::Taken;
    case State::Printing:
        // Whole and at the printer: it comes out. A job still arriving from a sender that has ended never completes.
        return listed->whole ? CopyStep::Taken : CopyStep::Cancel;
    case State::Waiting:
        return listed->whole && !fromFailedCall ? CopyStep::Taken : CopyStep::Cancel;
    case State::Cancelled:
    case State::Aborted:
    case State::Gone:
        break;
    }
    return CopyStep::Send;
}

CopyWatch watchCopy(const SpoolerJob &job, bool retained)
{
    using State = SpoolerJob::State;
    CopyWatch watch;
    switch (job.state) {
    case State::Printed:
        watch.ended = watch.printed = true;
        break;
    case State::Cancelled:
    case State::Aborted:
        watch.ended = watch.notPrinted = true;
        watch.reason = !job.reason.isEmpty()           ? job.reason
                       : job.state == State::Cancelled ? QStringLiteral("it was cancelled in the printer's queue")
                                                       : QStringLiteral("the printer system gave up on it");
        break;
    case State::Gone:
        watch.ended = true;
        // A queue that keeps printed jobs would still list this one had it printed.
        if (retained) {
            watch.notPrinted = true;
            watch.reason = QStringLiteral("it was deleted from the printer's queue");
        }
        break;
    case State::Waiting:
        watch.waiting = true;
        break;
    case State::Printing:
        break;
    }
    return watch;
}

} // namespace zelmora
