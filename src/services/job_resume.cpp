#include "services/job_resume.h"

#include "logging.h"
#include "services/copy_fate.h"
#include "services/print_service.h"

#include <QSet>

namespace zelmora {

namespace {

using Outcome = JobResume::Outcome;

Outcome waiting(JobStore::Entry entry, QString why)
{
    Outcome outcome;
    outcome.next = Outcome::Next::Wait;
    outcome.entry = std::move(entry);
    outcome.why = std::move(why);
    return outcome;
}

Outcome onward(JobStore::Entry entry, QStringList unsure = {})
{
    Outcome outcome;
    outcome.next = copyfate::allTaken(entry.copyStates, entry.copies) ? Outcome::Next::Finish : Outcome::Next::Send;
    outcome.entry = std::move(entry);
    outcome.unsure = std::move(unsure);
    return outcome;
}

QString jobName(qint64 jobId)
{
    return QStringLiteral("Job_") + QString::number(jobId);
}

// The copy of `entry` whose title this is, 0 for none.
qint64 copyTitled(const JobStore::Entry &entry, const QString &title)
{
    const QString name = jobName(entry.jobId);
    for (qint64 copy = 1; copy <= entry.copies; ++copy)
        if (copyTitle(name, copy) == title)
            return copy;
    return 0;
}

PrinterRecord printerOf(const JobStore::Entry &entry)
{
    PrinterRecord printer;
    printer.id = entry.printerId;
    printer.displayName = entry.printerName.isEmpty() ? entry.printerId : entry.printerName;
    return printer;
}

} // namespace

QCoro::Task<Outcome> JobResume::resume(JobStore::Entry entry)
{
    const QString id = QString::number(entry.jobId);
    const QString name = jobName(entry.jobId);
    const PrinterRecord printer = printerOf(entry);
    CopyStates &copies = entry.copyStates;
    const auto copyWithJob = [&copies](qint64 spoolerJobId) -> qint64 {
        for (const CopyState &state : copies)
            if (state.spoolerJobId == spoolerJobId &&
                (state.stage == CopyStage::Named || state.stage == CopyStage::ToCancel))
                return state.copy;
        return 0;
    };

    // First the spooler's word on the jobs the copies are known to have made: a failed call's job may have printed all
    // the same, and is then not sent again (nor cancelled).
    QList<qint64> known;
    for (const CopyState &state : copies)
        if ((state.stage == CopyStage::Named || state.stage == CopyStage::ToCancel) && state.spoolerJobId > 0)
            known << state.spoolerJobId;
    QSet<qint64> cancelled;
    QStringList unsure;
    for (int round = 0; !known.isEmpty() && round < 2; ++round) {
        const SpoolerJobs states = co_await _backend.jobStates(printer, known, std::make_shared<PrinterCall>());
        if (!states.known)
            co_return waiting(
                std::move(entry),
                QStringLiteral("the queue of %1 could not be read: %2").arg(printer.displayName, states.error));
        QList<qint64> toCancel;
        for (const SpoolerJob &spooled : states.jobs) {
            const qint64 copy = copyWithJob(spooled.id);
            if (copy == 0)
                continue;
            const CopyState state = copies.value(copy);
            const bool listed = spooled.state != SpoolerJob::State::Gone;
            // A job just cancelled may still show as printing while the printer stops; one that had printed before
            // the cancel came is printed all the same.
            const copyfate::Step step =
                cancelled.contains(spooled.id)
                    ? (spooled.state == SpoolerJob::State::Printed ? copyfate::Step::Taken : copyfate::Step::Send)
                    : copyfate::recover(listed ? std::optional<SpoolerJob>(spooled) : std::nullopt, state.retained,
                                        state.stage == CopyStage::ToCancel);
            copyfate::recovered(copies, copy, step, spooled);
            if (step == copyfate::Step::Cancel) {
                toCancel << spooled.id;
            } else if (step == copyfate::Step::Taken) {
                qCInfo(lcJobs).noquote() << QStringLiteral(
                                                "Job %1: %2 is in the queue of %3 or printed, not sent again")
                                                .arg(id, copyTitle(name, copy), printer.displayName);
            } else if (step == copyfate::Step::Unsure) {
                unsure << copyTitle(name, copy);
            }
        }
        known.clear();
        // What a failed or given-up request left in the spooler must not print behind the agent's back; once
        // cancelled, the spooler is asked again, since it may have printed meanwhile.
        for (const qint64 left : toCancel) {
            const SpoolerAnswer answer = co_await _backend.cancelJob(printer, left, std::make_shared<PrinterCall>());
            if (!answer.done)
                co_return waiting(std::move(entry), QStringLiteral("print job %1 on %2 could not be cancelled: %3")
                                                        .arg(left)
                                                        .arg(printer.displayName, answer.error));
            cancelled.insert(left);
            known << left;
        }
    }
    if (!known.isEmpty())
        co_return waiting(
            std::move(entry),
            QStringLiteral("the queue of %1 still lists jobs it was asked to cancel").arg(printer.displayName));

    // Then the copies whose print request went out but whose job the spooler never named to the agent, by their
    // titles. A copy never tried is not in the spooler: it needs no listing of the queue, which not every spooler can
    // give.
    QStringList titles;
    for (const CopyState &state : copies)
        if (state.stage == CopyStage::Tried)
            titles << copyTitle(name, state.copy);
    if (!titles.isEmpty()) {
        // A little before the start, for clocks that round to the second.
        const SpoolerJobs found =
            co_await _backend.findJobs(printer, titles, entry.started.addSecs(-5), std::make_shared<PrinterCall>());
        if (!found.known)
            co_return waiting(
                std::move(entry),
                QStringLiteral("the queue of %1 could not be read: %2").arg(printer.displayName, found.error));
        for (const SpoolerJob &spooled : found.jobs) {
            const qint64 copy = copyTitled(entry, spooled.title);
            if (copy == 0 || copies.value(copy).stage != CopyStage::Tried || cancelled.contains(spooled.id))
                continue;
            const copyfate::Step step = copyfate::recover(spooled, true, false);
            if (step == copyfate::Step::Taken) {
                qCInfo(lcJobs).noquote() << QStringLiteral("Job %1: %2 is already in the queue of %3, not sent again")
                                                .arg(id, spooled.title, printer.displayName);
                copyfate::recovered(copies, copy, step, spooled);
            } else if (step == copyfate::Step::Cancel) {
                // Its sender ended before the whole document was there: it would sit in the queue for ever.
                copyfate::recovered(copies, copy, step, spooled);
                const SpoolerAnswer answer =
                    co_await _backend.cancelJob(printer, spooled.id, std::make_shared<PrinterCall>());
                if (!answer.done)
                    co_return waiting(std::move(entry), QStringLiteral("print job %1 on %2 could not be cancelled: %3")
                                                            .arg(spooled.id)
                                                            .arg(printer.displayName, answer.error));
                cancelled.insert(spooled.id);
                copyfate::cancelled(copies, copy);
            }
        }
        // Tried copies the queue does not list never reached it: they are sent again.
        for (qint64 copy = 1; copy <= entry.copies; ++copy)
            if (copies.contains(copy) && copies.value(copy).stage == CopyStage::Tried)
                copyfate::cancelled(copies, copy);
    }
    co_return onward(std::move(entry), unsure);
}

QCoro::Task<Outcome> JobResume::lookUpLost(JobStore::Entry entry, std::vector<PrinterRecord> queues, QDateTime since)
{
    const QString name = jobName(entry.jobId);
    QStringList titles;
    for (qint64 copy = 1; copy <= entry.copies; ++copy)
        titles << copyTitle(name, copy);
    for (const PrinterRecord &queue : queues) {
        const SpoolerJobs found = co_await _backend.findJobs(queue, titles, since, std::make_shared<PrinterCall>());
        if (!found.known)
            co_return waiting(std::move(entry),
                              QStringLiteral("the record of jobs was set aside lately and the queue of %1, which may "
                                             "hold this job, could not be read: %2")
                                  .arg(queue.displayName, found.error));
        bool here = false;
        for (const SpoolerJob &spooled : found.jobs) {
            const qint64 copy = copyTitled(entry, spooled.title);
            if (copy == 0 || entry.copyStates.contains(copy))
                continue;
            // The queue lists it: a queue that shows an ended job keeps its jobs, so one that goes later did not print.
            const copyfate::Step step = copyfate::recover(spooled, true, false);
            if (step == copyfate::Step::Taken) {
                copyfate::recovered(entry.copyStates, copy, step, spooled);
                entry.copyStates[copy].retained = true;
                here = true;
                qCInfo(lcJobs).noquote()
                    << QStringLiteral("Job %1: %2 is in the queue of %3 or printed before the record was lost, not "
                                      "sent again")
                           .arg(entry.jobId)
                           .arg(spooled.title, queue.displayName);
            } else if (step == copyfate::Step::Cancel) {
                const SpoolerAnswer answer =
                    co_await _backend.cancelJob(queue, spooled.id, std::make_shared<PrinterCall>());
                if (!answer.done)
                    co_return waiting(std::move(entry), QStringLiteral("print job %1 on %2 could not be cancelled: %3")
                                                            .arg(spooled.id)
                                                            .arg(queue.displayName, answer.error));
            }
        }
        // The rest of its copies go where the first ones went.
        if (here && entry.printerId.isEmpty()) {
            entry.printerId = queue.id;
            entry.printerName = queue.displayName;
        }
    }
    if (!entry.copyStates.isEmpty() && !entry.started.isValid())
        entry.started = since;
    co_return onward(std::move(entry));
}

} // namespace zelmora
