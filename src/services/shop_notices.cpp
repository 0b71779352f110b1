#include "services/shop_notices.h"

#include "platform/notifier.h"
#include "services/job_manager.h"
#include "services/print_service.h"
#include "services/spool_watch.h"

#include <QPointer>

namespace zelmora {

ShopNotices::ShopNotices(JobManager &jobManager, PrintService &printService, Notifier &notifier,
                         std::chrono::milliseconds printerCheckInterval, QObject *parent)
    : QObject(parent), _jobManager(jobManager), _printService(printService), _notifier(notifier)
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
    connect(&_jobManager, &JobManager::changed, this, &ShopNotices::_followRunning);
    _printService.setJobSentListener([this](const PrinterRecord &printer) { _checkPrinter(printer); });
    _printerTimer.setInterval(printerCheckInterval);
    connect(&_printerTimer, &QTimer::timeout, this, [this] { _checkDefaultPrinter(); });
    // The agent may already run: start-up starts it before the tray, and with it this, exists.
    _followRunning();
}

ShopNotices::~ShopNotices()
{
    _printService.setJobSentListener({});
}

void ShopNotices::_jobFailed(qint64 jobId, JobFailure failure, const QString &printer)
{
    if (_failedJobs.contains(jobId))
        return;
    _failedJobs.insert(jobId);
    _notifier.notify(QStringLiteral("Job %1 could not be printed").arg(jobId), jobFailureReason(failure, printer));
}

void ShopNotices::_followRunning()
{
    if (!_jobManager.isRunning()) {
        _printerTimer.stop();
        return;
    }
    if (_printerTimer.isActive())
        return;
    _printerTimer.start();
    // A look at once when the agent starts, unless one was taken within the interval (a quick stop and start).
    if (!_sinceLastCheck.isValid() || _sinceLastCheck.elapsed() >= _printerTimer.interval())
        _checkDefaultPrinter();
}

QCoro::Task<void> ShopNotices::_checkDefaultPrinter()
{
    // One look at a time, so answers cannot arrive out of order; a look already under way answers this one too.
    if (_checking)
        co_return;
    _checking = true;
    _sinceLastCheck.start();
    QPointer<ShopNotices> self(this);
    try {
        const PrinterList list = co_await _printService.backend().listPrinters(std::make_shared<PrinterCall>());
        if (!self)
            co_return;
        // A print server that does not answer or has no printer is the jobs' concern: they fail and say so.
        if (const std::optional<PrinterRecord> printer = chooseDefaultPrinter(list.printers);
            printer && list.error.isEmpty()) {
            const PrinterStatus status =
                co_await _printService.backend().printerStatus(*printer, std::make_shared<PrinterCall>());
            if (!self)
                co_return;
            _tell(*printer, status);
        }
    } catch (...) {
        // The state stays as last seen; the next look tries again.
    }
    if (self)
        _checking = false;
}

QCoro::Task<void> ShopNotices::_checkPrinter(PrinterRecord printer)
{
    if (_checking)
        co_return;
    _checking = true;
    QPointer<ShopNotices> self(this);
    try {
        const PrinterStatus status =
            co_await _printService.backend().printerStatus(printer, std::make_shared<PrinterCall>());
        if (!self)
            co_return;
        _tell(printer, status);
    } catch (...) {
    }
    if (self)
        _checking = false;
}

void ShopNotices::_tell(const PrinterRecord &printer, const PrinterStatus &status)
{
    if (!status.known)
        return;
    const bool wasNotReady = _notReady.contains(printer.id);
    if (!status.ready && !wasNotReady) {
        _notReady.insert(printer.id);
        _notifier.notify(QString::fromLatin1(kTitle),
                         QStringLiteral("Printer %1 is not ready: %2. Jobs wait in its queue.")
                             .arg(printer.displayName, status.reason));
    } else if (status.ready && wasNotReady) {
        _notReady.remove(printer.id);
        _notifier.notify(QString::fromLatin1(kTitle),
                         QStringLiteral("Printer %1 is ready again.").arg(printer.displayName));
    }
}

} // namespace zelmora
