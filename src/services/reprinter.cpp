#include "services/reprinter.h"

#include "logging.h"
#include "services/job_store.h"
#include "services/print_service.h"

#include <algorithm>

namespace zelmora {

namespace {

QCoro::Task<bool> goOn()
{
    co_return true;
}

} // namespace

Reprinter::Reprinter(PrintService &printService, std::function<JobStore &()> store, Download download,
                     std::function<bool()> stopBeforeCopy)
    : _printService(printService), _store(std::move(store)), _download(std::move(download)),
      _stopBeforeCopy(std::move(stopBeforeCopy))
{}

QCoro::Task<QString> Reprinter::reprint(JobRecord job, qint64 copies)
{
    JobStore &store = _store();
    const QString id = QString::number(job.jobId);
    // Read again: the address may have been cleared, or another reprint made, since the screen read the record.
    if (std::optional<JobRecord> current = co_await store.job(job.shopId, job.jobId))
        job = std::move(*current);
    const QString gone = QStringLiteral("The file of job %1 is no longer available").arg(id);
    if (job.fileUrl.isEmpty())
        co_return gone;
    int status = 0;
    const std::optional<QByteArray> bytes = co_await _download(job.fileUrl, &status);
    if (!bytes) {
        // Storage that has let the file go answers so; anything else may pass, and is worth trying again.
        if (status == 404 || status == 410)
            co_return gone;
        co_return QStringLiteral("The file of job %1 could not be downloaded").arg(id);
    }

    int number = 1;
    for (const JobRecord::Reprint &earlier : job.reprints)
        number = std::max(number, earlier.number + 1);
    const QString name = QStringLiteral("Job_%1 - Reprint %2").arg(id).arg(number);
    qCInfo(lcJobs).noquote() << QStringLiteral("Printing job %1 again as \"%2\", %3 copies").arg(id, name).arg(copies);
    JobSending sending;
    // Where the job printed, not where its kind goes now: the spooler's name of the queue its copies went to.
    const std::optional<JobStore::Entry> entry = co_await store.entry(job.shopId, job.jobId);
    sending.printerId = entry && !entry->printerId.isEmpty() ? entry->printerId : job.printer;
    PrinterRecord printer;
    QList<qint64> retained;
    // Nothing of a reprint is kept before or between its copies: the store hears of it once it is done.
    sending.beforeSending = [&printer](const PrinterRecord &chosen, const SentDocument &) {
        printer = chosen;
        return goOn();
    };
    sending.copyTaken = [&retained](qint64, qint64 spoolerJobId, bool kept) {
        if (kept && spoolerJobId > 0)
            retained << spoolerJobId;
        return goOn();
    };
    sending.stopBeforeCopy = _stopBeforeCopy;
    const PrintResult printed =
        co_await _printService.printJob(*bytes, copies, job.isColor(), name, job.layout, std::move(sending));
    // Nobody follows a reprint's copies to their end: the spooler may let them go once printed.
    for (const qint64 spoolerJobId : retained)
        co_await _printService.backend().releaseJob(printer, spoolerJobId, std::make_shared<PrinterCall>());

    JobRecord::Reprint reprint;
    reprint.number = number;
    reprint.when = QDateTime::currentDateTimeUtc();
    reprint.copies = copies;
    if (printed.printed) {
        reprint.outcome = JobRecord::Outcome::Printed;
    } else {
        reprint.outcome = JobRecord::Outcome::Failed;
        reprint.reason = printed.stopped ? QStringLiteral("The agent quit between copies")
                                         : jobFailureReason(printed.failure, printed.printer);
    }
    if (const JobStore::Failure failure = co_await store.recordReprint(job.shopId, job.jobId, reprint); !failure.ok())
        qCCritical(lcJobs).noquote() << QStringLiteral("Could not record reprint %1 of job %2: %3")
                                            .arg(number)
                                            .arg(id, failure.reason + " (" + failure.detail + ")");
    if (!printed.printed)
        co_return QStringLiteral("Job %1 was not printed again: %2").arg(id, reprint.reason);
    qCInfo(lcJobs).noquote() << "Job " + id + " printed again";
    co_return QString();
}

} // namespace zelmora
