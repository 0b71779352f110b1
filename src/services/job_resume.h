#pragma once

#include "platform/printer_backend.h"
#include "services/job_store.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

namespace zelmora {

// Picks a job up where an earlier attempt left it, from the spooler's own word: what a failed or given-up request
// left in the queue is cancelled, copies sent but not known to be taken are looked up by their job or their title,
// and only the rest are sent. Also asks the spooler about a job the store does not know, when the store was set aside
// lately: a copy printed under a record that was lost is not printed again.
class JobResume
{
public:
    struct Outcome
    {
        enum class Next
        {
            Wait,   // the spooler could not say enough: the job waits for the next poll (`why`)
            Finish, // every copy is in the spooler or printed: report the job
            Send,   // send the copies that have no state
        };
        Next next = Next::Wait;
        JobStore::Entry entry; // with the copies' stages the spooler's word gave
        QString why;
        QStringList unsure; // titles of copies gone from the queue that may not have printed: the shop is told
    };

    explicit JobResume(PrinterBackend &backend) : _backend(backend) {}

    // An entry still sending: its copies as the spooler has them now.
    QCoro::Task<Outcome> resume(JobStore::Entry entry);
    // A job the store does not know, whose copies may be in `queues` (the queues in use) under a record that was set
    // aside: looked up by their titles among the jobs made since `since`.
    QCoro::Task<Outcome> lookUpLost(JobStore::Entry entry, std::vector<PrinterRecord> queues, QDateTime since);

private:
    PrinterBackend &_backend;
};

} // namespace zelmora
