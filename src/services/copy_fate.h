#pragma once

#include "models/copy_state.h"
#include "platform/printer_backend.h"

#include <QList>
#include <QString>

#include <optional>

namespace zelmora {

// A copy's life, in one place: every change of a copy's stage, whether made while the job is first sent, when a
// restart picks up what an ended run left behind, or while the spool watch follows the copy to its end, goes through
// the functions below, and nowhere else. The rule they keep: a copy is sent again only when the spooler's word says
// it never printed and never will; a copy the spooler took whole is never sent again.
//
//   (none) --tried--> Tried --named--> Named --taken--> Taken --ended--> Printed | NotPrinted
//   Tried / Named --the call failed, leaving a job--> ToCancel --cancelled--> (none)
//   Tried / Named / ToCancel --the spooler's word on restart--> Taken | Printed | (none)
namespace copyfate {

// The print request of `copy` is about to go out.
void tried(CopyStates &copies, qint64 copy);
// The spooler named the copy's job (before it has the whole document).
void named(CopyStates &copies, qint64 copy, qint64 spoolerJobId, bool retained);
// The spooler took the copy whole.
void taken(CopyStates &copies, qint64 copy, qint64 spoolerJobId, bool retained);
// The copy's print call failed or was given up on. A job it left (`leftJobId` > 0) must be cancelled before the copy
// is sent again; without one the copy stays tried, since the spooler may have made a job without naming it.
void failed(CopyStates &copies, qint64 copy, qint64 leftJobId);
// The spooler's job `spoolerJobId` has ended. False when no copy of these has that job, or its end is known already.
bool ended(CopyStates &copies, qint64 spoolerJobId, bool printed);

// Copies the spooler took without naming their job cannot be followed: they count as printed now.
void endUnfollowable(CopyStates &copies);

// Copies (in order) that have no state: never sent, or known not to be in the spooler. Only these are sent.
QList<qint64> toSend(const CopyStates &copies, qint64 count);
// Every copy of `count` is taken or ended.
bool allTaken(const CopyStates &copies, qint64 count);
// Copies taken whose end the spool watch follows: with a spooler id, not ended.
QList<qint64> following(const CopyStates &copies);
// Spooler jobs of `following` that the spooler keeps listed after they print.
QList<qint64> retainedIds(const CopyStates &copies);
// The copies in the spooler's keeping (retained, not ended): their job's entry is kept until they are let go.
int held(const CopyStates &copies);
// Every copy ended printed (`count` of them): the job is on paper.
bool allPrinted(const CopyStates &copies, qint64 count);
// The history's words for the copy ("in the queue", "printed", "not printed"), empty for one not taken.
QString words(const CopyState &copy);

// ---- what an ended run left behind ----

// A copy whose sending did not finish (the agent ended, or its print call failed), as the spooler shows its job now.
enum class Step
{
    Taken,  // printed, or whole in the queue and bound to print: not sent again
    Cancel, // in the queue but not to be trusted (not whole, or from a call that failed): cancel it, then ask again
    Send,   // it never printed and will not: send it (again)
    Unsure, // gone from a queue that does not keep printed jobs before it was known whole: printed or deleted, the
            // spooler no longer says which
};

// `listed`: the spooler's job for the copy, if the spooler lists one (found by its id or its title). `retained`: the
// spooler keeps that job listed after it prints, so a job it no longer lists did not print. `fromFailedCall`: the
// print call that made it failed or was given up on.
Step recover(const std::optional<SpoolerJob> &listed, bool retained, bool fromFailedCall);
// Applies the spooler's word (`step`, for its job `spooled`) to the copy. Cancel leaves the copy to be cancelled.
void recovered(CopyStates &copies, qint64 copy, Step step, const SpoolerJob &spooled);
// The job the agent asked to cancel is cancelled (or was never there): the copy is sent again.
void cancelled(CopyStates &copies, qint64 copy);

// ---- following a copy to its end ----

struct Watch
{
    bool ended = false; // nothing more to follow: printed, or not printed
    bool printed = false;
    bool waiting = false; // queued or held: it may still print
    bool trouble = false; // the spooler says something is wrong with it (its words in `reason`)
    QString reason;       // why not printed, or what is wrong
};

// A copy the spooler took whole, as the spooler has it now. `retained`: the spooler keeps it listed after it prints.
// `sawTrouble`: an earlier look saw it in error. A copy that left a queue that does not keep printed jobs counts as
// printed, unless it was seen in error first. `printerUnreachable`: the print server says it cannot reach the printer;
// a copy it holds as printing then waits, as does one whose own status says so.
Watch watch(const SpoolerJob &job, bool retained, bool sawTrouble, bool printerUnreachable = false);

} // namespace copyfate

} // namespace zelmora
