#include "services/job_manager.h"

#include "logging.h"
#include "services/api_service.h"
#include "services/copy_fate.h"
#include "services/job_download.h"
#include "services/job_store.h"
#include "services/print_service.h"
#include "services/printer_watch.h"
#include "services/spool_watch.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

#include <algorithm>
#include <deque>
#include <utility>

namespace zelmora {

namespace {

QString printerNameOf(const JobStore::Entry &entry)
{
    return entry.printerName.isEmpty() ? entry.printerId : entry.printerName;
}

PrinterRecord printerOf(const JobStore::Entry &entry)
{
    PrinterRecord printer;
    printer.id = entry.printerId;
    printer.displayName = printerNameOf(entry);
    return printer;
}

} // namespace

JobManager::JobManager(ApiService &apiService, PrintService &printService, std::chrono::milliseconds pollInterval,
                       QObject *parent)
    : QObject(parent), _apiService(apiService), _printService(printService), _pollInterval(pollInterval),
      _spoolWatch(std::make_unique<SpoolWatch>(printService.backend())),
      _printerWatch(std::make_unique<PrinterWatch>(printService)), _resume(printService.backend()),
      _reprinter(
          printService, [this]() -> JobStore & { return *_store; },
          [this](QString url, int *status) { return _downloadFile(std::move(url), status); },
          [this] { return _stopBetweenCopies; })
{
    _localDay = std::make_unique<LocalDay>();
    _memoryStore = std::make_unique<JobStore>();
    // Its statements run in the order asked for: whatever is written after this follows the opening.
    _memoryStore->open();
    _store = _memoryStore.get();
    _printService.setJobSentListener(
        [this](const PrinterRecord &printer, qint64 spoolerJobId) { _printerWatch->jobSent(printer, spoolerJobId); });
    _spoolWatch->setEndRecorder(
        [this](QString shopId, qint64 jobId, qint64 spoolerJobId, bool printed, QString reason) {
            return _recordEnd(std::move(shopId), jobId, spoolerJobId, printed, std::move(reason));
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
    if (_store->isOpen()) {
        _followStoredCopies();
        return;
    }
    // It did not open: nothing is recorded, so nothing prints, until an open at a later poll succeeds.
    _recordingFailed(_store->openFailure());
}

void JobManager::_followStoredCopies()
{
    for (const JobStore::Entry &entry : _store->entries()) {
        if (entry.state == JobStore::State::Sending)
            continue;
        _spoolWatch->watch(entry.shopId, entry.jobId, printerOf(entry), copyfate::following(entry.copyStates),
                           copyfate::retainedIds(entry.copyStates));
        _printerWatch->follow(printerOf(entry), entry.jobId, copyfate::following(entry.copyStates));
    }
}

void JobManager::holdUntil(QString reason, std::function<bool()> retry)
{
    _holdReason = std::move(reason);
    _holdRetry = std::move(retry);
    JobStore::Failure failure;
    failure.fault = JobStore::Fault::Disk;
    failure.reason = _holdReason;
    _recordingFailed(failure);
}

// ---- recording ----

bool JobManager::_paused() const
{
    return !_recordingProblem.isEmpty();
}

void JobManager::_recordingFailed(const JobStore::Failure &failure)
{
    const bool first = !_paused();
    _recordFailure = failure;
    _recordingProblem =
        failure.reason.isEmpty() ? QStringLiteral("the record of jobs cannot be written") : failure.reason;
    if (first) {
        _pausedSince.start();
        _toldPaused = false;
        qCCritical(lcJobs).noquote() << "Jobs cannot be recorded: " + _recordingProblem +
                                            (failure.detail.isEmpty() ? QString() : " (" + failure.detail + ")") +
                                            "; printing is paused";
        emit changed();
    }
    _tellIfDue();
}

void JobManager::_tellIfDue()
{
    if (_toldPaused || !_paused())
        return;
    if (_recordFailure.fault == JobStore::Fault::Busy && _pausedSince.elapsed() < _busyNotice.count())
        return;
    _toldPaused = true;
    // Queued: a pause found while start-up wires the agent reaches the notices made after it.
    QMetaObject::invokeMethod(
        this,
        [this, reason = _recordingProblem] {
            if (_paused())
                emit recordingStopped(reason);
        },
        Qt::QueuedConnection);
}

QCoro::Task<bool> JobManager::_commit(JobStore::Step step)
{
    // Once one step could not be written, none after it is: they would land out of order.
    if (_paused()) {
        _unrecorded << std::move(step);
        co_return false;
    }
    const QPointer<JobManager> self(this);
    JobStore &store = *_store;
    const JobStore::Failure failure = co_await store.commit(step);
    if (!self)
        co_return failure.ok();
    if (failure.ok())
        co_return true;
    _unrecorded << std::move(step);
    _recordingFailed(failure);
    co_return false;
}

JobStore::Step JobManager::_stepOf(const JobStore::Entry &entry, jobhistory::Change history) const
{
    return JobStore::Step::of(entry, std::move(history));
}

QCoro::Task<bool> JobManager::_tryRecordingAgain()
{
    const QPointer<JobManager> self(this);
    if (_holdRetry && !_holdRetry())
        co_return false;
    if (!_store->isOpen()) {
        const JobStore::Opened opened = co_await _store->open(_shopId());
        if (!self)
            co_return false;
        if (!opened.failure.ok()) {
            _recordingFailed(opened.failure);
            co_return false;
        }
        if (!opened.setAsideAs.isEmpty())
            qCCritical(lcJobs).noquote() << "The job store was damaged and set aside as " + opened.setAsideAs + " (" +
                                                opened.error + ")";
        _followStoredCopies();
    }
    while (!_unrecorded.isEmpty()) {
        const JobStore::Failure failure = co_await _store->commit(_unrecorded.first());
        if (!self)
            co_return false;
        if (!failure.ok()) {
            _recordingFailed(failure);
            co_return false;
        }
        _unrecorded.removeFirst();
    }
    _holdReason.clear();
    _holdRetry = {};
    _recordingProblem.clear();
    _recordFailure = {};
    qCInfo(lcJobs) << "Jobs can be recorded again; printing goes on";
    if (std::exchange(_toldPaused, false))
        emit recordingResumed();
    emit changed();
    co_return true;
}

QCoro::Task<bool> JobManager::_recordEnd(QString shopId, qint64 jobId, qint64 spoolerJobId, bool printed,
                                         QString reason)
{
    // While nothing can be recorded the copy stays followed, and the next round asks again.
    if (_paused())
        co_return false;
    std::optional<JobStore::Entry> entry = _store->find(shopId, jobId);
    // Not on record (any more): nothing to keep, and nothing holds the spooler's job.
    if (!entry)
        co_return true;
    if (!copyfate::ended(entry->copyStates, spoolerJobId, printed))
        co_return true;
    JobStore::Step step =
        _stepOf(*entry, jobhistory::progress(entry->copyStates, entry->copies, _rates(), printed ? QString() : reason));
    co_return co_await _commit(std::move(step));
}

// ---- the poll loop ----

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

void JobManager::updateLocalRates(double bwRate, double colorRate)
{
    _bwRate = bwRate;
    _colorRate = colorRate;
    ++_ratesPushes;
    // Recorded behind everything asked of the store before: a read of the shop's pricing asked for later finds it.
    const QString shopId = _shopId();
    if (!shopId.isEmpty()) {
        const QDateTime since = QDateTime::currentDateTimeUtc();
        _recordPricing(&JobManager::_unrecordedRates, PricingWrite{++_pricingWrites, QStringLiteral("rates"), shopId,
                                                                   [shopId, bwRate, colorRate, since](JobStore &store) {
                                                                       return store.recordRates(shopId, bwRate,
                                                                                                colorRate, since);
                                                                   }});
    }
    emit changed();
}

void JobManager::updateLocalUpi(const QString &upiId)
{
    _upiId = upiId;
    ++_upiPushes;
    const QString shopId = _shopId();
    if (!shopId.isEmpty()) {
        const QDateTime since = QDateTime::currentDateTimeUtc();
        _recordPricing(&JobManager::_unrecordedUpi, PricingWrite{++_pricingWrites, QStringLiteral("UPI id"), shopId,
                                                                 [shopId, upiId, since](JobStore &store) {
                                                                     return store.recordUpi(shopId, upiId, since);
                                                                 }});
    }
    emit changed();
}

QCoro::Task<void> JobManager::_recordPricing(std::optional<PricingWrite> JobManager::*unrecorded, PricingWrite write)
{
    const QPointer<JobManager> self(this);
    JobStore &store = *_store;
    const JobStore::Failure failure = co_await write.write(store);
    if (!self)
        co_return;
    std::optional<PricingWrite> &kept = this->*unrecorded;
    if (failure.ok()) {
        if (kept && kept->number <= write.number)
            kept.reset();
        co_return;
    }
    // Not needed to print a job: printing goes on, and the write is tried again at the next poll.
    qCCritical(lcJobs).noquote() << QStringLiteral("Could not keep the %1 of shop %2: %3 (%4); written again at the "
                                                   "next poll")
                                        .arg(write.what, write.shopId, failure.reason, failure.detail);
    if (!kept || kept->number < write.number)
        kept = std::move(write);
}

void JobManager::_recordPricingAgain()
{
    for (std::optional<PricingWrite> JobManager::*unrecorded :
         {&JobManager::_unrecordedRates, &JobManager::_unrecordedUpi})
        if (const std::optional<PricingWrite> &kept = this->*unrecorded)
            _recordPricing(unrecorded, *kept);
}

QCoro::Task<void> JobManager::loadShopPricing()
{
    const QString shopId = _shopId();
    if (shopId.isEmpty() || shopId == _pricingShop)
        co_return;
    const quint64 ratesPushes = _ratesPushes;
    const quint64 upiPushes = _upiPushes;
    const QPointer<JobManager> self(this);
    const std::optional<JobStore::Pricing> pricing = co_await _store->pricing(shopId);
    // Another shop signed in meanwhile: its own read decides.
    if (!self || _shopId() != shopId)
        co_return;
    if (!pricing) {
        qCCritical(lcJobs).noquote() << "Could not read the pricing of shop " + shopId +
                                            "; read again at the next poll";
        co_return;
    }
    _pricingShop = shopId;
    qCInfo(lcJobs).noquote() << (pricing->ratesSince.isValid()
                                     ? QStringLiteral("Rates of shop %1: %2 B/W, %3 colour, pushed %4")
                                           .arg(shopId)
                                           .arg(pricing->bwRate, 0, 'f', 2)
                                           .arg(pricing->colorRate, 0, 'f', 2)
                                           .arg(pricing->ratesSince.toString(Qt::ISODate))
                                     : QStringLiteral("Shop %1 has pushed no rates from this PC yet").arg(shopId));
    // A value pushed while the read was on its way is newer than what the read found.
    bool differ = false;
    if (ratesPushes == _ratesPushes) {
        differ = pricing->bwRate != _bwRate || pricing->colorRate != _colorRate;
        _bwRate = pricing->bwRate;
        _colorRate = pricing->colorRate;
    }
    if (upiPushes == _upiPushes) {
        differ = differ || pricing->upiId != _upiId;
        _upiId = pricing->upiId;
    }
    if (differ)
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
    _pollInFlight = true;
    const QPointer<JobManager> self(this);
    try {
        // A job is fetched only when what becomes of it can be recorded: otherwise it could print and be forgotten.
        if (!_paused() || co_await _tryRecordingAgain()) {
            _recordPricingAgain();
            // A job is priced at the shop's own rates as it comes: they are read first, once a shop.
            if (_pricingShop != _shopId()) {
                co_await loadShopPricing();
                if (!self)
                    co_return;
            }
            qCDebug(lcJobs) << "Polling for jobs";
            const std::optional<PrintJob> job = co_await _apiService.fetchNextJob();
            if (job && self) {
                qCInfo(lcJobs).noquote() << "New job found: " + QString::number(job->jobId());
                co_await _processJob(*job);
            }
        } else if (self) {
            qCDebug(lcJobs).noquote() << "Printing is paused: jobs cannot be recorded (" + _recordingProblem + ")";
        }
    } catch (const std::exception &error) {
        qCCritical(lcJobs).noquote() << "Poll failed: " + QString::fromUtf8(error.what());
    } catch (...) {
        qCCritical(lcJobs) << "Poll failed: unknown error";
    }
    if (!self)
        co_return;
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
    const QPointer<JobManager> self(this);
    bool raised = false;
    try {
        // The job belongs to the shop signed in when it came: the same job id under another shop is another job.
        const QString shopId = _shopId();
        const std::optional<JobStore::Entry> known = co_await _store->entry(shopId, job.jobId());
        JobStore::Step arrival;
        arrival.arrival = jobhistory::arrival(shopId, job, QDateTime::currentDateTimeUtc(), _rates());
        arrival.shopId = shopId;
        arrival.jobId = job.jobId();
        if (!self || !co_await _commit(std::move(arrival)) || !self) {
            if (self)
                qCWarning(lcJobs).noquote() << "Job " + id + " waits: it could not be recorded";
        } else if (job.copies() > kMaxCopies) {
            // Each copy is a print request of its own: a number from the service is never a loop on this thread.
            qCCritical(lcJobs).noquote() << "Not printing job " + id + ": it asks for " +
                                                QString::number(job.copies()) + " copies, more than " +
                                                QString::number(kMaxCopies);
            co_await _fail(shopId, job.jobId(), JobFailure::TooManyCopies, QString());
        } else if (!known) {
            JobStore::Entry entry;
            entry.shopId = shopId;
            entry.jobId = job.jobId();
            entry.copies = std::max<qint64>(job.copies(), 1);
            co_await _newJob(job, entry);
        } else if (known->state == JobStore::State::Sending) {
            co_await _resumeJob(job, *known);
        } else {
            // The spooler took it, here or before a restart; the service hands it out until it has the report.
            qCInfo(lcJobs).noquote() << "Job " + id + " was printed already; reporting it again";
            if (co_await _apiService.markJobAsComplete(job.jobId()) && self) {
                // Read again: the spool watch may have recorded a copy's end meanwhile.
                JobStore::Entry reported = _store->find(shopId, job.jobId()).value_or(*known);
                reported.state = JobStore::State::Reported;
                reported.reported = QDateTime::currentDateTimeUtc();
                JobStore::Step step = _stepOf(reported);
                co_await _commit(std::move(step));
            }
        }
    } catch (const std::exception &error) {
        qCCritical(lcJobs).noquote() << "Error processing job " + id + ": " + QString::fromUtf8(error.what());
        raised = true;
    } catch (...) {
        qCCritical(lcJobs).noquote() << "Error processing job " + id + ": unknown error";
        raised = true;
    }
    if (raised && self)
        co_await _fail(_shopId(), job.jobId(), JobFailure::PrintFailed, QString());
    if (self)
        emit changed();
}

QCoro::Task<std::optional<std::vector<PrinterRecord>>> JobManager::_queuesInUse()
{
    std::vector<PrinterRecord> queues;
    const PrinterList list = co_await _printService.backend().listPrinters(std::make_shared<PrinterCall>());
    // Without the list the queues in use are not known, and a job looked for in none would be sent again.
    if (!list.error.isEmpty())
        co_return std::nullopt;
    QStringList ids;
    if (const std::optional<PrinterRecord> fallback = chooseDefaultPrinter(list.printers))
        ids << fallback->id;
    for (const QString &chosen : {_printService.shopPrinters().gray, _printService.shopPrinters().color})
        if (!chosen.isEmpty())
            ids << chosen;
    for (const JobStore::Entry &entry : _store->entries())
        if (!entry.printerId.isEmpty())
            ids << entry.printerId;
    ids.removeDuplicates();
    for (const QString &id : ids) {
        const auto listed = std::find_if(list.printers.begin(), list.printers.end(),
                                         [&id](const PrinterRecord &printer) { return printer.id == id; });
        // A queue that is gone took its jobs with it (CUPS cancels them, Windows deletes them): none to find there.
        if (listed != list.printers.end())
            queues.push_back(*listed);
    }
    co_return queues;
}

QCoro::Task<void> JobManager::_newJob(PrintJob job, JobStore::Entry entry)
{
    const QDateTime lost = _store->lostRecordSince();
    if (!lost.isValid()) {
        co_await _sendJob(job, entry);
        co_return;
    }
    // The record of jobs was set aside lately: this job may have printed under the record that was lost. The spooler
    // keeps what it printed (CUPS its history, Windows the copies the agent retained), so it is asked first.
    qCInfo(lcJobs).noquote() << QStringLiteral("Job %1: looking for its copies in the printers' queues, since the "
                                               "record of jobs was set aside on %2")
                                    .arg(job.jobId())
                                    .arg(lost.toString(Qt::ISODate));
    const QPointer<JobManager> self(this);
    std::optional<std::vector<PrinterRecord>> queues = co_await _queuesInUse();
    if (!self)
        co_return;
    if (!queues) {
        qCWarning(lcJobs).noquote() << QStringLiteral("Job %1 waits for the next poll: the printers could not be "
                                                      "listed, so the queues that may hold it are not known")
                                           .arg(job.jobId());
        co_return;
    }
    const QDateTime since = lost.addDays(-JobStore::kLostRecordDays);
    JobResume::Outcome outcome = co_await _resume.lookUpLost(entry, std::move(*queues), since);
    if (!self)
        co_return;
    co_await _goOn(job, std::move(outcome));
}

QCoro::Task<void> JobManager::_goOn(PrintJob job, JobResume::Outcome outcome)
{
    const QPointer<JobManager> self(this);
    JobStore::Entry &entry = outcome.entry;
    for (const QString &title : outcome.unsure) {
        const QString why =
            QStringLiteral("the printer's queue no longer lists %1, which may not have printed").arg(title);
        qCWarning(lcJobs).noquote() << "Job " + QString::number(job.jobId()) + ": " + why;
        _spoolWatch->tellNotPrinted(job.jobId(), why);
    }
    // What the spooler said is on the disk before anything else goes to it.
    if (!entry.copyStates.isEmpty() || _store->find(entry.shopId, entry.jobId)) {
        JobStore::Step step = _stepOf(entry, jobhistory::progress(entry.copyStates, entry.copies, _rates()));
        if (!co_await _commit(std::move(step)) || !self)
            co_return;
    }
    switch (outcome.next) {
    case JobResume::Outcome::Next::Wait:
        qCWarning(lcJobs).noquote() << "Job " + QString::number(job.jobId()) +
                                           " waits for the next poll: " + outcome.why;
        break;
    case JobResume::Outcome::Next::Finish:
        co_await _finishJob(job, entry);
        break;
    case JobResume::Outcome::Next::Send:
        qCInfo(lcJobs).noquote() << QStringLiteral(
                                        "Job %1: %2 of %3 copies are in the printer's queue; sending the rest")
                                        .arg(job.jobId())
                                        .arg(entry.copies - copyfate::toSend(entry.copyStates, entry.copies).size())
                                        .arg(entry.copies);
        co_await _sendJob(job, entry);
        break;
    }
}

QCoro::Task<void> JobManager::_sendJob(PrintJob job, JobStore::Entry entry)
{
    const QPointer<JobManager> self(this);
    const QString id = QString::number(job.jobId());
    // A printer the shop chose, or the one the job's first copies went to, that is not there now is not replaced by
    // another: the job waits, and is not downloaded each poll meanwhile.
    const bool isColor = job.color().toLower() == QStringLiteral("color");
    const QString wanted = entry.printerId.isEmpty() ? _printService.shopPrinters().forJob(isColor) : entry.printerId;
    // The shop may choose again while the job is at work: a printer no longer chosen is nothing to tell it about.
    const auto stillWanted = [this, fixed = !entry.printerId.isEmpty(), isColor, wanted] {
        return fixed || _printService.shopPrinters().forJob(isColor) == wanted;
    };
    // The default too: its queue may refuse jobs.
    const PrinterRoute route = co_await _printService.route(wanted);
    if (!self)
        co_return;
    if (route.failure == JobFailure::PrinterMissing || route.failure == JobFailure::NotAccepting) {
        co_await _waitForPrinter(job, route.name, stillWanted(), route.failure);
        co_return;
    }
    const std::optional<QByteArray> bytes = co_await _downloadFile(job.fileUrl());
    if (!self)
        co_return;
    if (!bytes) {
        qCCritical(lcJobs).noquote() << "Failed to download file for job " + id;
        co_await _fail(entry.shopId, job.jobId(), JobFailure::DownloadFailed, QString());
        co_return;
    }
    JobSending sending;
    // Copies of one job all go to one printer, also when the choice changed since the first went out.
    sending.printerId = entry.printerId;
    sending.copies = copyfate::toSend(entry.copyStates, entry.copies);
    // The hooks run while the print is awaited below, so the entry they update lives on. Each records the step before
    // the next print request (or the report) and answers whether it could.
    JobStore::Entry *const current = &entry;
    // A naming comes while its copy is at the spooler: written at once, and awaited before the next step.
    auto named = std::make_shared<std::deque<QCoro::Task<bool>>>();
    const auto namedRecorded = [named]() -> QCoro::Task<bool> {
        bool all = true;
        while (!named->empty()) {
            QCoro::Task<bool> pending = std::move(named->front());
            named->pop_front();
            all = co_await pending && all;
        }
        co_return all;
    };
    sending.beforeSending = [this, current](const PrinterRecord &printer, const SentDocument &sent) {
        current->printerId = printer.id;
        current->printerName = printer.displayName;
        // A second attempt keeps the first one's start: a lookup in the spooler must see both.
        if (!current->started.isValid())
            current->started = QDateTime::currentDateTimeUtc();
        // Nothing goes to the spooler before the store has the job on the disk.
        return _commit(_stepOf(*current, jobhistory::sending(printerNameOf(*current), sent)));
    };
    sending.beforeCopy = [this, current, namedRecorded](qint64 copy) -> QCoro::Task<bool> {
        if (!co_await namedRecorded())
            co_return false;
        copyfate::tried(current->copyStates, copy);
        // On the disk before the request goes: a restart then knows this copy may be in the spooler.
        JobStore::Step step = _stepOf(*current);
        co_return co_await _commit(std::move(step));
    };
    sending.copyNamed = [this, current, named](qint64 copy, qint64 spoolerJobId, bool retained) {
        copyfate::named(current->copyStates, copy, spoolerJobId, retained);
        named->push_back(_commit(_stepOf(*current)));
    };
    sending.copyTaken = [this, current, namedRecorded](qint64 copy, qint64 spoolerJobId,
                                                       bool retained) -> QCoro::Task<bool> {
        if (!co_await namedRecorded())
            co_return false;
        copyfate::taken(current->copyStates, copy, spoolerJobId, retained);
        JobStore::Step step = _stepOf(*current, jobhistory::progress(current->copyStates, current->copies, _rates()));
        co_return co_await _commit(std::move(step));
    };
    sending.stopBeforeCopy = [this] { return _stopBetweenCopies; };
    sending.spoolRoomShort = [this, current, jobId = job.jobId()](qint64, qint64, qint64) {
        emit spoolRoomShort(jobId, printerNameOf(*current));
    };
    const PrintResult printed = co_await _printService.printJob(*bytes, job.copies(), isColor,
                                                                QStringLiteral("Job_") + id, job.layout(), sending);
    // A naming that came last is on the disk (or known not to be) before anything else follows.
    const bool namingRecorded = co_await namedRecorded();
    if (!self)
        co_return;
    const bool failed = !printed.printed && !printed.stopped;
    if (failed && printed.failedCopy > 0) {
        const qint64 left = printed.failedCall ? printed.failedCall->spoolerJobId() : 0;
        copyfate::failed(entry.copyStates, printed.failedCopy, left);
        if (printed.failedCall && !printed.failedCall->isFinished())
            _unfinishedCalls.insert({entry.shopId, entry.jobId}, Unfinished{printed.failedCall, printed.failedCopy});
    }
    if (printed.unrecorded || !namingRecorded || _paused()) {
        // What went out is kept in memory and written once the store takes writes again; the job goes on from there.
        qCWarning(lcJobs).noquote() << "Job " + id + " stops where it is: its progress could not be recorded";
        JobStore::Step step = _stepOf(entry);
        co_await _commit(std::move(step));
    } else if (printed.stopped) {
        qCInfo(lcJobs).noquote() << QStringLiteral("Job %1: %2 of %3 copies are in the printer's queue; the rest are "
                                                   "sent at the next start")
                                        .arg(id)
                                        .arg(entry.copies - copyfate::toSend(entry.copyStates, entry.copies).size())
                                        .arg(entry.copies);
        JobStore::Step step = _stepOf(entry);
        co_await _commit(std::move(step));
    } else if (printed.printed) {
        co_await _finishJob(job, entry);
    } else if (printed.failure == JobFailure::PrinterMissing) {
        co_await _waitForPrinter(job, printed.printer, stillWanted(), JobFailure::PrinterMissing);
    } else {
        qCCritical(lcJobs).noquote() << "Failed to print job " + id;
        // Nothing went out when the print failed before its first request. Once a request went out, even one that
        // failed at once, the spooler is asked before the job is sent again: a server that did not answer may yet
        // have made the job.
        co_await _fail(entry.shopId, job.jobId(), printed.failure, printed.printer,
                       entry.started.isValid() ? &entry : nullptr);
    }
}

QCoro::Task<void> JobManager::_resumeJob(PrintJob job, JobStore::Entry entry)
{
    const QPointer<JobManager> self(this);
    const QString id = QString::number(job.jobId());
    const auto unfinished = _unfinishedCalls.constFind({entry.shopId, entry.jobId});
    if (unfinished != _unfinishedCalls.cend()) {
        if (!unfinished->call->isFinished()) {
            qCInfo(lcJobs).noquote() << "Job " + id +
                                            " waits: a print request given up on is still at work, and may yet "
                                            "reach the printer";
            co_return;
        }
        // The job it made in the end, if any, is the spooler's to say about.
        copyfate::failed(entry.copyStates, unfinished->copy, unfinished->call->spoolerJobId());
        _unfinishedCalls.remove({entry.shopId, entry.jobId});
    }
    JobResume::Outcome outcome = co_await _resume.resume(entry);
    if (!self)
        co_return;
    co_await _goOn(job, std::move(outcome));
}

QCoro::Task<void> JobManager::_finishJob(PrintJob job, JobStore::Entry entry)
{
    const QPointer<JobManager> self(this);
    entry.state = JobStore::State::Spooled;
    // Every copy is in the spooler's hands: printed once the spooler is done with each. A copy the spooler named no
    // job for cannot be followed, so it counts as printed now.
    copyfate::endUnfollowable(entry.copyStates);
    JobStore::Step spooled = _stepOf(entry, jobhistory::progress(entry.copyStates, entry.copies, _rates()));
    if (!co_await _commit(std::move(spooled)) || !self)
        co_return;
    _spoolWatch->watch(entry.shopId, job.jobId(), printerOf(entry), copyfate::following(entry.copyStates),
                       copyfate::retainedIds(entry.copyStates));
    _printerWatch->follow(printerOf(entry), job.jobId(), copyfate::following(entry.copyStates));
    // A failed report is logged by the API client; the job was printed, so it counts all the same.
    if (co_await _apiService.markJobAsComplete(job.jobId()) && self) {
        // Read again: the spool watch may have recorded a copy's end meanwhile.
        JobStore::Entry reported = _store->find(entry.shopId, entry.jobId).value_or(entry);
        reported.state = JobStore::State::Reported;
        reported.reported = QDateTime::currentDateTimeUtc();
        JobStore::Step step = _stepOf(reported);
        co_await _commit(std::move(step));
    }
    if (!self)
        co_return;
    _lastJob = job;
    ++_totalJobsToday;
    qCInfo(lcJobs).noquote() << "Job " + QString::number(job.jobId()) + " completed successfully";
}

QCoro::Task<void> JobManager::_waitForPrinter(PrintJob job, QString printer, bool tell, JobFailure why)
{
    qCWarning(lcJobs).noquote() << QStringLiteral("Job %1 waits for the next poll: %2")
                                       .arg(job.jobId())
                                       .arg(jobFailureReason(why, printer).replace(0, 1, QLatin1Char('p')));
    if (tell)
        co_await _fail(_shopId(), job.jobId(), why, printer);
    // The dashboard shows it gone at once rather than at the next minute's look.
    _printerWatch->look();
}

QCoro::Task<void> JobManager::_fail(QString shopId, qint64 jobId, JobFailure failure, QString printer,
                                    const JobStore::Entry *entry)
{
    const QPointer<JobManager> self(this);
    JobStore::Step step;
    if (entry)
        step = _stepOf(*entry);
    step.shopId = shopId;
    step.jobId = jobId;
    step.history = jobhistory::failed(jobFailureReason(failure, printer));
    co_await _commit(std::move(step));
    if (self)
        emit jobFailed(jobId, failure, printer);
}

QString JobManager::_shopId() const
{
    return _apiService.shopId().value_or(QString());
}

void JobManager::setDownloadLimits(qint64 maxBytes, std::chrono::milliseconds deadline)
{
    _maxDownloadBytes = maxBytes;
    _downloadDeadline = deadline;
}

QCoro::Task<std::optional<QByteArray>> JobManager::_downloadFile(QString url, int *status)
{
    return downloadJobFile(_apiService.network(), std::move(url),
                           DownloadLimits{_maxDownloadBytes, _downloadDeadline, _apiService.inactivityTimeout()},
                           status);
}

QCoro::Task<QString> JobManager::printAgain(JobRecord job, qint64 copies)
{
    const QPointer<JobManager> self(this);
    // One print at a time: a reprint goes between two jobs, never beside one.
    while (_pollInFlight || _reprinting) {
        co_await qCoro(this, &JobManager::printPathFreed);
        if (!self)
            co_return QString();
    }
    const qint64 jobId = job.jobId;
    if (_paused())
        co_return QStringLiteral("Job %1 was not printed again: printing is paused, since jobs cannot be recorded on "
                                 "this PC (%2)")
            .arg(jobId)
            .arg(_recordingProblem);
    _reprinting = true;
    QString error;
    try {
        error = co_await _reprinter.reprint(std::move(job), std::clamp<qint64>(copies, 1, kMaxCopies));
    } catch (const std::exception &failure) {
        error = QStringLiteral("Job %1 was not printed again: %2").arg(jobId).arg(QString::fromUtf8(failure.what()));
    } catch (...) {
        error = QStringLiteral("Job %1 was not printed again").arg(jobId);
    }
    if (!self)
        co_return error;
    if (!error.isEmpty())
        qCCritical(lcJobs).noquote() << error;
    _reprinting = false;
    emit printPathFreed();
    if (std::exchange(_pollWhenDone, false))
        _poll();
    co_return error;
}

} // namespace zelmora
