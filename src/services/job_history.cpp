#include "services/job_history.h"

#include "services/copy_fate.h"
#include "services/print_service.h"

#include <algorithm>

namespace zelmora::jobhistory {

JobRecord arrival(const QString &shopId, const PrintJob &job, const QDateTime &now, Rates rates)
{
    JobRecord record;
    record.shopId = shopId;
    record.jobId = job.jobId();
    record.received = now.toUTC();
    record.copies = std::max<qint64>(job.copies(), 1);
    record.color = job.color();
    record.layout = job.layout();
    record.fileUrl = job.fileUrl();
    record.bwRate = rates.bw;
    record.colorRate = rates.color;
    return record;
}

Change sending(const QString &printer, const SentDocument &sent)
{
    return [printer, sent](JobRecord &record) {
        record.printer = printer;
        record.fileKind = sent.fileKind;
        record.filePages = sent.filePages;
        record.sheetsPerCopy = sent.sheetsPerCopy;
        record.outcome = JobRecord::Outcome::Printing;
        record.reason.clear();
    };
}

Change progress(const CopyStates &copies, qint64 count, Rates rates, const QString &reason)
{
    return [copies, count, rates, reason](JobRecord &record) {
        record.copyFates.clear();
        bool anyNotPrinted = false;
        for (const CopyState &copy : copies) {
            const QString words = copyfate::words(copy);
            if (words.isEmpty())
                continue;
            record.copyFates << JobRecord::Copy{copy.copy, copy.spoolerJobId, words};
            anyNotPrinted = anyNotPrinted || copy.stage == CopyStage::NotPrinted;
        }
        if (anyNotPrinted) {
            record.outcome = JobRecord::Outcome::NotPrinted;
            if (!reason.isEmpty() || record.reason.isEmpty())
                record.reason = reason.isEmpty() ? QStringLiteral("a copy was not printed") : reason;
            record.pricePaise = 0;
        } else if (copyfate::allPrinted(copies, count)) {
            record.outcome = JobRecord::Outcome::Printed;
            record.reason.clear();
            record.pricePaise = jobPricePaise(record.sheetsPerCopy, record.copies, record.isColor(),
                                              record.bwRate.value_or(rates.bw), record.colorRate.value_or(rates.color));
        } else if (copyfate::allTaken(copies, count)) {
            record.outcome = JobRecord::Outcome::Queued;
            record.reason.clear();
            record.pricePaise = 0;
        }
    };
}

Change failed(const QString &reason)
{
    return [reason](JobRecord &record) {
        record.outcome = JobRecord::Outcome::Failed;
        record.reason = reason;
        record.pricePaise = 0;
    };
}

} // namespace zelmora::jobhistory
