#include "services/copy_fate.h"

namespace zelmora::copyfate {

namespace {

bool isEnded(CopyStage stage)
{
    return stage == CopyStage::Printed || stage == CopyStage::NotPrinted;
}

bool isTaken(CopyStage stage)
{
    return stage == CopyStage::Taken || isEnded(stage);
}

} // namespace

void tried(CopyStates &copies, qint64 copy)
{
    const auto known = copies.constFind(copy);
    // A copy the spooler took is never sent again; one with a job to cancel is sent only once that is done.
    if (known != copies.cend() && known->stage != CopyStage::Tried)
        return;
    copies.insert(copy, CopyState{copy, CopyStage::Tried, 0, false});
}

void named(CopyStates &copies, qint64 copy, qint64 spoolerJobId, bool retained)
{
    CopyState &state = copies[copy];
    state.copy = copy;
    if (state.stage != CopyStage::Tried && state.stage != CopyStage::Named)
        return;
    state.stage = CopyStage::Named;
    state.spoolerJobId = spoolerJobId;
    state.retained = retained;
}

void taken(CopyStates &copies, qint64 copy, qint64 spoolerJobId, bool retained)
{
    CopyState &state = copies[copy];
    state.copy = copy;
    if (isTaken(state.stage))
        return;
    // The id the spooler named stays when the call's outcome carries none.
    if (spoolerJobId > 0 || state.stage != CopyStage::Named)
        state.spoolerJobId = spoolerJobId;
    state.stage = CopyStage::Taken;
    state.retained = retained && state.spoolerJobId > 0;
}

void failed(CopyStates &copies, qint64 copy, qint64 leftJobId)
{
    const auto found = copies.find(copy);
    if (found == copies.end() || isTaken(found->stage))
        return;
    const qint64 left = leftJobId > 0 ? leftJobId : found->spoolerJobId;
    if (left > 0) {
        found->stage = CopyStage::ToCancel;
        found->spoolerJobId = left;
    } else {
        found->stage = CopyStage::Tried;
    }
}

bool ended(CopyStates &copies, qint64 spoolerJobId, bool printed)
{
    if (spoolerJobId <= 0)
        return false;
    for (CopyState &state : copies) {
        if (state.spoolerJobId != spoolerJobId)
            continue;
        if (state.stage != CopyStage::Taken)
            return false;
        state.stage = printed ? CopyStage::Printed : CopyStage::NotPrinted;
        return true;
    }
    return false;
}

void endUnfollowable(CopyStates &copies)
{
    for (CopyState &state : copies)
        if (state.stage == CopyStage::Taken && state.spoolerJobId <= 0)
            state.stage = CopyStage::Printed;
}

QList<qint64> toSend(const CopyStates &copies, qint64 count)
{
    QList<qint64> send;
    for (qint64 copy = 1; copy <= count; ++copy)
        if (!copies.contains(copy))
            send << copy;
    return send;
}

bool allTaken(const CopyStates &copies, qint64 count)
{
    for (qint64 copy = 1; copy <= count; ++copy)
        if (const auto found = copies.constFind(copy); found == copies.cend() || !isTaken(found->stage))
            return false;
    return true;
}

QList<qint64> following(const CopyStates &copies)
{
    QList<qint64> ids;
    for (const CopyState &state : copies)
        if (state.stage == CopyStage::Taken && state.spoolerJobId > 0)
            ids << state.spoolerJobId;
    return ids;
}

QList<qint64> retainedIds(const CopyStates &copies)
{
    QList<qint64> ids;
    for (const CopyState &state : copies)
        if (state.retained && state.spoolerJobId > 0)
            ids << state.spoolerJobId;
    return ids;
}

int held(const CopyStates &copies)
{
    int count = 0;
    for (const CopyState &state : copies)
        count += state.retained && state.spoolerJobId > 0 && !isEnded(state.stage) ? 1 : 0;
    return count;
}

bool allPrinted(const CopyStates &copies, qint64 count)
{
    for (qint64 copy = 1; copy <= count; ++copy)
        if (const auto found = copies.constFind(copy); found == copies.cend() || found->stage != CopyStage::Printed)
            return false;
    return true;
}

QString words(const CopyState &copy)
{
    switch (copy.stage) {
    case CopyStage::Taken:
        return QStringLiteral("in the queue");
    case CopyStage::Printed:
        return QStringLiteral("printed");
    case CopyStage::NotPrinted:
        return QStringLiteral("not printed");
    case CopyStage::Tried:
    case CopyStage::Named:
    case CopyStage::ToCancel:
        break;
    }
    return {};
}

Step recover(const std::optional<SpoolerJob> &listed, bool retained, bool fromFailedCall)
{
    using State = SpoolerJob::State;
    if (!listed || listed->state == State::Gone)
        return retained ? Step::Send : Step::Unsure;
    switch (listed->state) {
    case State::Printed:
        // Whatever the call that made it said: it is on paper.
        return Step::Taken;
    case State::Printing:
        // Whole and at the printer: it comes out. A job still arriving from a sender that has ended never completes.
        return listed->whole ? Step::Taken : Step::Cancel;
    case State::Waiting:
        return listed->whole && !fromFailedCall ? Step::Taken : Step::Cancel;
    case State::Cancelled:
    case State::Aborted:
    case State::Gone:
        break;
    }
    return Step::Send;
}

void recovered(CopyStates &copies, qint64 copy, Step step, const SpoolerJob &spooled)
{
    switch (step) {
    case Step::Taken: {
        const bool retained = copies.value(copy).retained;
        // Even one already on paper is followed: the spool watch records its end and lets a retained job go.
        copies.insert(copy, CopyState{copy, CopyStage::Taken, spooled.id, retained && spooled.id > 0});
        break;
    }
    case Step::Unsure:
        // Not sent again: a copy that may have printed costs less unsent than printed twice. The shop is told.
        copies.insert(copy, CopyState{copy, CopyStage::NotPrinted, spooled.id, false});
        break;
    case Step::Cancel:
        copies.insert(copy, CopyState{copy, CopyStage::ToCancel, spooled.id, copies.value(copy).retained});
        break;
    case Step::Send:
        copies.remove(copy);
        break;
    }
}

void cancelled(CopyStates &copies, qint64 copy)
{
    if (const auto found = copies.constFind(copy); found != copies.cend() && !isTaken(found->stage))
        copies.remove(copy);
}

Watch watch(const SpoolerJob &job, bool retained, bool sawTrouble, bool printerUnreachable)
{
    using State = SpoolerJob::State;
    Watch watch;
    switch (job.state) {
    case State::Printed:
        watch.ended = watch.printed = true;
        break;
    case State::Cancelled:
    case State::Aborted:
        watch.ended = true;
        watch.reason = !job.reason.isEmpty()           ? job.reason
                       : job.state == State::Cancelled ? QStringLiteral("it was cancelled in the printer's queue")
                                                       : QStringLiteral("the printer system gave up on it");
        break;
    case State::Gone:
        watch.ended = true;
        // A queue that keeps printed jobs would still list this one had it printed. One that does not lets a printed
        // job go at once: taken whole and never seen in trouble, it printed.
        if (retained || sawTrouble)
            watch.reason = QStringLiteral("it was deleted from the printer's queue");
        else
            watch.printed = true;
        break;
    case State::Waiting:
    case State::Printing:
        // A server that cannot reach the printer keeps the copy printing while it retries: nothing comes out.
        watch.waiting = job.state == State::Waiting || printerUnreachable || job.printerSays.unreachable;
        watch.trouble = !job.reason.isEmpty();
        watch.reason = job.reason;
        break;
    }
    return watch;
}

} // namespace zelmora::copyfate
