#include "services/job_manager.h"

#include "logging.h"
#include "services/api_service.h"
#include "services/http_exchange.h"
#include "services/print_service.h"

#include <QNetworkRequest>
#include <QUrl>

#include <utility>

namespace zelmora {

JobManager::JobManager(ApiService &apiService, PrintService &printService, std::chrono::milliseconds pollInterval,
                       QObject *parent)
    : QObject(parent), _apiService(apiService), _printService(printService), _pollInterval(pollInterval)
{}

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
    if (std::exchange(_pollWhenDone, false))
        _poll();
}

QCoro::Task<void> JobManager::_processJob(PrintJob job)
{
    const QString id = QString::number(job.jobId());
    try {
        if (_printedUnreported.contains(job.jobId())) {
            qCInfo(lcJobs).noquote() << "Job " + id + " was printed already; reporting it again";
            if (co_await _apiService.markJobAsComplete(job.jobId()))
                _printedUnreported.remove(job.jobId());
        } else if (const std::optional<QByteArray> bytes = co_await _downloadFile(job.fileUrl()); !bytes) {
            qCCritical(lcJobs).noquote() << "Failed to download file for job " + id;
            emit jobFailed(job.jobId(), JobFailure::DownloadFailed);
        } else {
            const bool isColor = job.color().toLower() == QStringLiteral("color");
            const PrintResult printed = co_await _printService.printJob(*bytes, job.copies(), isColor,
                                                                        QStringLiteral("Job_") + id, job.layout());
            if (printed.printed) {
                // A failed report is logged by the API client; the job was printed, so it counts all the same.
                if (!co_await _apiService.markJobAsComplete(job.jobId()))
                    _printedUnreported.insert(job.jobId());
                _lastJob = job;
                ++_totalJobsToday;
                qCInfo(lcJobs).noquote() << "Job " + id + " completed successfully";
            } else {
                qCCritical(lcJobs).noquote() << "Failed to print job " + id;
                emit jobFailed(job.jobId(), printed.failure, printed.printer);
            }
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

QCoro::Task<std::optional<QByteArray>> JobManager::_downloadFile(QString url)
{
    try {
        const QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid())
            throw std::invalid_argument(
                QStringLiteral("Invalid URL '%1': %2").arg(url, parsed.errorString()).toStdString());
        // The server names the file; only web downloads, so no answer can make the agent print a local file.
        const QString scheme = parsed.scheme().toLower();
        if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
            throw std::invalid_argument(
                QStringLiteral("Only http and https downloads are allowed, not '%1'").arg(url).toStdString());
        const HttpResult result = co_await exchange(_apiService.network(), QNetworkRequest(parsed), "GET", {},
                                                    _apiService.inactivityTimeout());
        if (!result.answered)
            throw std::runtime_error(result.error.toStdString());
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

} // namespace zelmora
