// Soak run: the whole agent, started as the login item starts it, polls the stand-in service at its real 5 s interval
// for a long time while a new job arrives every 20 s and the service, the network and the printer misbehave now and
// then. At the end it prints what was queued, printed, lost, doubled and reported, and how much the process grew.
//
// It needs root (for the private cupsd), no display and a private D-Bus session with an unlocked keyring, as the
// tests do. From the repository root, after building the `soak` target into build-soak:
//
//   private=$(mktemp -d /tmp/zelmora-soak.XXXXXX)
//   mkdir -p "$private"/{home,config,data,cache,runtime} && chmod 700 "$private/runtime"
//   env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$private/home"
//       XDG_CONFIG_HOME="$private/config" XDG_DATA_HOME="$private/data" XDG_CACHE_HOME="$private/cache"
//       XDG_RUNTIME_DIR="$private/runtime" QT_QPA_PLATFORM=offscreen
//       dbus-run-session -- sh -c 'printf zelmora-soak | gnome-keyring-daemon --unlock --components=secrets
//       --foreground >/dev/null 2>&1 & k=$!; sleep 1; build-soak/bench/soak "$@"; rc=$?; kill $k; exit $rc'
//       soak --seconds 180
//   rm -rf "$private"
//
// (the `env ... soak --seconds 180` part is one command line, wrapped here). The keyring only unlocks with a
// non-empty password; this one guards a throw-away keyring in the private HOME.
//
// Arguments: `soak [MINUTES]` (default 30), or `--minutes N`, or `--seconds N` for a quick try; `--seed N` changes the
// fixed seed of the job mix and the fault moments. The exit code is 0 exactly when the goals hold.

#include "build_config.h"
#include "local_service.h"
#include "platform/login_item.h"
#include "platform/unix/xdg_autostart_login_item.h"
#include "platform/memory_policy.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/sign_in_store.h"
#include "startup.h"
#include "support/cups_fixture.h"
#include "support/recording_url_opener.h"
#include "support/sample_documents.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>

using namespace zelmora;
using namespace std::chrono_literals;
using local::CutOff;
using local::LocalService;
using local::QueuedJob;
using local::ScriptedResponse;

namespace {

const QString kShop = QStringLiteral("soak-shop");
const QString kQueue = QStringLiteral("soak");
const QByteArray kJobsPath = "/api/jobs.php";
const QByteArray kReportPath = "/api/job-complete.php";
constexpr std::chrono::milliseconds kJobEvery = 20s;
// Jobs queued later than this before the end may still be on their way; they are pending, not lost.
constexpr std::chrono::milliseconds kLostAfter = 60s;
// The same kind of fault strikes again no sooner than this.
constexpr std::chrono::milliseconds kFaultSpacing = 120s;
constexpr std::chrono::milliseconds kListenerDown = 8s; // one or two polls
constexpr std::chrono::milliseconds kQueueStopped = 30s;
constexpr double kGrowthGoalMb = 10.0;

struct Options
{
    std::chrono::milliseconds duration = 30min;
    unsigned seed = 5521;
};

std::optional<Options> parseArguments(const QStringList &arguments)
{
    Options options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        bool ok = false;
        if ((argument == "--seconds" || argument == "--minutes" || argument == "--seed") && i + 1 < arguments.size()) {
            const qint64 value = arguments.at(++i).toLongLong(&ok);
            if (!ok || value <= 0)
                return std::nullopt;
            if (argument == "--seconds")
                options.duration = std::chrono::seconds(value);
            else if (argument == "--minutes")
                options.duration = std::chrono::minutes(value);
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

// Resident memory of this process in MB, as the kernel counts it.
double residentMb(const char *field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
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

// The agent's own warnings and errors go to standard error with the soak's clock, counted; debug and info lines
// would only drown them.
int gErrorLines = 0;

void logHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (type == QtCriticalMsg || type == QtFatalMsg)
        ++gErrorLines;
    std::fprintf(stderr, "%s %s: %s\n", qPrintable(stamp()), context.category ? context.category : "default",
                 qPrintable(message));
}

enum class Fault
{
    Jobs500,
    JobsStall,
    JobsCutShort,
    Report500,
    DownloadFails,
    ListenerDown,
    QueueStopped,
};

constexpr std::array kFaults{Fault::Jobs500,       Fault::JobsStall,    Fault::JobsCutShort, Fault::Report500,
                             Fault::DownloadFails, Fault::ListenerDown, Fault::QueueStopped};

QString faultName(Fault fault)
{
    switch (fault) {
    case Fault::Jobs500:
        return QStringLiteral("one 500 from the jobs endpoint");
    case Fault::JobsStall:
        return QStringLiteral("one stalled jobs answer");
    case Fault::JobsCutShort:
        return QStringLiteral("one jobs answer cut short");
    case Fault::Report500:
        return QStringLiteral("one 500 from the completion report");
    case Fault::DownloadFails:
        return QStringLiteral("the next job's download fails once");
    case Fault::ListenerDown:
        return QStringLiteral("service stops listening");
    case Fault::QueueStopped:
        return QStringLiteral("print queue stopped");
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
    Soak(const Options &options, CupsFixture &cups, LocalService &service, Agent &agent)
        : _options(options), _cups(cups), _service(service), _agent(agent), _random(options.seed)
    {
        // Made once and shared by every job (QByteArray is implicitly shared), so the stand-in's store of job files
        // does not pass for the agent's growth.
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
    void restoreListener();
    void restoreQueue();
    void progress();

    const Options &_options;
    CupsFixture &_cups;
    LocalService &_service;
    Agent &_agent;
    std::mt19937 _random;
    QList<Fixture> _fixtures;
    quint16 _servicePort = 0;

    qint64 _nextJobId = 1;
    std::map<qint64, Queued> _queued;
    bool _failNextDownload = false;
    bool _listenerDown = false;
    bool _queueStopped = false;
    int _cutShorts = 0;
    std::map<Fault, qint64> _lastStruck;
    std::map<Fault, int> _struck;
    double _firstJobRss = -1;
    qint64 _jobsSeen = 0;
    double _halfwayRss = -1;

    QTimer _jobTimer;
    QTimer _faultTimer;
    QTimer _progressTimer;
};

void Soak::queueJob()
{
    const qint64 id = _nextJobId++;
    const Fixture &fixture = _fixtures.at(std::uniform_int_distribution<qsizetype>(0, _fixtures.size() - 1)(_random));
    const qint64 copies = std::uniform_int_distribution<qint64>(1, 2)(_random);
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
    // A fault somewhere in the next 15 to 30 s; each kind keeps its own spacing, so over a long run every kind
    // strikes about as often as that spacing allows, at moments that vary against the poll and job timers.
    _faultTimer.start(std::uniform_int_distribution<int>(15000, 30000)(_random));
}

void Soak::strike()
{
    const qint64 now = gClock.elapsed();
    QList<Fault> eligible;
    for (Fault fault : kFaults) {
        const auto last = _lastStruck.find(fault);
        if (last != _lastStruck.end() && now - last->second < kFaultSpacing.count())
            continue;
        if ((fault == Fault::ListenerDown && _listenerDown) || (fault == Fault::QueueStopped && _queueStopped))
            continue;
        eligible << fault;
    }
    if (!eligible.isEmpty()) {
        const Fault fault = eligible.at(std::uniform_int_distribution<qsizetype>(0, eligible.size() - 1)(_random));
        _lastStruck[fault] = now;
        ++_struck[fault];
        say(QStringLiteral("fault: ") + faultName(fault));
        switch (fault) {
        case Fault::Jobs500:
            _service.script(kJobsPath, ScriptedResponse{500, "{}", "application/json", false});
            break;
        case Fault::JobsStall:
            _service.script(kJobsPath, ScriptedResponse{.stall = true});
            break;
        case Fault::JobsCutShort: {
            ScriptedResponse cut{200, R"({"status":"success","job_id":999999,"file_url":"http:\/\/127.0.0.1:1\/x"})"};
            cut.sentBodyBytes = 20;
            cut.cutOff = (_cutShorts++ % 2 == 0) ? CutOff::Reset : CutOff::Close;
            _service.script(kJobsPath, cut);
            break;
        }
        case Fault::Report500:
            _service.script(kReportPath, ScriptedResponse{500, "{}", "application/json", false});
            break;
        case Fault::DownloadFails:
            _failNextDownload = true;
            break;
        case Fault::ListenerDown:
            _service.stopListening();
            _listenerDown = true;
            QTimer::singleShot(kListenerDown, [this] { restoreListener(); });
            break;
        case Fault::QueueStopped:
            if (!_cups.stopQueue(kQueue)) {
                say(QStringLiteral("could not stop the queue: ") + _cups.error());
                break;
            }
            _queueStopped = true;
            QTimer::singleShot(kQueueStopped, [this] { restoreQueue(); });
            break;
        }
    }
    scheduleFault();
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

void Soak::progress()
{
    say(QStringLiteral("queued %1, printed (agent's count) %2, reported %3, RSS %4 MB")
            .arg(_queued.size())
            .arg(_agent.jobManager()->totalJobsToday())
            .arg(_service.completedJobs().size())
            .arg(residentMb(), 0, 'f', 1));
    // The stand-in keeps every request; drop them so its bookkeeping does not pass for the agent's growth.
    _service.clearRequests();
}

int Soak::run()
{
    JobManager *jobs = _agent.jobManager();
    QObject::connect(jobs, &JobManager::changed, jobs, [this, jobs] {
        if (jobs->totalJobsToday() <= _jobsSeen)
            return;
        _jobsSeen = jobs->totalJobsToday();
        const double rss = residentMb();
        if (_firstJobRss < 0)
            _firstJobRss = rss;
        say(QStringLiteral("job %1 printed, RSS %2 MB")
                .arg(jobs->lastJob() ? jobs->lastJob()->jobId() : -1)
                .arg(rss, 0, 'f', 1));
    });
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

    // Growth after warm-up: thread pools, allocator arenas and caches fill during the first jobs of every kind, so
    // the second half alone shows whether anything keeps growing.
    QTimer::singleShot(_options.duration / 2, [this] { _halfwayRss = residentMb(); });
    QEventLoop loop;
    QTimer::singleShot(_options.duration, &loop, &QEventLoop::quit);
    loop.exec();
    const qint64 endMs = gClock.elapsed();
    const double endRss = residentMb();
    const double peakRss = residentMb("VmHWM:");

    // The end: no new work or faults; whatever is still down comes back so the last poll and held jobs can finish.
    _jobTimer.stop();
    _faultTimer.stop();
    _progressTimer.stop();
    restoreListener();
    restoreQueue();
    jobs->stop();
    waitUntil([this, jobs] { return !jobs->isPolling() && _agent.updateCheckDone(); }, 120s);
    _cups.waitForJobs(kQueue, 120000);

    // What reached the printer: "Job_7" is job 7's first copy, "Job_7 - Copy 2" its second.
    static const QRegularExpression title(QStringLiteral("^Job_(\\d+)(?: - Copy (\\d+))?$"));
    QHash<qint64, int> firstCopies;
    QHash<qint64, int> allCopies;
    int strangeTitles = 0;
    for (const QString &name : _cups.jobTitles(kQueue)) {
        const QRegularExpressionMatch match = title.match(name);
        if (!match.hasMatch()) {
            ++strangeTitles;
            continue;
        }
        const qint64 id = match.captured(1).toLongLong();
        ++allCopies[id];
        if (match.captured(2).isEmpty())
            ++firstCopies[id];
    }
    QHash<qint64, int> reports;
    for (qint64 id : _service.completedJobs())
        ++reports[id];

    int lost = 0;
    int pending = 0;
    int doubled = 0;
    int copiesWrong = 0;
    int reportedUnprinted = 0;
    int printedUnreported = 0;
    QStringList notes;
    for (const auto &[id, job] : _queued) {
        const bool printed = allCopies.contains(id);
        const bool old = endMs - job.queuedAtMs > kLostAfter.count();
        if (!printed && old) {
            ++lost;
            notes << QStringLiteral("job %1 lost").arg(id);
        }
        if (!printed && !old)
            ++pending;
        if (firstCopies.value(id) > 1 || reports.value(id) > 1) {
            ++doubled;
            notes << QStringLiteral("job %1 doubled: printed %2 times, reported %3 times")
                         .arg(id)
                         .arg(firstCopies.value(id))
                         .arg(reports.value(id));
        }
        if (printed && allCopies.value(id) != job.copies * qMax(1, firstCopies.value(id))) {
            ++copiesWrong;
            notes << QStringLiteral("job %1: %2 copies asked, %3 printed")
                         .arg(id)
                         .arg(job.copies)
                         .arg(allCopies.value(id));
        }
        if (!printed && reports.contains(id)) {
            ++reportedUnprinted;
            notes << QStringLiteral("job %1 reported but never printed").arg(id);
        }
        if (printed && !reports.contains(id) && old)
            ++printedUnreported;
    }

    QStringList struck;
    for (Fault fault : kFaults)
        struck << QStringLiteral("%1 x%2").arg(faultName(fault)).arg(_struck[fault]);
    const double growth = endRss - _firstJobRss;
    const bool memoryHolds = _firstJobRss > 0 && growth < kGrowthGoalMb;
    const bool goalsHold = lost == 0 && doubled == 0 && memoryHolds;

    std::printf("\n== soak: %.1f minutes, seed %u, poll every %lld ms, a job every %lld s ==\n",
                static_cast<double>(endMs) / 60000.0, _options.seed,
                static_cast<long long>(JobManager::kPollInterval.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kJobEvery).count()));
    std::printf("faults injected:        %s\n", qPrintable(struck.join(", ")));
    std::printf("error lines logged:     %d\n", gErrorLines);
    std::printf("jobs queued:            %zu\n", _queued.size());
    std::printf("jobs printed:           %lld (distinct job ids that reached the queue)\n",
                static_cast<long long>(allCopies.size()));
    std::printf("jobs reported done:     %lld (distinct; %lld reports in all)\n",
                static_cast<long long>(reports.size()), static_cast<long long>(_service.completedJobs().size()));
    std::printf("lost:                   %d (queued more than %lld s before the end, never printed)\n", lost,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLostAfter).count()));
    std::printf("still pending:          %d (queued in the last %lld s, not printed yet)\n", pending,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLostAfter).count()));
    std::printf("doubled:                %d\n", doubled);
    std::printf("copies wrong:           %d\n", copiesWrong);
    std::printf("reported, not printed:  %d\n", reportedUnprinted);
    std::printf("printed, not reported:  %d\n", printedUnreported);
    std::printf("other queue titles:     %d\n", strangeTitles);
    std::printf("agent's printed count:  %lld\n", static_cast<long long>(_agent.jobManager()->totalJobsToday()));
    std::printf("RSS after first job:    %.1f MB\n", _firstJobRss);
    std::printf("RSS at the end:         %.1f MB (peak %.1f MB)\n", endRss, peakRss);
    std::printf("growth:                 %+.1f MB (second half alone: %+.1f MB, from %.1f MB)\n", growth,
                endRss - _halfwayRss, _halfwayRss);
    for (const QString &note : notes)
        std::printf("  %s\n", qPrintable(note));
    std::printf("goals (0 lost, 0 doubled, growth under %.0f MB): %s\n", kGrowthGoalMb, goalsHold ? "hold" : "FAIL");
    std::fflush(stdout);
    return goalsHold ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // The agent as main() runs it.
    applyMemoryPolicy();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QString::fromLatin1(build::kVersion));
    const std::optional<Options> options = parseArguments(app.arguments().mid(1));
    if (!options) {
        std::fprintf(stderr, "usage: soak [MINUTES] | --minutes N | --seconds N [--seed N]\n");
        return 2;
    }
    qInstallMessageHandler(logHandler);
    gClock.start();

    // Preferences and the login item's file in a folder of the run's own; the keyring under a name of its own.
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());

    // Before anything uses libcups: the fixture points this process at its scheduler.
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

    KeychainSecretStore keyring(QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid()));
    Preferences preferences;
    const QString saveError = QCoro::waitFor(SignInStore(preferences, keyring).save(kShop, "Soak Prints", "soak-key"));
    if (!saveError.isEmpty()) {
        std::fprintf(stderr, "could not save the sign-in (is an unlocked keyring running?): %s\n",
                     qPrintable(saveError));
        return 2;
    }

    int result = 2;
    {
        XdgAutostartLoginItem loginItem;
        RecordingUrlOpener browser;
        Agent agent(preferences, keyring, loginItem, browser, service.baseUrl());
        QCoro::waitFor(agent.start({QStringLiteral("--autostart")}));
        if (!agent.started() || !agent.jobManager()->isRunning()) {
            std::fprintf(stderr, "the agent did not start polling\n");
        } else {
            // A stall then costs a couple of seconds instead of the real timeout.
            agent.apiService()->setInactivityTimeout(2s);
            say(QStringLiteral("agent polling %1 for %2 s, seed %3")
                    .arg(service.baseUrl())
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(options->duration).count())
                    .arg(options->seed));
            Soak soak(*options, cups, service, agent);
            result = soak.run();
        }
        if (JobManager *jobs = agent.jobManager()) {
            // A poll in flight refers to the services the agent is about to take down.
            jobs->stop();
            waitUntil([&agent, jobs] { return !jobs->isPolling() && agent.updateCheckDone(); }, 60s);
        }
    }
    QCoro::waitFor(keyring.remove(QStringLiteral("api_key")));
    return result;
}
