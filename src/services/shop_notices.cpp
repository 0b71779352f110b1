#include "services/shop_notices.h"

#include "platform/notifier.h"
#include "platform/print_plan.h"
#include "services/job_manager.h"
#include "services/printer_watch.h"
#include "services/spool_watch.h"

namespace zelmora {

ShopNotices::ShopNotices(JobManager &jobManager, Notifier &notifier, std::chrono::milliseconds printerCheckInterval,
                         QObject *parent)
    : QObject(parent), _jobManager(jobManager), _notifier(notifier)
{
    connect(&_jobManager, &JobManager::jobFailed, this, &ShopNotices::_jobFailed);
    connect(&_jobManager.spoolWatch(), &SpoolWatch::notPrinted, this, [this](qint64 jobId, const QString &reason) {
        _notifier.notify(QString::fromLatin1(kTitle),
                         QStringLiteral("Job %1 was not printed: %2").arg(jobId).arg(reason));
    });
    static_assert(SpoolWatch::kLongWait == std::chrono::minutes(10), "the notice names the wait");
    connect(&_jobManager.spoolWatch(), &SpoolWatch::waitedLong, this, [this](qint64 jobId) {
        _notifier.notify(QString::fromLatin1(kTitle),
                         QStringLiteral("Job %1 has waited 10 minutes in the printer's queue").arg(jobId));
    });
    static_assert(kSpoolRoomNotice == std::chrono::minutes(3), "the notice names the wait");
    connect(&_jobManager, &JobManager::spoolRoomShort, this, [this](qint64 jobId, const QString &printer) {
        _notifier.notify(QString::fromLatin1(kTitle),
                         QStringLiteral("Job %1 has waited 3 minutes for disk space: the disk that holds the print "
                                        "queue of %2 is nearly full. It prints once earlier jobs have left the queue "
                                        "or space is freed.")
                             .arg(jobId)
                             .arg(printer));
    });
    connect(&_jobManager, &JobManager::recordingStopped, this, [this](const QString &reason) {
        _notifier.notify(
            QString::fromLatin1(kTitle),
            QStringLiteral("Jobs cannot be recorded on this PC: %1. Printing is paused until they can.").arg(reason));
    });
    connect(&_jobManager, &JobManager::recordingResumed, this, [this] {
        _notifier.notify(QString::fromLatin1(kTitle), QStringLiteral("Jobs can be recorded again; printing goes on."));
    });
    PrinterWatch &printers = _jobManager.printerWatch();
    printers.setInterval(printerCheckInterval);
    connect(&printers, &PrinterWatch::changed, this, &ShopNotices::_printersChanged);
    connect(&_jobManager, &JobManager::printersChosen, this, [this] { _toldMissing.clear(); });
    // Every start and stop announces a change.
    connect(&_jobManager, &JobManager::changed, this,
            [this] { _jobManager.printerWatch().setFollowing(_jobManager.isRunning()); });
    // The agent may already run: start-up starts it before the tray, and with it this, exists. The watch may have
    // looked already too.
    printers.setFollowing(_jobManager.isRunning());
    _printersChanged();
}

ShopNotices::~ShopNotices() = default;

bool ShopNotices::isCheckingPrinter() const
{
    return _jobManager.printerWatch().isLooking();
}

void ShopNotices::_jobFailed(qint64 jobId, JobFailure failure, const QString &printer)
{
    // The job waits for its printer rather than failing: the printer is what the shop must hear of.
    if (failure == JobFailure::PrinterMissing) {
        _tellMissing(printer);
        return;
    }
    if (failure == JobFailure::NotAccepting) {
        _tellNotAccepting(printer);
        return;
    }
    if (_failedJobs.contains(jobId))
        return;
    _failedJobs.insert(jobId);
    _notifier.notify(QStringLiteral("Job %1 could not be printed").arg(jobId), jobFailureReason(failure, printer));
}

void ShopNotices::_printersChanged()
{
    for (const PrinterInUse &printer : _jobManager.printerWatch().printers()) {
        if (!printer.listed) {
            _tellMissing(printer.id);
            continue;
        }
        _toldMissing.remove(printer.id);
        const PrinterStatus &status = printer.status;
        if (!status.known)
            continue;
        // Told by name, as a job that waits for the queue names it.
        if (!status.accepting)
            _tellNotAccepting(printer.name);
        else
            _toldNotAccepting.remove(printer.name);
        if (printer.unreachableJob > 0 && !_toldUnreachable.contains(printer.id)) {
            _toldUnreachable.insert(printer.id);
            _notifier.notify(QString::fromLatin1(kTitle),
                             QStringLiteral("Printer %1 cannot be reached: job %2 waits in its queue.")
                                 .arg(printer.name)
                                 .arg(printer.unreachableJob));
        } else if (printer.unreachableJob == 0) {
            _toldUnreachable.remove(printer.id);
        }
        const bool wasNotReady = _notReady.contains(printer.id);
        if (!status.ready && !wasNotReady) {
            _notReady.insert(printer.id);
            _notifier.notify(QString::fromLatin1(kTitle),
                             QStringLiteral("Printer %1 is not ready: %2. Jobs wait in its queue.")
                                 .arg(printer.name, status.reason));
        } else if (status.ready && wasNotReady) {
            _notReady.remove(printer.id);
            _notifier.notify(QString::fromLatin1(kTitle),
                             QStringLiteral("Printer %1 is ready again.").arg(printer.name));
        }
    }
}

void ShopNotices::_tellNotAccepting(const QString &printer)
{
    if (printer.isEmpty() || _toldNotAccepting.contains(printer))
        return;
    _toldNotAccepting.insert(printer);
    _notifier.notify(QString::fromLatin1(kTitle), printerNotAcceptingNotice(printer));
}

void ShopNotices::_tellMissing(const QString &printer)
{
    if (printer.isEmpty() || _toldMissing.contains(printer))
        return;
    _toldMissing.insert(printer);
    _notifier.notify(QString::fromLatin1(kTitle), printerMissingNotice(printer));
}

} // namespace zelmora
