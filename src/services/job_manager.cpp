#include "services/job_manager.h"

#include "logging.h"
#include "services/api_service.h"
#include "services/copy_fate.h"
#include "services/http_exchange.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "services/printer_watch.h"
#include "services/spool_watch.h"

#include <QCoro/QCoroSignal>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace zelmora {

namespace {

QCoro::Task<void> nothingToWaitFor()
{
    co_return;
}

} // namespace

JobManager::JobManager(ApiService &apiService, PrintService &printService, std::chrono::milliseconds pollInterval,
                       QObject *parent)
    : QObject(parent), _apiService(apiService), _printService(printService), _pollInterval(pollInterval),
      _spoolWatch(std::make_unique<SpoolWatch>(printService.backend())),
      _printerWatch(std::make_unique<PrinterWatch>(printService))
{
    _memoryStore = std::make_unique<JobStore>();
    // Its statements run in the order asked for: whatever is written after this follows the opening.
    _memoryStore->open();
    _store = _memoryStore.get();
    _printService.setJobSentListener([this](const PrinterRecord &printer) { _printerWatch->jobSent(printer); });
    connect(_spoolWatch.get(), &SpoolWatch::copyEnded, this, &JobManager::_recordEnd);
    // A copy's end is on the disk before the spooler may forget the copy.
    _spoolWatch->setBeforeRelease([this]() -> QCoro::Task<void> { return _store->committed(); });
    connect(this, &JobManager::jobFailed, this, [this](qint64 jobId, JobFailure failure, const QString &printer) {
        const QString reason = jobFailureReason(failure, printer);
        _changeRecord(_shopId(), jobId, [reason](JobRecord &record) {
            record.outcome = JobRecord::Outcome::Failed;
            record.reason = reason;
            record.pricePaise = 0;
        });
    });
    connect(_spoolWatch.get(), &SpoolWatch::notPrinted, this, [this](qint64 jobId, const QString &reason) {
        for (const JobStore::Entry &entry : _store->entries())
            if (entry.jobId == jobId && entry.state != JobStore::State::Sending)
                _changeRecord(entry.shopId, jobId, [reason](JobRecord &record) {
                    record.outcome = JobRecord::Outcome::NotPrinted;
                    record.reason = reason;
                    record.pricePaise = 0;
                });
    });
}

JobManager::~JobManager()
{
    _printService.setJobSentListener({});
}

void JobManager::setShopPrinters(const ShopPrinters &choice)
{
    qCInfo(lcJobs).noquote() << QStringLiteral("Printers chosen: gray jobs to %1, colour jobs to %2")
                                    .arg(choice.gray.isEmpty() ? QStringLiteral("the default printer") : choice.gray,
                                         choice.color.isEmpty() ? QStringLiteral("the default printer") : choice.color);
    _printService.setShopPrinters(choice);
    emit printersChosen();
    _printerWatch->look();
    emit changed();
}

void JobManager::setJobStore(JobStore &store)
{
    _store = &store;
    // Copies an earlier run left in the spooler's keeping: followed to their end, and then let go.
    for (const JobStore::Entry &entry : _store->entries()) {
        if (entry.state == JobStore::State::Sending)
            continue;
        QList<qint64> following;
        for (const qint64 made : entry.taken)
            if (entry.retained.contains(made) && !entry.ended.contains(made))
                following << made;
        PrinterRecord printer;
        printer.id = entry.printerId;
        printer.displayName = entry.printerName.isEmpty() ? entry.printerId : entry.printerName;
        _spoolWatch->watch(entry.jobId, printer, following, entry.retained);
    }
}

void JobManager::_recordEnd(qint64 jobId, qint64 spoolerJobId, bool printed)
{
    // The spooler's jobs are followed by job id alone: the entry is the one, of whichever shop, that made this one.
    for (JobStore::Entry entry : _store->entries()) {
        if (entry.jobId != jobId ||
            (!entry.taken.values().contains(spoolerJobId) && !entry.retained.contains(spoolerJobId)))
            continue;
        if (entry.ended.contains(spoolerJobId))
            return;
        entry.ended << spoolerJobId;
        _record(entry);
        // The shop's rates when it printed.
        _changeRecord(
            entry.shopId, jobId, [spoolerJobId, printed, bwRate = _bwRate, colorRate = _colorRate](JobRecord &record) {
                bool allPrinted = true;
                for (JobRecord::Copy &copy : record.copyFates) {
                    if (copy.spoolerJobId == spoolerJobId)
                        copy.fate = printed ? QStringLiteral("printed") : QStringLiteral("not printed");
                    allPrinted = allPrinted && copy.fate == QLatin1String("printed");
                }
                if (allPrinted && record.outcome == JobRecord::Outcome::Queued) {
                    record.outcome = JobRecord::Outcome::Printed;
                    record.pricePaise =
                        jobPricePaise(record.sheetsPerCopy, record.copies, record.isColor(), bwRate, colorRate);
                }
            });
        return;
    }
}

void JobManager::start()
{
    if (_isRunning)
        return;
    _isRunning = true;
    _statusText = QStringLiteral("Connected");
    qCInfo(lcJobs) << "Agent started";
    // A poll from before a stop may still be at work; the start's own poll then follows it at once.
    if (_pollInFlight)
        _pollWhenDone = true;
    else
        _poll();
    // Ticks follow the start, not the end of the previous poll.
    _pollTimer.emplace();
    _pollTimer->setInterval(_pollInterval);
    connect(&*_pollTimer, &QTimer::timeout, this, [this] { _poll(); });
    _pollTimer->start();
    emit changed();
}

void JobManager::stop()
{
    _isRunning = false;
    _pollWhenDone = false;
    _statusText = QStringLiteral("Stopped");
    _pollTimer.reset();
    qCInfo(lcJobs) << "Agent stopped";
    emit changed();
}

void JobManager::stopBetweenCopies()
{
    _stopBetweenCopies = true;
    stop();
}

void JobManager::pollNow()
{
    if (!_isRunning)
        return;
    qCDebug(lcJobs) << "Polling at once: the system woke up or the network came back";
    _pollTimer->start();
    // A poll that was under way when the system slept ends on its own, as any cut request does; the next one follows
    // it at once rather than running beside it.
    if (_pollInFlight)
        _pollWhenDone = true;
    else
        _poll();
}

void JobManager::holdUntil(QString reason, std::function<bool()> retry)
{
    qCCritical(lcJobs).noquote() << "Jobs cannot be recorded on this PC: " + reason +
                                        ". Printing is paused until they can.";
    _holdReason = std::move(reason);
    _holdRetry = std::move(retry);
    emit changed();
}

void JobManager::updateLocalRates(double bwRate, double colorRate)
{
    _bwRate = bwRate;
    _colorRate = colorRate;
    emit changed();
}

void JobManager::updateLocalUpi(const QString &upiId)
{
    _upiId = upiId;
    emit changed();
}

void JobManager::updatePrintMode(const QString &)
{
    // The mode lives in the preferences and the settings screen; listeners only need to hear that it changed.
    emit changed();
}

QCoro::Task<void> JobManager::_poll()
{
    if (!_isRunning)
        co_return;
    // One poll at a time: the service hands out its oldest unreported job on every ask, so a second poll while a job
    // is still printing would fetch that same job and print it twice.
    if (_pollInFlight) {
        qCDebug(lcJobs) << "Previous poll still running; skipping this tick";
        co_return;
    }
    // A reprint is printing: the next job waits for it, and is asked for as soon as it is done.
    if (_reprinting) {
        qCDebug(lcJobs) << "A job is being printed again; polling when it is done";
        _pollWhenDone = true;
        co_return;
    }
    if (_holdRetry) {
        if (!_holdRetry()) {
            qCDebug(lcJobs).noquote() << "Printing is held: " + _holdReason;
            co_return;
        }
        _holdRetry = {};
        _holdReason.clear();
        qCInfo(lcJobs) << "Jobs can be recorded again; printing goes on.";
        emit changed();
    }
    _pollInFlight = true;
    try {
        qCDebug(lcJobs) << "Polling for jobs";
        const std::optional<PrintJob> job = co_await _apiService.fetchNextJob();
        if (job) {
            qCInfo(lcJobs).noquote() << "New job found: " + QString::number(job->jobId());
            co_await _processJob(*job);
        }
    } catch (const std::exception &error) {
        qCCritical(lcJobs).noquote() << "Poll failed: " + QString::fromUtf8(error.what());
    } catch (...) {
        qCCritical(lcJobs) << "Poll failed: unknown error";
    }
    _pollInFlight = false;
    emit pollEnded();
    // A reprint that waited goes now, before the next poll.
    emit printPathFreed();
    if (std::exchange(_pollWhenDone, false))
        _poll();
}

QCoro::Task<void> JobManager::_processJob(PrintJob job)
{
    const QString id = QString::number(job.jobId());
    try {
        // The job belongs to the shop signed in when it came: the same job id under another shop is another job.
        const QString shopId = _shopId();
        const std::optional<JobStore::Entry> known = co_await _store->entry(shopId, job.jobId());
        co_await _recordArrival(shopId, job);
        if (job.copies() > kMaxCopies) {
            // Each copy is a print request of its own: a number from the service is never a loop on this thread.
            qCCritical(lcJobs).noquote() << "Not printing job " + id + ": it asks for " +
                                                QString::number(job.copies()) + " copies, more than " +
                                                QString::number(kMaxCopies);
            emit jobFailed(job.jobId(), JobFailure::TooManyCopies);
        } else if (!known) {
            JobStore::Entry entry;
            entry.shopId = shopId;
            entry.jobId = job.jobId();
            entry.copies = std::max<qint64>(job.copies(), 1);
            co_await _sendJob(job, entry);
        } else if (known->state == JobStore::State::Sending) {
            co_await _resumeJob(job, *known);
        } else {
            // The spooler took it, here or before a restart; the service hands it out until it has the report.
            qCInfo(lcJobs).noquote() << "Job " + id + " was printed already; reporting it again";
            if (co_await _apiService.markJobAsComplete(job.jobId()))
                co_await _markReported(*known);
        }
    } catch (const std::exception &error) {
        qCCritical(lcJobs).noquote() << "Error processing job " + id + ": " + QString::fromUtf8(error.what());
        emit jobFailed(job.jobId(), JobFailure::PrintFailed);
    } catch (...) {
        qCCritical(lcJobs).noquote() << "Error processing job " + id + ": unknown error";
        emit jobFailed(job.jobId(), JobFailure::PrintFailed);
    }
    emit changed();
}

QCoro::Task<void> JobManager::_sendJob(PrintJob job, JobStore::Entry entry)
{
    const QString id = QString::number(job.jobId());
    // A printer the shop chose, or the one the job's first copies went to, that is not there now is not replaced by
    // another: the job waits, and is not downloaded each poll meanwhile.
    const bool isColor = job.color().toLower() == QStringLiteral("color");
    const QString wanted = entry.printerId.isEmpty() ? _printService.shopPrinters().forJob(isColor) : entry.printerId;
    // The shop may choose again while the job is at work: a printer no longer chosen is nothing to tell it about.
    const auto stillWanted = [&] {
        return !entry.printerId.isEmpty() || _printService.shopPrinters().forJob(isColor) == wanted;
    };
    if (!wanted.isEmpty()) {
        const PrinterRoute route = co_await _printService.route(wanted);
        if (route.failure == JobFailure::PrinterMissing) {
            _waitForPrinter(job.jobId(), route.name, stillWanted());
            co_return;
        }
    }
    const std::optional<QByteArray> bytes = co_await _downloadFile(job.fileUrl());
    if (!bytes) {
        qCCritical(lcJobs).noquote() << "Failed to download file for job " + id;
        emit jobFailed(job.jobId(), JobFailure::DownloadFailed);
        co_return;
    }
    JobSending sending;
    // Copies of one job all go to one printer, also when the choice changed since the first went out.
    sending.printerId = entry.printerId;
    for (qint64 copy = 1; copy <= entry.copies; ++copy)
        if (!entry.taken.contains(copy))
            sending.copies << copy;
    // The hooks run while the print is awaited below, so the entry they update lives on.
    JobStore::Entry *const current = &entry;
    sending.beforeSending = [this, current](const PrinterRecord &printer, const SentDocument &sent) {
        current->printerId = printer.id;
        current->printerName = printer.displayName;
        // A second attempt keeps the first one's start: a lookup in the spooler must see both.
        if (!current->started.isValid())
            current->started = QDateTime::currentDateTimeUtc();
        _changeRecord(
            current->shopId, current->jobId,
            [sent, name = printer.displayName.isEmpty() ? printer.id : printer.displayName](JobRecord &record) {
                record.printer = name;
                record.fileKind = sent.fileKind;
                record.filePages = sent.filePages;
                record.sheetsPerCopy = sent.sheetsPerCopy;
                record.outcome = JobRecord::Outcome::Printing;
                record.reason.clear();
            });
        // Nothing goes to the spooler before the store has the job on the disk.
        return _record(*current);
    };
    sending.beforeCopy = [this, current](qint64 copy) {
        if (!current->tried.contains(copy))
            current->tried << copy;
        // On the disk before the request goes: a restart then knows this copy may be in the spooler.
        return _record(*current);
    };
    sending.copyNamed = [this, current](qint64 copy, qint64 spoolerJobId, bool retained) {
        current->named.insert(copy, spoolerJobId);
        if (retained && !current->retained.contains(spoolerJobId))
            current->retained << spoolerJobId;
        _record(*current);
    };
    sending.copyTaken = [this, current](qint64 copy, qint64 spoolerJobId, bool retained) {
        current->taken.insert(copy, spoolerJobId);
        if (retained && spoolerJobId > 0 && !current->retained.contains(spoolerJobId))
            current->retained << spoolerJobId;
        _changeRecord(current->shopId, current->jobId, [copy, spoolerJobId](JobRecord &record) {
            record.copyFates.removeIf([copy](const JobRecord::Copy &known) { return known.copy == copy; });
            record.copyFates << JobRecord::Copy{copy, spoolerJobId, QStringLiteral("in the queue")};
            std::sort(record.copyFates.begin(), record.copyFates.end(),
                      [](const JobRecord::Copy &a, const JobRecord::Copy &b) { return a.copy < b.copy; });
        });
        return _record(*current);
    };
    sending.stopBeforeCopy = [this] { return _stopBetweenCopies; };
    sending.spoolRoomShort = [this, current, jobId = job.jobId()](qint64, qint64, qint64) {
        emit spoolRoomShort(jobId, current->printerName.isEmpty() ? current->printerId : current->printerName);
    };
    const PrintResult printed = co_await _printService.printJob(*bytes, job.copies(), isColor,
                                                                QStringLiteral("Job_") + id, job.layout(), sending);
    if (printed.stopped) {
        qCInfo(lcJobs).noquote() << QStringLiteral("Job %1: %2 of %3 copies are in the printer's queue; the rest are "
                                                   "sent at the next start")
                                        .arg(id)
                                        .arg(entry.taken.size())
                                        .arg(entry.copies);
        co_await _record(entry);
    } else if (printed.printed) {
        co_await _finishJob(job, entry);
    } else if (printed.failure == JobFailure::PrinterMissing) {
        _waitForPrinter(job.jobId(), printed.printer, stillWanted());
    } else {
        qCCritical(lcJobs).noquote() << "Failed to print job " + id;
        co_await _keepFailed(entry, printed.failedCall);
        emit jobFailed(job.jobId(), printed.failure, printed.printer);
    }
}

QCoro::Task<void> JobManager::_resumeJob(PrintJob job, JobStore::Entry entry)
{
    const qint64 jobId = job.jobId();
    const QString id = QString::number(jobId);
    if (const std::shared_ptr<const PrinterCall> call = _unfinishedCalls.value(jobId)) {
        if (!call->isFinished()) {
            qCInfo(lcJobs).noquote() << "Job " + id +
                                            " waits: a print request given up on is still at work, and may yet "
                                            "reach the printer";
            co_return;
        }
        _unfinishedCalls.remove(jobId);
        if (const qint64 left = call->spoolerJobId(); left > 0 && !entry.toCancel.contains(left))
            entry.toCancel << left;
    }
    PrinterRecord printer;
    printer.id = entry.printerId;
    printer.displayName = entry.printerName.isEmpty() ? entry.printerId : entry.printerName;
    PrinterBackend &backend = _printService.backend();
    const auto waitForNextPoll = [&](const QString &why) {
        qCWarning(lcJobs).noquote() << "Job " + id + " waits for the next poll: " + why;
        _record(entry);
    };

    const QString name = QStringLiteral("Job_") + id;
    QList<qint64> missing;
    for (qint64 copy = 1; copy <= entry.copies; ++copy)
        if (!entry.taken.contains(copy))
            missing << copy;
    auto copyOf = [&](const QString &title) -> qint64 {
        for (const qint64 copy : missing)
            if (copyTitle(name, copy) == title)
                return copy;
        return 0;
    };

    // First the spooler's word on the jobs this job's copies are known to have made: a failed call's job may have
    // printed all the same, and is then not sent again (nor cancelled).
    QList<qint64> known = entry.toCancel;
    for (const qint64 copy : missing)
        if (const qint64 made = entry.named.value(copy); made > 0 && !known.contains(made))
            known << made;
    QList<qint64> cancelled;
    QList<qint64> unsure;
    for (int round = 0; !known.isEmpty() && round < 2; ++round) {
        const SpoolerJobs states = co_await backend.jobStates(printer, known, std::make_shared<PrinterCall>());
        if (!states.known) {
            waitForNextPoll(
                QStringLiteral("the queue of %1 could not be read: %2").arg(printer.displayName, states.error));
            co_return;
        }
        QList<qint64> toCancel;
        for (const SpoolerJob &spooled : states.jobs) {
            qint64 copy = copyOf(spooled.title);
            if (copy == 0)
                for (auto named = entry.named.cbegin(); named != entry.named.cend(); ++named)
                    if (named.value() == spooled.id && missing.contains(named.key()))
                        copy = named.key();
            const bool listed = spooled.state != SpoolerJob::State::Gone;
            // A job just cancelled may still show as printing while the printer stops; one that had printed before
            // the cancel came is printed all the same.
            const CopyStep step =
                cancelled.contains(spooled.id)
                    ? (spooled.state == SpoolerJob::State::Printed ? CopyStep::Taken : CopyStep::Send)
                    : recoverCopy(listed ? std::optional<SpoolerJob>(spooled) : std::nullopt,
                                  entry.retained.contains(spooled.id), entry.toCancel.contains(spooled.id));
            if (step == CopyStep::Cancel) {
                toCancel << spooled.id;
                continue;
            }
            entry.toCancel.removeAll(spooled.id);
            if (copy == 0 || entry.taken.contains(copy))
                continue;
            if (step == CopyStep::Taken) {
                qCInfo(lcJobs).noquote() << QStringLiteral(
                                                "Job %1: %2 is in the queue of %3 or printed, not sent again")
                                                .arg(id, copyTitle(name, copy), printer.displayName);
                entry.taken.insert(copy, spooled.id);
            } else if (step == CopyStep::Unsure) {
                unsure << copy;
                entry.taken.insert(copy, spooled.id);
            }
            // Send: the copy stays missing, and its job is not asked about again.
            entry.named.remove(copy);
        }
        known.clear();
        // What a failed or given-up request left in the spooler must not print behind the agent's back; once
        // cancelled, the spooler is asked again, since it may have printed meanwhile.
        for (const qint64 left : toCancel) {
            const SpoolerAnswer answer = co_await backend.cancelJob(printer, left, std::make_shared<PrinterCall>());
            if (!answer.done) {
                if (!entry.toCancel.contains(left))
                    entry.toCancel << left;
                waitForNextPoll(QStringLiteral("print job %1 on %2 could not be cancelled: %3")
                                    .arg(left)
                                    .arg(printer.displayName, answer.error));
                co_return;
            }
            cancelled << left;
            known << left;
        }
    }
    if (!known.isEmpty()) {
        waitForNextPoll(
            QStringLiteral("the queue of %1 still lists jobs it was asked to cancel").arg(printer.displayName));
        co_return;
    }
    for (const qint64 copy : unsure) {
        const QString why = QStringLiteral("the printer's queue no longer lists %1, which may not have printed")
                                .arg(copyTitle(name, copy));
        qCWarning(lcJobs).noquote() << "Job " + id + ": " + why;
        _spoolWatch->tellNotPrinted(jobId, why);
    }

    // Then the copies whose print request went out but whose job the spooler never named to the agent, by their
    // titles. A copy never tried is not in the spooler: it needs no listing of the queue, which not every spooler
    // can give.
    missing.clear();
    for (qint64 copy = 1; copy <= entry.copies; ++copy)
        if (!entry.taken.contains(copy) && !entry.named.contains(copy) && entry.tried.contains(copy))
            missing << copy;
    if (!missing.isEmpty()) {
        QStringList titles;
        for (const qint64 copy : missing)
            titles << copyTitle(name, copy);
        // A little before the start, for clocks that round to the second.
        const SpoolerJobs found =
            co_await backend.findJobs(printer, titles, entry.started.addSecs(-5), std::make_shared<PrinterCall>());
        if (!found.known) {
            waitForNextPoll(
                QStringLiteral("the queue of %1 could not be read: %2").arg(printer.displayName, found.error));
            co_return;
        }
        for (const SpoolerJob &spooled : found.jobs) {
            const qint64 copy = copyOf(spooled.title);
            if (copy == 0 || entry.taken.contains(copy) || cancelled.contains(spooled.id))
                continue;
            const CopyStep step = recoverCopy(spooled, true, false);
            if (step == CopyStep::Taken) {
                qCInfo(lcJobs).noquote() << QStringLiteral("Job %1: %2 is already in the queue of %3, not sent again")
                                                .arg(id, spooled.title, printer.displayName);
                entry.taken.insert(copy, spooled.id);
            } else if (step == CopyStep::Cancel) {
                // Its sender ended before the whole document was there: it would sit in the queue for ever.
                const SpoolerAnswer answer =
                    co_await backend.cancelJob(printer, spooled.id, std::make_shared<PrinterCall>());
                if (!answer.done) {
                    entry.toCancel << spooled.id;
                    waitForNextPoll(QStringLiteral("print job %1 on %2 could not be cancelled: %3")
                                        .arg(spooled.id)
                                        .arg(printer.displayName, answer.error));
                    co_return;
                }
                cancelled << spooled.id;
            }
        }
    }
    // Copies the spooler named but whose job it does not list and never printed are sent again.
    for (qint64 copy = 1; copy <= entry.copies; ++copy)
        if (!entry.taken.contains(copy))
            entry.named.remove(copy);
    if (entry.taken.size() >= entry.copies) {
        co_await _finishJob(job, entry);
        co_return;
    }
    qCInfo(lcJobs).noquote() << QStringLiteral("Job %1: %2 of %3 copies are in the printer's queue; sending the rest")
                                    .arg(id)
                                    .arg(entry.taken.size())
                                    .arg(entry.copies);
    co_await _sendJob(job, entry);
}

QCoro::Task<void> JobManager::_finishJob(PrintJob job, JobStore::Entry entry)
{
    entry.state = JobStore::State::Spooled;
    entry.toCancel.clear();
    co_await _record(entry);
    // Every copy is in the spooler's hands: printed once the spooler is done with each. A copy the spooler named no
    // job for cannot be followed, so a job of such copies counts as printed now.
    bool followed = false;
    for (const qint64 made : entry.taken)
        followed = followed || (made > 0 && !entry.ended.contains(made));
    _changeRecord(entry.shopId, entry.jobId, [followed, bwRate = _bwRate, colorRate = _colorRate](JobRecord &record) {
        if (record.outcome != JobRecord::Outcome::Printing && record.outcome != JobRecord::Outcome::Failed)
            return;
        record.reason.clear();
        record.outcome = followed ? JobRecord::Outcome::Queued : JobRecord::Outcome::Printed;
        if (!followed)
            record.pricePaise = jobPricePaise(record.sheetsPerCopy, record.copies, record.isColor(), bwRate, colorRate);
    });
    PrinterRecord printer;
    printer.id = entry.printerId;
    printer.displayName = entry.printerName;
    QList<qint64> following;
    for (const qint64 made : entry.taken)
        if (!entry.ended.contains(made))
            following << made;
    _spoolWatch->watch(job.jobId(), printer, following, entry.retained);
    // A failed report is logged by the API client; the job was printed, so it counts all the same.
    if (co_await _apiService.markJobAsComplete(job.jobId()))
        co_await _markReported(entry);
    _lastJob = job;
    ++_totalJobsToday;
    qCInfo(lcJobs).noquote() << "Job " + QString::number(job.jobId()) + " completed successfully";
}

void JobManager::_waitForPrinter(qint64 jobId, const QString &printer, bool tell)
{
    qCWarning(lcJobs).noquote()
        << QStringLiteral("Job %1 waits for the next poll: printer %2 is not available").arg(jobId).arg(printer);
    if (tell)
        emit jobFailed(jobId, JobFailure::PrinterMissing, printer);
    // The dashboard shows it gone at once rather than at the next minute's look.
    _printerWatch->look();
}

QCoro::Task<void> JobManager::_markReported(JobStore::Entry entry)
{
    entry.state = JobStore::State::Reported;
    entry.reported = QDateTime::currentDateTimeUtc();
    co_await _record(entry);
}

QCoro::Task<void> JobManager::_keepFailed(JobStore::Entry entry, std::shared_ptr<const PrinterCall> failedCall)
{
    // Nothing went out: the print failed before its first request. Once a request went out, even one that failed at
    // once, the spooler is asked before the job is sent again: a server that did not answer may yet have made the job.
    if (!entry.started.isValid())
        co_return;
    if (failedCall) {
        if (!failedCall->isFinished())
            _unfinishedCalls.insert(entry.jobId, failedCall);
        if (const qint64 left = failedCall->spoolerJobId(); left > 0 && !entry.toCancel.contains(left))
            entry.toCancel << left;
    }
    co_await _record(entry);
}

QCoro::Task<void> JobManager::_record(JobStore::Entry entry)
{
    // Printing goes on without it: a shop that cannot print is worse off than one that may, after a crash on a
    // failing disk, print a job twice. Nothing of `this` is touched once the commit is awaited: the task may outlive
    // the manager.
    if (const QString error = co_await _store->record(std::move(entry)); !error.isEmpty())
        qCCritical(lcJobs).noquote() << "Could not write the job store: " + error;
}

QString JobManager::_shopId() const
{
    return _apiService.shopId().value_or(QString());
}

QCoro::Task<void> JobManager::_recordArrival(QString shopId, PrintJob job)
{
    JobStore &store = *_store;
    // A job offered again keeps the record of when it first came.
    if (co_await store.job(shopId, job.jobId()))
        co_return;
    JobRecord record;
    record.shopId = shopId;
    record.jobId = job.jobId();
    record.received = QDateTime::currentDateTimeUtc();
    record.copies = std::max<qint64>(job.copies(), 1);
    record.color = job.color();
    record.layout = job.layout();
    record.fileUrl = job.fileUrl();
    if (const QString error = co_await store.recordJob(record); !error.isEmpty())
        qCCritical(lcJobs).noquote() << "Could not write the job store: " + error;
}

void JobManager::_changeRecord(const QString &shopId, qint64 jobId, std::function<void(JobRecord &)> change)
{
    // The counter's record is not needed for a job to print: it is written without waiting, in order with the rest.
    [](JobStore &store, QString shopId, qint64 jobId, std::function<void(JobRecord &)> change) -> QCoro::Task<void> {
        if (const QString error = co_await store.updateJob(shopId, jobId, std::move(change)); !error.isEmpty())
            qCCritical(lcJobs).noquote() << "Could not write the job store: " + error;
    }(*_store, shopId, jobId, std::move(change));
}

void JobManager::setDownloadLimits(qint64 maxBytes, std::chrono::milliseconds deadline)
{
    _maxDownloadBytes = maxBytes;
    _downloadDeadline = deadline;
}

QCoro::Task<std::optional<QByteArray>> JobManager::_downloadFile(QString url, int *status)
{
    try {
        const QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid())
            throw std::invalid_argument(
                QStringLiteral("Invalid URL '%1': %2").arg(loggableUrl(QUrl(url)), parsed.errorString()).toStdString());
        // The server names the file; only web downloads, so no answer can make the agent print a local file, and
        // over TLS, so no one on the shop's network can swap the file on its way.
        if (const QString refused = secureWebUrlError(parsed); !refused.isEmpty())
            throw std::invalid_argument(
                QStringLiteral("'%1' is not downloaded: %2").arg(loggableUrl(parsed), refused).toStdString());
        HttpOptions options;
        options.inactivity = _apiService.inactivityTimeout();
        options.deadline = _downloadDeadline;
        options.maxBodyBytes = _maxDownloadBytes;
        // A file may move (storage hands out signed addresses), but never off TLS.
        options.redirect = [](const QUrl &, const QUrl &to) {
            const QString refused = secureWebUrlError(to);
            return refused.isEmpty()
                       ? QString()
                       : QStringLiteral("The download was redirected to '%1': %2").arg(loggableUrl(to), refused);
        };
        qCDebug(lcJobs).noquote() << "Downloading " + loggableUrl(parsed);
        const HttpResult result = co_await exchange(_apiService.network(), QNetworkRequest(parsed), "GET", {}, options);
        if (result.failure == HttpFailure::TooLarge) {
            qCCritical(lcJobs).noquote() << QStringLiteral("Download refused: the file is larger than %1 MB")
                                                .arg(_maxDownloadBytes / (1024 * 1024));
            co_return std::nullopt;
        }
        if (!result.answered)
            throw std::runtime_error(result.error.toStdString());
        if (status)
            *status = result.status;
        if (result.status != 200)
            co_return std::nullopt;
        co_return result.body;
    } catch (const std::exception &error) {
        qCCritical(lcJobs).noquote() << "Download error: " + QString::fromUtf8(error.what());
    } catch (...) {
        qCCritical(lcJobs) << "Download error: unknown error";
    }
    co_return std::nullopt;
}

QCoro::Task<QString> JobManager::printAgain(JobRecord job, qint64 copies)
{
    // One print at a time: a reprint goes between two jobs, never beside one.
    while (_pollInFlight || _reprinting)
        co_await qCoro(this, &JobManager::printPathFreed);
    _reprinting = true;
    const qint64 jobId = job.jobId;
    QString error;
    try {
        error = co_await _reprint(std::move(job), std::clamp<qint64>(copies, 1, kMaxCopies));
    } catch (const std::exception &failure) {
        error = QStringLiteral("Job %1 was not printed again: %2").arg(jobId).arg(QString::fromUtf8(failure.what()));
    } catch (...) {
        error = QStringLiteral("Job %1 was not printed again").arg(jobId);
    }
    if (!error.isEmpty())
        qCCritical(lcJobs).noquote() << error;
    _reprinting = false;
    emit printPathFreed();
    if (std::exchange(_pollWhenDone, false))
        _poll();
    co_return error;
}

QCoro::Task<QString> JobManager::_reprint(JobRecord job, qint64 copies)
{
    const QString id = QString::number(job.jobId);
    // Read again: the address may have been cleared, or another reprint made, since the screen read the record.
    if (std::optional<JobRecord> current = co_await jobStore().job(job.shopId, job.jobId))
        job = std::move(*current);
    const QString gone = QStringLiteral("The file of job %1 is no longer available").arg(id);
    if (job.fileUrl.isEmpty())
        co_return gone;
    int status = 0;
    const std::optional<QByteArray> bytes = co_await _downloadFile(job.fileUrl, &status);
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
    const std::optional<JobStore::Entry> entry = co_await jobStore().entry(job.shopId, job.jobId);
    sending.printerId = entry && !entry->printerId.isEmpty() ? entry->printerId : job.printer;
    PrinterRecord printer;
    QList<qint64> retained;
    // Nothing of a reprint is kept before or between its copies: the store hears of it once it is done.
    sending.beforeSending = [&printer](const PrinterRecord &chosen, const SentDocument &) {
        printer = chosen;
        return nothingToWaitFor();
    };
    sending.copyTaken = [&retained](qint64, qint64 spoolerJobId, bool kept) {
        if (kept && spoolerJobId > 0)
            retained << spoolerJobId;
        return nothingToWaitFor();
    };
    sending.stopBeforeCopy = [this] { return _stopBetweenCopies; };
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
    if (const QString recordError = co_await jobStore().recordReprint(job.shopId, job.jobId, reprint);
        !recordError.isEmpty())
        qCCritical(lcJobs).noquote()
            << QStringLiteral("Could not record reprint %1 of job %2: %3").arg(number).arg(id, recordError);
    if (!printed.printed)
        co_return QStringLiteral("Job %1 was not printed again: %2").arg(id, reprint.reason);
    qCInfo(lcJobs).noquote() << "Job " + id + " printed again";
    co_return QString();
}

} // namespace zelmora
