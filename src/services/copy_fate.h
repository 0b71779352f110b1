#pragma once

#include "platform/printer_backend.h"

#include <QString>

#include <optional>

namespace zelmora {

// What became of one copy the agent spooled, in the spooler's own word, and what to do about it. Pure, so that every
// combination of what an ended run left behind and what the spooler did since is tested as a table.

// A copy whose sending did not finish (the agent ended, or its print call failed), as the spooler shows its job now.
enum class CopyStep
{
    Taken,  // printed, or whole in the queue and bound to print: not sent again
    Cancel, // in the queue but not to be trusted (not whole, or from a call that failed): cancel it, then ask again
    Send,   // it never printed and will not: send it (again)
    Unsure, // gone from a queue that does not keep printed jobs: printed or deleted, the spooler no longer says which
};

// `listed`: the spooler's job for the copy, if the spooler lists one (found by its id or its title). `retained`: the
// spooler keeps that job listed after it prints, so a job it no longer lists did not print. `fromFailedCall`: the
// print call that made it failed or was given up on.
CopyStep recoverCopy(const std::optional<SpoolerJob> &listed, bool retained, bool fromFailedCall);

// A copy the spooler took whole, followed until its end.
struct CopyWatch
{
    bool ended = false; // nothing more to follow: printed, or not printed
    bool printed = false;
    bool notPrinted =
        false;            // the shop is told: deleted, cancelled, aborted, or gone from a queue that keeps printed jobs
    bool waiting = false; // queued or held: it may still print
    QString reason;       // why not printed
};

CopyWatch watchCopy(const SpoolerJob &job, bool retained);

} // namespace zelmora
