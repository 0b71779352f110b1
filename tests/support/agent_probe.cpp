// The whole agent as the login item starts it, in a process of its own that a test or the soak run can kill at any
// moment and start again:
//
//   agent_probe --service URL [--poll-ms N] [--spool-ms N] [--die-before TITLE | --die-after TITLE |
//               --die-after-commit K | --die-after-report ID]
//
// URL is the stand-in service's base URL ("http://127.0.0.1:PORT"); N the poll interval (default the agent's real
// 5000 ms); --spool-ms how often the spool watch asks the printer system about printed copies. --die-before kills the
// process (SIGKILL, as a crash or a power cut ends it) the moment the print request titled TITLE ("Job_42 - Copy 2")
// is about to go out; --die-after the moment the printer system has taken it, before the agent has heard so;
// --die-after-commit the moment the job store has committed its K-th step of a job (1 is the first), before anything
// follows it; --die-after-report the moment the service has taken the report of job ID, before the agent records
// it. Everything else is the real agent's: "--autostart" (hidden window), the preferences and the
// keychain of the user it runs as (save the sign-in there first, e.g. with SignInStore, for it to poll), its per-user
// data folder, the single-instance lock, and the default printer of the print server CUPS_SERVER names.
//
// Standard output, one line each:
//   polling            start-up has finished and the saved sign-in has it polling
//   signed out         start-up has finished without a saved sign-in: it waits at its sign-in screen
//   printed ID         job ID was printed and counted
//   failed ID          job ID could not be printed (each time it fails)
// Standard error: the agent's warnings and errors, "LEVEL CATEGORY: MESSAGE". It runs until killed, or ends as the
// agent does (a quit request, a failed start-up with status 1, or status 3 when another agent of the user runs).
#include "build_config.h"
#include "platform/bundled_fonts.h"
#include "platform/login_item.h"
#include "platform/memory_policy.h"
#include "platform/preferences.h"
#include "platform/printer_backend.h"
#include "platform/secret_store.h"
#include "platform/single_instance.h"
#include "platform/system_tray.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/job_store.h"
#include "services/spool_watch.h"
#include "startup.h"
#include "support/forwarding_backend.h"
#include "support/recording_url_opener.h"
#include "zelmora_app.h"

#include <QApplication>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr int kUsageStatus = 2;
constexpr int kAnotherAgentStatus = 3;

struct Options
{
    QString serviceUrl;
    std::chrono::milliseconds pollInterval = zelmora::JobManager::kPollInterval;
    std::optional<std::chrono::milliseconds> spoolInterval;
    QString dieBefore;
    QString dieAfter;
    int dieAfterCommit = 0;
    qint64 dieAfterReport = 0;
};

[[noreturn]] void dieNow()
{
#ifdef Q_OS_WIN
    TerminateProcess(GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

// The platform's printer system, except that the process dies at one print request, before or after it.
class DyingBackend : public ForwardingBackend
{
public:
    DyingBackend(QString before, QString after)
        : ForwardingBackend(zelmora::makePlatformPrinterBackend()), _before(std::move(before)), _after(std::move(after))
    {}

    QCoro::Task<zelmora::PrintOutcome> print(zelmora::PrinterRecord printer, QString documentName,
                                             zelmora::DocumentSource document, zelmora::PageFormat format,
                                             zelmora::PrintSettings settings,
                                             std::shared_ptr<zelmora::PrinterCall> call) override
    {
        if (documentName == _before)
            dieNow();
        const zelmora::PrintOutcome outcome =
            co_await inner().print(std::move(printer), documentName, std::move(document), format, settings, call);
        if (documentName == _after && outcome.error.isEmpty())
            dieNow();
        co_return outcome;
    }

private:
    QString _before;
    QString _after;
};

std::optional<Options> parseArguments(const QStringList &arguments)
{
    Options options;
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        const QString &name = arguments.at(i);
        const QString &value = arguments.at(i + 1);
        if (name == QLatin1String("--service")) {
            options.serviceUrl = value;
        } else if (name == QLatin1String("--poll-ms")) {
            bool ok = false;
            const qint64 ms = value.toLongLong(&ok);
            if (!ok || ms <= 0)
                return std::nullopt;
            options.pollInterval = std::chrono::milliseconds(ms);
        } else if (name == QLatin1String("--spool-ms")) {
            bool ok = false;
            const qint64 ms = value.toLongLong(&ok);
            if (!ok || ms <= 0)
                return std::nullopt;
            options.spoolInterval = std::chrono::milliseconds(ms);
        } else if (name == QLatin1String("--die-after-commit")) {
            bool ok = false;
            options.dieAfterCommit = value.toInt(&ok);
            if (!ok || options.dieAfterCommit <= 0)
                return std::nullopt;
        } else if (name == QLatin1String("--die-after-report")) {
            bool ok = false;
            options.dieAfterReport = value.toLongLong(&ok);
            if (!ok || options.dieAfterReport <= 0)
                return std::nullopt;
        } else if (name == QLatin1String("--die-before")) {
            options.dieBefore = value;
        } else if (name == QLatin1String("--die-after")) {
            options.dieAfter = value;
        } else {
            return std::nullopt;
        }
    }
    if (arguments.size() % 2 != 0 || options.serviceUrl.isEmpty())
        return std::nullopt;
    return options;
}

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The report line the API client writes once the service has taken a job's report; dying on it is dying between the
// report and its record.
QString g_dieOnReport;

// Debug and info lines would drown what matters to whoever reads this process's output.
void logHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!g_dieOnReport.isEmpty() && message == g_dieOnReport)
        dieNow();
    const char *level = nullptr;
    switch (type) {
    case QtWarningMsg:
        level = "warning";
        break;
    case QtCriticalMsg:
        level = "critical";
        break;
    case QtFatalMsg:
        level = "fatal";
        break;
    default:
        return;
    }
    std::fprintf(stderr, "%s %s: %s\n", level, context.category ? context.category : "default",
                 message.toLocal8Bit().constData());
    std::fflush(stderr);
}

// As the agent names itself: its stores and its single-instance lock are found by these names.
void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelmora Agent"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(zelmora::build::kVersion));
}

// What start-up left: polling, or the sign-in screen; then each job as it ends.
void reportStarted(zelmora::Agent &agent, const Options &options)
{
    if (!agent.started()) {
        zelmora::endFailedStartup(agent.failure(), false, zelmora::endProcessNow);
        return;
    }
    zelmora::JobManager *jobs = agent.jobManager();
    if (options.spoolInterval)
        jobs->spoolWatch().setTiming(*options.spoolInterval, zelmora::SpoolWatch::kLongWait);
    if (options.dieAfterCommit > 0)
        // Direct: called on the commit's own turn, before the step that waited for it goes on.
        QObject::connect(
            &jobs->jobStore(), &zelmora::JobStore::stepCommitted, jobs,
            [left = options.dieAfterCommit](const QString &, qint64) mutable {
                if (--left == 0)
                    dieNow();
            },
            Qt::DirectConnection);
    say(jobs->isRunning() ? "polling" : "signed out");
    QObject::connect(jobs, &zelmora::JobManager::changed, jobs, [jobs, counted = jobs->totalJobsToday()]() mutable {
        if (jobs->totalJobsToday() <= counted)
            return;
        counted = jobs->totalJobsToday();
        say("printed " + QByteArray::number(jobs->lastJob() ? jobs->lastJob()->jobId() : -1));
    });
    QObject::connect(jobs, &zelmora::JobManager::jobFailed, jobs,
                     [](qint64 jobId) { say("failed " + QByteArray::number(jobId)); });
}

// Start-up waits for the secret store, which needs the event loop running: the task finishes on its own.
QCoro::Task<void> startAgent(zelmora::Agent &agent, QStringList arguments, Options options)
{
    co_await agent.start(std::move(arguments));
    reportStarted(agent, options);
}

} // namespace

int main(int argc, char *argv[])
{
    zelmora::applyMemoryPolicy();
    qInstallMessageHandler(logHandler);
    const std::optional<Options> options = parseArguments(zelmora::commandLineArguments(argc, argv));
    if (!options) {
        std::fprintf(stderr, "usage: agent_probe --service URL [--poll-ms N] [--spool-ms N] [--die-before TITLE | "
                             "--die-after TITLE | --die-after-commit K | --die-after-report ID]\n");
        return kUsageStatus;
    }
    QApplication application(argc, argv);
    nameApplication();
    zelmora::registerBundledFonts(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    QApplication::setQuitOnLastWindowClosed(false);

    zelmora::SingleInstance instance;
    const zelmora::SingleInstance::Claim claim = instance.claimOrHandOff(false);
    if (claim == zelmora::SingleInstance::Claim::AnotherAgent) {
        std::fprintf(stderr, "another agent of this user runs\n");
        return kAnotherAgentStatus;
    }
    if (!instance.listenError().isEmpty())
        qCritical().noquote() << "Later starts cannot reach this agent: " << instance.listenError();

    zelmora::Preferences preferences;
    zelmora::KeychainSecretStore secrets;
    const auto loginItem = zelmora::makePlatformLoginItem();
    // A test machine has no one to look at a browser.
    RecordingUrlOpener urlOpener;
    zelmora::Agent agent(preferences, secrets, *loginItem, urlOpener, options->serviceUrl, options->pollInterval);
    if (claim == zelmora::SingleInstance::Claim::LockUnavailable)
        zelmora::holdUntilLockTaken(instance, agent);
    if (!options->dieBefore.isEmpty() || !options->dieAfter.isEmpty())
        agent.setPrinterBackendFactory([before = options->dieBefore, after = options->dieAfter] {
            return std::make_unique<DyingBackend>(before, after);
        });
    zelmora::answerQuitRequests(instance, agent, zelmora::endProcessNow);
    if (options->dieAfterReport > 0)
        g_dieOnReport = zelmora::ApiService::reportedLine(options->dieAfterReport);
    startAgent(agent, {QStringLiteral("--autostart")}, *options);
    const int status = application.exec();
    if (agent.app())
        agent.app()->removeTrayIcon();
    zelmora::endProcessNow(status);
}
