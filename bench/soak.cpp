// Soak run: the whole agent, in a process of its own started as the login item starts it, polls the stand-in service
// at its real 5 s interval for a long time while a new job (1 to 3 copies) arrives every 20 s and faults strike at
// moments a seeded random generator picks: the agent killed (SIGKILL) and started again, at any moment or in the middle
// of a job; the print server frozen (shorter or longer than the agent waits for a printer call) or stopped and started
// again; the print queue stopped; the service answering 500s, stalling until the agent's timeout, cutting answers
// short, not listening, failing a download, and refusing or stalling completion reports. At the end it counts, from
// the print server's own job history, the jobs printed once, printed twice or more, lost and reported, and the agent's
// memory in each run and across its restarts.
//
// It needs root (for the private cupsd), no display and a private D-Bus session with an unlocked keyring, as the
// tests do: the agent's sign-in goes into that keyring under the agent's own name. From the repository root, after
// building the `soak` target (which builds `agent_probe` too) into build-soak:
//
//   private=$(mktemp -d /tmp/zelmora-soak.XXXXXX)
//   mkdir -p "$private"/{home,config,data,cache,runtime} && chmod 700 "$private/runtime"
//   env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$private/home"
//       XDG_CONFIG_HOME="$private/config" XDG_DATA_HOME="$private/data" XDG_CACHE_HOME="$private/cache"
//       XDG_RUNTIME_DIR="$private/runtime" QT_QPA_PLATFORM=offscreen
//       dbus-run-session -- sh -c 'printf zelmora-soak | gnome-keyring-daemon --unlock --components=secrets
//       --foreground >/dev/null 2>&1 & k=$!; sleep 1; build-soak/bench/soak "$@"; rc=$?; kill $k; exit $rc'
//       soak --seconds 600 --fault-every 10
//   rm -rf "$private"
//
// (the `env ... --fault-every 10` part is one command line, wrapped here). The keyring only unlocks with a non-empty
// password; this one guards a throw-away keyring in the private HOME.
//
// Arguments: `soak [MINUTES]` (default 30), or `--minutes N`, or `--seconds N` for a quick try; `--seed N` changes the
// fixed seed of the job mix and the fault moments; `--fault-every N` has a fault strike every N/2 to N seconds
// (default 30) and the same kind again no sooner than 4 N seconds after it last struck. The agent's preferences and
// data folder live in a temporary folder of the run, kept across its restarts. The exit code is 0 exactly when no job
// printed twice, none was lost and the agent's memory grew less than the goal within each run and across restarts.

#include "local_service.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/sign_in_store.h"
#include "support/cups_fixture.h"
#include "support/sample_documents.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <signal.h>

using namespace zelmora;
using namespace std::chrono_literals;
using local::CutOff;
using local::LocalService;
using local::QueuedJob;
using local::RecordedRequest;
using local::ScriptedResponse;

namespace {

const QString kShop = QStringLiteral("soak-shop");
const QString kQueue = QStringLiteral("soak");
const QByteArray kJobsPath = "/api/jobs.php";
const QByteArray kReportPath = "/api/job-complete.php";
constexpr std::chrono::milliseconds kJobEvery = 20s;
constexpr std::chrono::milliseconds kPollInterval = 5s; // the agent's own, which it keeps
// Jobs queued later than this before the end may still be on their way; they are pending, not lost.
constexpr std::chrono::milliseconds kLostAfter = 60s;
constexpr std::chrono::milliseconds kListenerDown = 8s; // one or two polls
constexpr std::chrono::milliseconds kQueueStopped = 30s;
// A killed agent comes back as a user or the login item would start it again.
constexpr std::chrono::milliseconds kRestartAfter = 2s;
// The agent gives up on a printer call after 120 s: the print server freezes shorter than that or longer.
constexpr std::pair kShortFreezeSeconds{10, 60};
constexpr std::pair kLongFreezeSeconds{130, 200};
// After the last fault: long enough for a stalled answer, a printer call given up on and a few polls.
constexpr std::chrono::milliseconds kDrain = 240s;
constexpr double kGrowthGoalMb = 10.0;

struct Options
{
    std::chrono::milliseconds duration = 30min;
    unsigned seed = 5521;
    std::chrono::seconds faultEvery = 30s;
};

std::optional<Options> parseArguments(const QStringList &arguments)
{
    Options options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        bool ok = false;
        if ((argument == "--seconds" || argument == "--minutes" || argument == "--seed" ||
             argument == "--fault-every") &&
            i + 1 < arguments.size()) {
            const qint64 value = arguments.at(++i).toLongLong(&ok);
            if (!ok || value <= 0)
                return std::nullopt;
            if (argument == "--seconds")
                options.duration = std::chrono::seconds(value);
            else if (argument == "--minutes")
                options.duration = std::chrono::minutes(value);
            else if (argument == "--fault-every")
                options.faultEvery = std::chrono::seconds(value);
            else
                options.seed = static_cast<unsigned>(value);
        } else {
            const qint64 minutes = argument.toLongLong(&ok);
            if (!ok || minutes <= 0)
                return std::nullopt;
            options.duration = std::chrono::minutes(minutes);
        }
    }
    return options;
}

// A process's memory in MB as the kernel counts it: VmRSS now, VmHWM the most it ever held; -1 once it is gone.
double residentMb(qint64 pid, const char *field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// Runs the event loop until `done` holds or the time is up.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

QElapsedTimer gClock;

QString stamp()
{
    const qint64 seconds = gClock.isValid() ? gClock.elapsed() / 1000 : 0;
    return QStringLiteral("[%1:%2]").arg(seconds / 60, 2, 10, QChar('0')).arg(seconds % 60, 2, 10, QChar('0'));
}

void say(const QString &line)
{
    std::printf("%s %s\n", qPrintable(stamp()), qPrintable(line));
    std::fflush(stdout);
}

// Warnings and errors go to standard error with the soak's clock, counted; the agent's own come the same way from
// its process. Debug and info lines would only drown them.
int gErrorLines = 0;

void logHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (type == QtCriticalMsg || type == QtFatalMsg)
        ++gErrorLines;
    std::fprintf(stderr, "%s soak %s: %s\n", qPrintable(stamp()), context.category ? context.category : "default",
                 qPrintable(message));
}

struct AgentRun
{
    qint64 pid = 0;
    qint64 startedMs = 0;
    qint64 firstJobMs = -1;
    qint64 lastSampleMs = -1;
    qint64 printed = 0;
    double firstJobRss = -1;
    double lastRss = -1;
    double peakRss = -1;
};

// The agent in a process of its own, started again after each end. What it says is relayed with the soak's clock;
// its memory is sampled at each job it prints, at every progress line and just before it is killed.
class AgentProcess
{
public:
    AgentProcess(QString program, QStringList arguments)
        : _program(std::move(program)), _arguments(std::move(arguments))
    {}
    ~AgentProcess()
    {
        if (isRunning())
            kill();
    }

    void start()
    {
        if (isRunning())
            return;
        _process = std::make_unique<QProcess>();
        QObject::connect(_process.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
        QObject::connect(_process.get(), &QProcess::readyReadStandardError, [this] { readErrors(); });
        QObject::connect(_process.get(), &QProcess::finished,
                         [this](int status, QProcess::ExitStatus how) { ended(status, how); });
        _process->start(_program, _arguments);
        if (!_process->waitForStarted(10000)) {
            say(QStringLiteral("could not start the agent: ") + _process->errorString());
            return;
        }
        _runs.append(AgentRun{_process->processId(), gClock.elapsed()});
        say(QStringLiteral("agent started (run %1, pid %2)").arg(_runs.size()).arg(_process->processId()));
    }

    // As a crash or a power cut would end it: no chance to finish anything.
    void kill() { end(SIGKILL); }
    // The soak's own end: an ordinary termination.
    void terminate() { end(SIGTERM); }

    bool isRunning() const { return _process && _process->state() != QProcess::NotRunning; }
    void sample()
    {
        if (!isRunning() || _runs.isEmpty())
            return;
        AgentRun &run = _runs.last();
        const double rss = residentMb(run.pid);
        if (rss < 0)
            return;
        run.lastRss = rss;
        run.lastSampleMs = gClock.elapsed();
        run.peakRss = std::max(run.peakRss, residentMb(run.pid, "VmHWM:"));
    }
    double rss() const { return isRunning() && !_runs.isEmpty() ? _runs.last().lastRss : -1; }
    const QList<AgentRun> &runs() const { return _runs; }
    qint64 printed() const { return _printed; }
    int kills() const { return _kills; }
    int endedOnItsOwn() const { return _endedOnItsOwn; }
    int errorLines() const { return _errorLines; }
    // Called when the agent ended without being told to.
    std::function<void()> onEndedOnItsOwn;

private:
    void end(int signal)
    {
        if (!isRunning())
            return;
        sample();
        _deliberateEnd = true;
        ::kill(pid_t(_process->processId()), signal);
        if (!_process->waitForFinished(30000))
            say(QStringLiteral("the agent did not end"));
        _deliberateEnd = false;
        if (signal == SIGKILL)
            ++_kills;
    }

    void ended(int status, QProcess::ExitStatus how)
    {
        readOutput();
        readErrors();
        if (_deliberateEnd)
            return;
        ++_endedOnItsOwn;
        say(how == QProcess::CrashExit ? QStringLiteral("the agent ended on its own: it crashed")
                                       : QStringLiteral("the agent ended on its own, status %1").arg(status));
        if (onEndedOnItsOwn)
            onEndedOnItsOwn();
    }

    void readOutput()
    {
        while (_process->canReadLine()) {
            const QByteArray line = _process->readLine().trimmed();
            if (line.startsWith("printed ")) {
                ++_printed;
                AgentRun &run = _runs.last();
                ++run.printed;
                sample();
                if (run.firstJobRss < 0) {
                    run.firstJobRss = run.lastRss;
                    run.firstJobMs = gClock.elapsed();
                }
                say(QStringLiteral("job %1 printed, agent RSS %2 MB")
                        .arg(QString::fromUtf8(line.mid(8)))
                        .arg(run.lastRss, 0, 'f', 1));
            } else if (line == "polling" || line == "signed out") {
                say(QStringLiteral("agent ") + QString::fromUtf8(line));
            }
        }
    }

    void readErrors()
    {
        _process->setReadChannel(QProcess::StandardError);
        while (_process->canReadLine()) {
            const QByteArray line = _process->readLine().trimmed();
            if (line.startsWith("critical ") || line.startsWith("fatal ") || line.startsWith("==") ||
                line.contains("runtime error"))
                ++_errorLines;
            std::fprintf(stderr, "%s agent %s\n", qPrintable(stamp()), line.constData());
        }
        _process->setReadChannel(QProcess::StandardOutput);
    }

    QString _program;
    QStringList _arguments;
    std::unique_ptr<QProcess> _process;
    QList<AgentRun> _runs;
    qint64 _printed = 0;
    int _kills = 0;
    int _endedOnItsOwn = 0;
    int _errorLines = 0;
    bool _deliberateEnd = false;
};

// One job as the print server keeps it.
struct ServerJob
{
    QString title;
    ipp_jstate_t state = IPP_JSTATE_PENDING;
    int kilobytes = 0; // 0: the server never got a document for it
};

// The queue's jobs, finished ones included; nothing when the server could not be asked.
std::optional<std::map<int, ServerJob>> readServerJobs(const CupsFixture &cups, const QString &queue)
{
    const int port = cups.server().section(QLatin1Char(':'), 1).toInt();
    http_t *http = httpConnect2("localhost", port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000, nullptr);
    if (!http)
        return std::nullopt;
    cups_job_t *listed = nullptr;
    const int count = cupsGetJobs2(http, &listed, queue.toUtf8().constData(), 0, CUPS_WHICHJOBS_ALL);
    httpClose(http);
    if (count < 0)
        return std::nullopt;
    std::map<int, ServerJob> jobs;
    for (int i = 0; i < count; ++i)
        jobs[listed[i].id] = ServerJob{QString::fromUtf8(listed[i].title), listed[i].state, listed[i].size};
    cupsFreeJobs(count, listed);
    return jobs;
}

enum class Fault
{
    Jobs500,
    JobsFailing,
    JobsStall,
    JobsCutShort,
    Report500,
    ReportStall,
    ReportsRefused,
    DownloadFails,
    ListenerDown,
    QueueStopped,
    ServerFrozen,
    ServerStopped,
    AgentKilled,
    AgentKilledInJob,
};

constexpr std::array kFaults{Fault::Jobs500,      Fault::JobsFailing,     Fault::JobsStall,      Fault::JobsCutShort,
                             Fault::Report500,    Fault::ReportStall,     Fault::ReportsRefused, Fault::DownloadFails,
                             Fault::ListenerDown, Fault::QueueStopped,    Fault::ServerFrozen,   Fault::ServerStopped,
                             Fault::AgentKilled,  Fault::AgentKilledInJob};

QString faultName(Fault fault)
{
    switch (fault) {
    case Fault::Jobs500:
        return QStringLiteral("one 500 from the jobs endpoint");
    case Fault::JobsFailing:
        return QStringLiteral("500s from the jobs endpoint for a while");
    case Fault::JobsStall:
        return QStringLiteral("one stalled jobs answer");
    case Fault::JobsCutShort:
        return QStringLiteral("one jobs answer cut short");
    case Fault::Report500:
        return QStringLiteral("one 500 from the completion report");
    case Fault::ReportStall:
        return QStringLiteral("one stalled completion report");
    case Fault::ReportsRefused:
        return QStringLiteral("completion reports refused for a while");
    case Fault::DownloadFails:
        return QStringLiteral("the next job's download fails once");
    case Fault::ListenerDown:
        return QStringLiteral("service stops listening");
    case Fault::QueueStopped:
        return QStringLiteral("print queue stopped");
    case Fault::ServerFrozen:
        return QStringLiteral("print server frozen");
    case Fault::ServerStopped:
        return QStringLiteral("print server stopped");
    case Fault::AgentKilled:
        return QStringLiteral("agent killed");
    case Fault::AgentKilledInJob:
        return QStringLiteral("agent killed in a job");
    }
    return {};
}

struct Fixture
{
    QString suffix;
    QByteArray bytes;
    QString color;
    QString layout;
};

struct Queued
{
    qint64 copies = 1;
    qint64 queuedAtMs = 0;
};

class Soak
{
public:
    Soak(const Options &options, CupsFixture &cups, LocalService &service, AgentProcess &agent)
        : _options(options), _cups(cups), _service(service), _agent(agent), _jobRandom(options.seed),
          _faultRandom(options.seed ^ 0x5eed5eedU)
    {
        // Made once and shared by every job (QByteArray is implicitly shared), so the stand-in's store of job files
        // stays small over a long run.
        const QByteArray pdf1 = makePdf(1, QColor(200, 100, 50));
        const QByteArray pdf3 = makePdf(3, QColor(40, 160, 90));
        const QByteArray photo = makeJpeg(1200, 900, QColor(20, 120, 220));
        const QByteArray small = makeJpeg(640, 480, QColor(220, 40, 60));
        _fixtures = {{"pdf", pdf1, "bw", "1"},    {"pdf", pdf3, "bw", "2"},     {"pdf", pdf1, "color", "1"},
                     {"pdf", pdf3, "color", "2"}, {"jpg", photo, "color", "1"}, {"jpg", small, "bw", "1"},
                     {"jpg", small, "color", "2"}};
        _servicePort = service.port();
    }

    int run();

private:
    void queueJob();
    void scheduleFault();
    void strike();
    void strike(Fault fault);
    void killAgent(const QString &why);
    void restoreListener();
    void restoreQueue();
    void thawServer();
    void restartServer();
    void answerJobs();
    void acceptReports();
    void restoreAll();
    void startAgent()
    {
        if (!_finished)
            _agent.start();
    }
    bool printerFaultOn() const { return _queueStopped || _cups.schedulerPaused() || !_cups.schedulerRunning(); }
    void readPrintServer();
    void progress();
    int seconds(std::pair<int, int> range)
    {
        return std::uniform_int_distribution<int>(range.first, range.second)(_faultRandom);
    }

    const Options &_options;
    CupsFixture &_cups;
    LocalService &_service;
    AgentProcess &_agent;
    // Apart, so that the fault moments do not shift with the job mix and the other way round.
    std::mt19937 _jobRandom;
    std::mt19937 _faultRandom;
    QList<Fixture> _fixtures;
    quint16 _servicePort = 0;

    qint64 _nextJobId = 1;
    std::map<qint64, Queued> _queued;
    bool _failNextDownload = false;
    bool _listenerDown = false;
    bool _queueStopped = false;
    bool _jobsFailing = false;
    bool _reportsRefused = false;
    // Milliseconds after the agent asks for the next job's file at which it is killed; none when not armed.
    std::optional<int> _killInJob;
    bool _ending = false;
    // The agent was ended for good: it is not started again.
    bool _finished = false;
    int _cutShorts = 0;
    std::map<Fault, qint64> _lastStruck;
    std::map<Fault, int> _struck;
    int _longFreezes = 0;
    // Every job the print server ever showed, by its id there, as last seen: read now and then, so that a server that
    // forgets old jobs cannot hide one.
    std::map<int, ServerJob> _serverJobs;
    int _serverReadsFailed = 0;

    // Owns the soak's connections and timed steps, so none outlives it.
    QObject _context;
    QTimer _jobTimer;
    QTimer _faultTimer;
    QTimer _progressTimer;
};

void Soak::queueJob()
{
    const qint64 id = _nextJobId++;
    const Fixture &fixture =
        _fixtures.at(std::uniform_int_distribution<qsizetype>(0, _fixtures.size() - 1)(_jobRandom));
    const qint64 copies = std::uniform_int_distribution<qint64>(1, 3)(_jobRandom);
    const QString name = QStringLiteral("job%1.%2").arg(id).arg(fixture.suffix);
    if (_failNextDownload) {
        _service.script(QStringLiteral("/files/%1/%2").arg(id).arg(name).toUtf8(),
                        ScriptedResponse{500, "{\"status\":\"error\"}", "application/json", false});
        _failNextDownload = false;
    }
    _service.queueJob(kShop, QueuedJob{id, name, fixture.bytes, copies, fixture.color, fixture.layout, {}});
    _queued[id] = Queued{copies, gClock.elapsed()};
}

void Soak::scheduleFault()
{
    // Each kind keeps its own spacing, so over a long run every kind strikes about as often as that spacing allows,
    // at moments that vary against the poll and job timers.
    const int every = int(std::chrono::duration_cast<std::chrono::milliseconds>(_options.faultEvery).count());
    _faultTimer.start(std::uniform_int_distribution<int>(every / 2, every)(_faultRandom));
}

void Soak::strike()
{
    const qint64 now = gClock.elapsed();
    const qint64 spacing = 4 * std::chrono::duration_cast<std::chrono::milliseconds>(_options.faultEvery).count();
    QList<Fault> eligible;
    for (Fault fault : kFaults) {
        const auto last = _lastStruck.find(fault);
        if (last != _lastStruck.end() && now - last->second < spacing)
            continue;
        bool busy = false;
        switch (fault) {
        case Fault::JobsFailing:
            busy = _jobsFailing;
            break;
        case Fault::ReportsRefused:
            busy = _reportsRefused;
            break;
        case Fault::ListenerDown:
            busy = _listenerDown;
            break;
        case Fault::QueueStopped:
        case Fault::ServerFrozen:
        case Fault::ServerStopped:
            busy = printerFaultOn();
            break;
        case Fault::AgentKilled:
            busy = !_agent.isRunning();
            break;
        case Fault::AgentKilledInJob:
            busy = !_agent.isRunning() || _killInJob.has_value();
            break;
        default:
            break;
        }
        if (!busy)
            eligible << fault;
    }
    if (!eligible.isEmpty()) {
        const Fault fault = eligible.at(std::uniform_int_distribution<qsizetype>(0, eligible.size() - 1)(_faultRandom));
        _lastStruck[fault] = now;
        ++_struck[fault];
        strike(fault);
    }
    scheduleFault();
}

void Soak::strike(Fault fault)
{
    const QString name = faultName(fault);
    switch (fault) {
    case Fault::Jobs500:
        say(QStringLiteral("fault: ") + name);
        _service.script(kJobsPath, ScriptedResponse{500, "{}", "application/json", false});
        break;
    case Fault::JobsFailing: {
        const int failing = seconds({15, 45});
        say(QStringLiteral("fault: %1 (%2 s)").arg(name).arg(failing));
        _service.setOverride(kJobsPath, ScriptedResponse{500, "{}", "application/json", false});
        _jobsFailing = true;
        QTimer::singleShot(std::chrono::seconds(failing), &_context, [this] { answerJobs(); });
        break;
    }
    case Fault::JobsStall:
        say(QStringLiteral("fault: ") + name);
        _service.script(kJobsPath, ScriptedResponse{.stall = true});
        break;
    case Fault::JobsCutShort: {
        say(QStringLiteral("fault: ") + name);
        ScriptedResponse cut{200, R"({"status":"success","job_id":999999,"file_url":"http:\/\/127.0.0.1:1\/x"})"};
        cut.sentBodyBytes = 20;
        cut.cutOff = (_cutShorts++ % 2 == 0) ? CutOff::Reset : CutOff::Close;
        _service.script(kJobsPath, cut);
        break;
    }
    case Fault::Report500:
        say(QStringLiteral("fault: ") + name);
        _service.script(kReportPath, ScriptedResponse{500, "{}", "application/json", false});
        break;
    case Fault::ReportStall:
        say(QStringLiteral("fault: ") + name);
        _service.script(kReportPath, ScriptedResponse{.stall = true});
        break;
    case Fault::ReportsRefused: {
        const int refused = seconds({20, 90});
        const int status = std::bernoulli_distribution(0.5)(_faultRandom) ? 500 : 503;
        say(QStringLiteral("fault: %1 (%2 s, status %3)").arg(name).arg(refused).arg(status));
        _service.setOverride(kReportPath, ScriptedResponse{status, "{}", "application/json", false});
        _reportsRefused = true;
        QTimer::singleShot(std::chrono::seconds(refused), &_context, [this] { acceptReports(); });
        break;
    }
    case Fault::DownloadFails:
        say(QStringLiteral("fault: ") + name);
        _failNextDownload = true;
        break;
    case Fault::ListenerDown:
        say(QStringLiteral("fault: ") + name);
        _service.stopListening();
        _listenerDown = true;
        QTimer::singleShot(kListenerDown, &_context, [this] { restoreListener(); });
        break;
    case Fault::QueueStopped:
        say(QStringLiteral("fault: ") + name);
        if (!_cups.stopQueue(kQueue)) {
            say(QStringLiteral("could not stop the queue: ") + _cups.error());
            break;
        }
        _queueStopped = true;
        QTimer::singleShot(kQueueStopped, &_context, [this] { restoreQueue(); });
        break;
    case Fault::ServerFrozen: {
        const bool longer = std::bernoulli_distribution(0.5)(_faultRandom);
        const int frozen = seconds(longer ? kLongFreezeSeconds : kShortFreezeSeconds);
        say(QStringLiteral("fault: %1 for %2 s").arg(name).arg(frozen));
        if (!_cups.pauseScheduler()) {
            say(QStringLiteral("could not freeze the print server: ") + _cups.error());
            break;
        }
        _longFreezes += longer ? 1 : 0;
        QTimer::singleShot(std::chrono::seconds(frozen), &_context, [this] { thawServer(); });
        break;
    }
    case Fault::ServerStopped: {
        const int stopped = seconds({5, 30});
        say(QStringLiteral("fault: %1 for %2 s").arg(name).arg(stopped));
        if (!_cups.stopScheduler()) {
            say(QStringLiteral("could not stop the print server: ") + _cups.error());
            break;
        }
        QTimer::singleShot(std::chrono::seconds(stopped), &_context, [this] { restartServer(); });
        break;
    }
    case Fault::AgentKilled:
        killAgent(QStringLiteral("fault: ") + name);
        break;
    case Fault::AgentKilledInJob:
        _killInJob = std::uniform_int_distribution<int>(0, 2000)(_faultRandom);
        say(QStringLiteral("fault: %1, %2 ms after it asks for the next job's file").arg(name).arg(*_killInJob));
        break;
    }
}

void Soak::killAgent(const QString &why)
{
    if (_ending || !_agent.isRunning())
        return;
    _agent.sample();
    const AgentRun &run = _agent.runs().last();
    say(QStringLiteral("%1 (run %2: %3 jobs printed, RSS %4 MB, peak %5 MB)")
            .arg(why)
            .arg(_agent.runs().size())
            .arg(run.printed)
            .arg(run.lastRss, 0, 'f', 1)
            .arg(run.peakRss, 0, 'f', 1));
    _agent.kill();
    QTimer::singleShot(kRestartAfter, &_context, [this] { startAgent(); });
}

void Soak::restoreListener()
{
    if (!_listenerDown)
        return;
    // The port may take a moment to be free again; the agent keeps expecting the service there.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (_service.listen(QHostAddress::LocalHost, _servicePort) == _servicePort) {
            _listenerDown = false;
            say(QStringLiteral("service listens again"));
            return;
        }
        waitUntil([] { return false; }, 100ms);
    }
    say(QStringLiteral("could not listen again: ") + _service.errorString());
}

void Soak::restoreQueue()
{
    if (!_queueStopped)
        return;
    if (_cups.startQueue(kQueue)) {
        _queueStopped = false;
        say(QStringLiteral("print queue started again"));
    } else {
        say(QStringLiteral("could not start the queue: ") + _cups.error());
    }
}

void Soak::thawServer()
{
    if (!_cups.schedulerPaused())
        return;
    if (_cups.resumeScheduler())
        say(QStringLiteral("print server goes on"));
    else
        say(QStringLiteral("could not let the print server go on: ") + _cups.error());
}

void Soak::restartServer()
{
    if (_cups.schedulerRunning())
        return;
    if (_cups.restartScheduler())
        say(QStringLiteral("print server started again"));
    else
        say(QStringLiteral("could not start the print server again: ") + _cups.error());
}

void Soak::answerJobs()
{
    if (std::exchange(_jobsFailing, false)) {
        _service.setOverride(kJobsPath, std::nullopt);
        say(QStringLiteral("jobs endpoint answers again"));
    }
}

void Soak::acceptReports()
{
    if (std::exchange(_reportsRefused, false)) {
        _service.setOverride(kReportPath, std::nullopt);
        say(QStringLiteral("completion reports taken again"));
    }
}

void Soak::restoreAll()
{
    thawServer();
    restartServer();
    restoreQueue();
    restoreListener();
    answerJobs();
    acceptReports();
    _killInJob.reset();
    _failNextDownload = false;
}

void Soak::readPrintServer()
{
    // A frozen or stopped server would hold the soak up, not answer.
    if (_cups.schedulerPaused() || !_cups.schedulerRunning())
        return;
    const std::optional<std::map<int, ServerJob>> jobs = readServerJobs(_cups, kQueue);
    if (!jobs) {
        ++_serverReadsFailed;
        say(QStringLiteral("could not read the print server's jobs"));
        return;
    }
    for (const auto &[id, job] : *jobs)
        _serverJobs[id] = job;
}

void Soak::progress()
{
    _agent.sample();
    readPrintServer();
    say(QStringLiteral("queued %1, printed (agent's count) %2, reported %3, jobs on the print server %4, agent RSS %5 "
                       "MB (run %6)")
            .arg(_queued.size())
            .arg(_agent.printed())
            .arg(_service.completedJobs().size())
            .arg(_serverJobs.size())
            .arg(_agent.rss(), 0, 'f', 1)
            .arg(_agent.runs().size()));
    // The stand-in keeps every request; drop them so its bookkeeping stays small over a long run.
    _service.clearRequests();
}

int Soak::run()
{
    QObject::connect(&_service, &LocalService::requestReceived, &_context, [this](const RecordedRequest &request) {
        if (!_killInJob || !request.path().startsWith("/files/"))
            return;
        const int after = *std::exchange(_killInJob, std::nullopt);
        QTimer::singleShot(after, &_context, [this, after] {
            killAgent(QStringLiteral("agent killed in a job, %1 ms after it asked for the file").arg(after));
        });
    });
    _agent.onEndedOnItsOwn = [this] { QTimer::singleShot(kRestartAfter, &_context, [this] { startAgent(); }); };
    _jobTimer.setInterval(kJobEvery);
    QObject::connect(&_jobTimer, &QTimer::timeout, [this] { queueJob(); });
    _faultTimer.setSingleShot(true);
    QObject::connect(&_faultTimer, &QTimer::timeout, [this] { strike(); });
    _progressTimer.setInterval(60s);
    QObject::connect(&_progressTimer, &QTimer::timeout, [this] { progress(); });

    queueJob();
    _jobTimer.start();
    scheduleFault();
    _progressTimer.start();

    QEventLoop loop;
    QTimer::singleShot(_options.duration, &loop, &QEventLoop::quit);
    loop.exec();
    const qint64 endMs = gClock.elapsed();

    // The end: no new work or faults; whatever is down comes back, and the agent gets the time to print and report
    // what it still has before it is ended.
    _jobTimer.stop();
    _faultTimer.stop();
    _progressTimer.stop();
    restoreAll();
    _ending = true;
    say(QStringLiteral("the end: no more jobs or faults; waiting for the agent to report every job"));
    const auto allReported = [this] {
        const QList<qint64> reported = _service.completedJobs();
        const QSet<qint64> completed(reported.begin(), reported.end());
        return std::all_of(_queued.begin(), _queued.end(),
                           [&completed](const auto &job) { return completed.contains(job.first); });
    };
    waitUntil([this, &allReported] { return allReported() && _agent.isRunning(); }, kDrain);
    // A moment for a print that the last report may still trail.
    waitUntil([] { return false; }, 2 * kPollInterval);
    _agent.sample();
    _finished = true;
    _agent.terminate();
    _agent.onEndedOnItsOwn = nullptr;
    if (!_cups.waitForJobs(kQueue, 120000))
        say(QStringLiteral("the print queue did not finish its jobs: ") + _cups.error());
    readPrintServer();

    // What reached the printer: "Job_7" is job 7's first copy, "Job_7 - Copy 2" its second. A job the print server
    // cancelled or aborted, or one it never got a document for, printed nothing.
    static const QRegularExpression title(QStringLiteral("^Job_(\\d+)(?: - Copy (\\d+))?$"));
    QHash<qint64, QHash<qint64, int>> printedCopies; // job id -> copy number -> times printed
    QStringList notes;
    int strangeTitles = 0;
    int givenUp = 0;
    int withoutDocument = 0;
    for (const auto &[serverId, job] : _serverJobs) {
        const QRegularExpressionMatch match = title.match(job.title);
        if (!match.hasMatch()) {
            ++strangeTitles;
            notes << QStringLiteral("print server job %1 has another title: \"%2\"").arg(serverId).arg(job.title);
            continue;
        }
        if (job.state == IPP_JSTATE_CANCELED || job.state == IPP_JSTATE_ABORTED) {
            ++givenUp;
            continue;
        }
        if (job.kilobytes == 0) {
            ++withoutDocument;
            continue;
        }
        const qint64 copy = match.captured(2).isEmpty() ? 1 : match.captured(2).toLongLong();
        ++printedCopies[match.captured(1).toLongLong()][copy];
    }
    QHash<qint64, int> reports;
    for (qint64 id : _service.completedJobs())
        ++reports[id];

    int once = 0;
    int doubled = 0;
    int lost = 0;
    int lostInPart = 0;
    int pending = 0;
    int reportedTwice = 0;
    int reportedUnprinted = 0;
    int printedUnreported = 0;
    int copiesWrong = 0;
    for (const auto &[id, job] : _queued) {
        const QHash<qint64, int> copies = printedCopies.value(id);
        const bool old = endMs - job.queuedAtMs > kLostAfter.count();
        int most = 0;
        int missing = 0;
        QStringList times;
        for (qint64 copy = 1; copy <= job.copies; ++copy) {
            most = std::max(most, copies.value(copy));
            missing += copies.value(copy) == 0 ? 1 : 0;
            times << QString::number(copies.value(copy));
        }
        for (auto copy = copies.begin(); copy != copies.end(); ++copy) {
            if (copy.key() > job.copies) {
                ++copiesWrong;
                notes << QStringLiteral("job %1: copy %2 printed, %3 asked").arg(id).arg(copy.key()).arg(job.copies);
            }
        }
        const QString detail = QStringLiteral("copies printed %1 times, reported %2 times")
                                   .arg(times.join(QLatin1Char('/')))
                                   .arg(reports.value(id));
        if (most > 1) {
            ++doubled;
            notes << QStringLiteral("job %1 printed twice or more: %2").arg(id).arg(detail);
        } else if (missing == 0) {
            ++once;
        }
        if (missing > 0 && old) {
            ++lost;
            lostInPart += missing < job.copies ? 1 : 0;
            notes << QStringLiteral("job %1 lost: %2").arg(id).arg(detail);
        } else if (missing > 0) {
            ++pending;
        }
        if (reports.value(id) > 1)
            ++reportedTwice;
        if (missing == job.copies && reports.contains(id)) {
            ++reportedUnprinted;
            notes << QStringLiteral("job %1 reported but never printed").arg(id);
        }
        if (missing < job.copies && !reports.contains(id) && old)
            ++printedUnreported;
    }

    // Memory: within each run from its first job to its last sample, and across restarts from the first run's first
    // job to the later runs' first jobs.
    const QList<AgentRun> &runs = _agent.runs();
    double largestRss = -1;
    qsizetype largestRun = 0;
    double withinGrowth = 0;
    qsizetype withinRun = 0;
    const AgentRun *firstMeasured = nullptr;
    const AgentRun *lastMeasured = nullptr;
    double highestFirstJob = -1;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const AgentRun &run = runs.at(i);
        if (run.peakRss > largestRss) {
            largestRss = run.peakRss;
            largestRun = i + 1;
        }
        if (run.firstJobRss < 0)
            continue;
        if (!firstMeasured)
            firstMeasured = &run;
        lastMeasured = &run;
        highestFirstJob = std::max(highestFirstJob, run.firstJobRss);
        if (run.lastRss - run.firstJobRss > withinGrowth || withinRun == 0) {
            withinGrowth = run.lastRss - run.firstJobRss;
            withinRun = i + 1;
        }
    }
    const double acrossGrowth = firstMeasured ? highestFirstJob - firstMeasured->firstJobRss : 0;
    const bool memoryHolds = firstMeasured && withinGrowth < kGrowthGoalMb && acrossGrowth < kGrowthGoalMb;
    const bool goalsHold = lost == 0 && doubled == 0 && memoryHolds;

    QStringList struck;
    for (Fault fault : kFaults)
        struck << QStringLiteral("%1 x%2").arg(faultName(fault)).arg(_struck[fault]);
    const auto secondsOf = [](std::chrono::milliseconds ms) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ms).count());
    };
    const long long faultEvery = static_cast<long long>(_options.faultEvery.count());
    std::printf("\n== soak: %.1f minutes, seed %u, poll every %lld ms, a job every %lld s, a fault every %lld-%lld s "
                "==\n",
                static_cast<double>(endMs) / 60000.0, _options.seed, static_cast<long long>(kPollInterval.count()),
                secondsOf(kJobEvery), faultEvery / 2, faultEvery);
    std::printf("faults injected:        %s (%d freezes longer than the agent's printer-call limit)\n",
                qPrintable(struck.join(", ")), _longFreezes);
    std::printf("agent runs:             %lld (killed %d times, ended on its own %d times)\n",
                static_cast<long long>(runs.size()), _agent.kills(), _agent.endedOnItsOwn());
    std::printf("error lines logged:     %d by the agent, %d by the soak\n", _agent.errorLines(), gErrorLines);
    std::printf("jobs queued:            %zu (1 to 3 copies each)\n", _queued.size());
    std::printf("printed once:           %d (every copy exactly once)\n", once);
    std::printf("printed twice or more:  %d\n", doubled);
    std::printf("lost:                   %d (queued more than %lld s before the end, a copy never printed; %d of "
                "them in part)\n",
                lost, secondsOf(kLostAfter), lostInPart);
    std::printf("still pending:          %d (queued in the last %lld s, not printed yet)\n", pending,
                secondsOf(kLostAfter));
    std::printf("reported done:          %lld (distinct; %lld reports in all, %d jobs reported more than once)\n",
                static_cast<long long>(reports.size()), static_cast<long long>(_service.completedJobs().size()),
                reportedTwice);
    std::printf("reported, not printed:  %d\n", reportedUnprinted);
    std::printf("printed, not reported:  %d\n", printedUnreported);
    std::printf("copies wrong:           %d (a copy number the job did not ask for)\n", copiesWrong);
    std::printf("print server jobs:      %zu (%d cancelled or aborted, %d without a document, %d other titles; %d "
                "reads failed)\n",
                _serverJobs.size(), givenUp, withoutDocument, strangeTitles, _serverReadsFailed);
    std::printf("agent's printed count:  %lld (over all runs)\n", static_cast<long long>(_agent.printed()));
    std::printf("largest RSS of a run:   %.1f MB (peak of run %lld)\n", largestRss, static_cast<long long>(largestRun));
    if (firstMeasured) {
        const AgentRun &within = runs.at(withinRun - 1);
        std::printf("growth within a run:    %+.1f MB at most (run %lld, over %.1f minutes from its first job)\n",
                    withinGrowth, static_cast<long long>(withinRun),
                    static_cast<double>(within.lastSampleMs - within.firstJobMs) / 60000.0);
        std::printf("growth across restarts: %+.1f MB (RSS after a run's first job: first run %.1f MB, highest %.1f "
                    "MB, last %.1f MB)\n",
                    acrossGrowth, firstMeasured->firstJobRss, highestFirstJob, lastMeasured->firstJobRss);
    } else {
        std::printf("growth:                 not measured: no run printed a job\n");
    }
    for (const QString &note : notes)
        std::printf("  %s\n", qPrintable(note));
    std::printf("goals (0 doubled, 0 lost, growth under %.0f MB within a run and across restarts): %s\n", kGrowthGoalMb,
                goalsHold ? "hold" : "FAIL");
    std::fflush(stdout);
    return goalsHold ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // The agent's preferences and data folder: the run's own, kept across the agent's restarts. Set before anything
    // reads them, in this process (which saves the sign-in) and so in the agent's, which inherits them.
    QTemporaryDir agentHome;
    if (!agentHome.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 2;
    }
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString folder = agentHome.filePath(QString::fromLatin1(variable).toLower());
        QDir().mkpath(folder);
        qputenv(variable, folder.toUtf8());
    }
    QGuiApplication app(argc, argv); // the sample documents are drawn with QPdfWriter and QImage
    const std::optional<Options> options = parseArguments(app.arguments().mid(1));
    if (!options) {
        std::fprintf(stderr, "usage: soak [MINUTES] | --minutes N | --seconds N [--seed N] [--fault-every SECONDS]\n");
        return 2;
    }
    qInstallMessageHandler(logHandler);
    gClock.start();

    // Before anything uses libcups: the fixture points this process, and so the agent, at its scheduler.
    CupsFixture cups;
    if (!cups.isValid() || !cups.addQueue(kQueue, "Soak printer") || !cups.setDefault(kQueue)) {
        std::fprintf(stderr, "no print server: %s\n", qPrintable(cups.error()));
        return 2;
    }

    LocalService service;
    if (!service.listen()) {
        std::fprintf(stderr, "the stand-in service could not listen: %s\n", qPrintable(service.errorString()));
        return 2;
    }
    service.addShop({"owner@soak.test", "soak-pw", kShop, "Soak Prints", "soak-key"});

    // The agent's own stores, where it looks for its sign-in when it starts. The keyring entry has the agent's real
    // name: never overwrite one that is there already (the keyring of someone's desktop session, say).
    KeychainSecretStore keyring;
    const SecretRead before = QCoro::waitFor(keyring.read(QStringLiteral("api_key")));
    if (before.value || !before.error.isEmpty()) {
        std::fprintf(stderr, "%s\n",
                     before.value ? "this keyring holds an agent's sign-in already: run the soak in a private D-Bus "
                                    "session, as shown at the top of bench/soak.cpp"
                                  : qPrintable(QStringLiteral("the keyring cannot be read: ") + before.error));
        return 2;
    }
    Preferences preferences;
    const QString saveError = QCoro::waitFor(SignInStore(preferences, keyring).save(kShop, "Soak Prints", "soak-key"));
    if (!saveError.isEmpty()) {
        std::fprintf(stderr, "could not save the sign-in (is an unlocked keyring running?): %s\n",
                     qPrintable(saveError));
        return 2;
    }

    int result = 2;
    {
        AgentProcess agent(QStringLiteral(ZELMORA_AGENT_PROBE), {QStringLiteral("--service"), service.baseUrl()});
        say(QStringLiteral("agent to poll %1 for %2 s, seed %3, a fault every %4-%5 s")
                .arg(service.baseUrl())
                .arg(std::chrono::duration_cast<std::chrono::seconds>(options->duration).count())
                .arg(options->seed)
                .arg(options->faultEvery.count() / 2)
                .arg(options->faultEvery.count()));
        agent.start();
        if (agent.isRunning()) {
            Soak soak(*options, cups, service, agent);
            result = soak.run();
        }
    }
    QCoro::waitFor(keyring.remove(QStringLiteral("api_key")));
    return result;
}
