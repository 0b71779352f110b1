#include "local_service.h"
#include "platform/single_instance.h"
#include "support/sample_documents.h"
#ifndef Q_OS_WIN
#include "support/cups_fixture.h"
#endif

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using zelmora::SingleInstance;

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secondStartHandsOver();
    void claim_data();
    void claim();
    void lockUnavailableStartsHeld();
    void lockIsFreedWithTheAgent();
    void secondProcessExitsAndShowsTheFirst();
    void quitRequest_data();
    void quitRequest();
    void quitWaitsForTheJobInHand();
    void agentThatCannotListenStillCounts();
    void isRunningAgent_data();
    void isRunningAgent();
    void squattedChannelHearsNothing();

private:
    // Every instance of this test and its probe processes keep their lock files and stores in here.
    QTemporaryDir _home;
};

namespace {
QString uniqueName(const char *tag)
{
    return QStringLiteral("zelmora-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(tag);
}

const zelmora::local::Shop kShop{"shop@example.com", "secret", "shop-1", "Corner Prints", "key-1"};

// Adds what the probe wrote since, its lines ending in "\n" as on Linux (a Windows program's text output ends them
// "\r\n", and a read may end between the two).
void readOutput(QProcess &process, QByteArray &output)
{
    output += process.readAllStandardOutput();
    output.replace("\r\n", "\n");
}

// Starts the probe as the agent itself, signed in to `service`, and waits until it polls.
bool startAgent(QProcess &agent, const QString &name, const zelmora::local::LocalService &service, QByteArray &output)
{
    agent.start(ZELMORA_INSTANCE_PROBE, {name, "--agent", service.baseUrl(), kShop.shopId, kShop.apiKey});
    QElapsedTimer waited;
    waited.start();
    while (!output.contains("primary\n") && waited.elapsed() < 60000 && agent.state() != QProcess::NotRunning) {
        QTest::qWait(20);
        readOutput(agent, output);
    }
    return output.contains("primary\n");
}

// Polls the stand-in service made.
qsizetype polls(const zelmora::local::LocalService &service)
{
    qsizetype count = 0;
    for (const zelmora::local::RecordedRequest &request : service.requests())
        count += request.path() == "/api/jobs.php";
    return count;
}

// Waits for the process to end, running this thread's event loop meanwhile: the stand-in service lives on it.
bool ended(QProcess &process, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (process.state() != QProcess::NotRunning && waited.elapsed() < timeoutMs)
        QTest::qWait(20);
    return process.state() == QProcess::NotRunning;
}
} // namespace

void TestSingleInstance::initTestCase()
{
    QVERIFY(_home.isValid());
    qputenv("XDG_DATA_HOME", _home.filePath("data").toUtf8());
    qputenv("XDG_CONFIG_HOME", _home.filePath("config").toUtf8());
    qputenv("XDG_CACHE_HOME", _home.filePath("cache").toUtf8());
}

void TestSingleInstance::secondStartHandsOver()
{
#ifdef Q_OS_WIN
    QSKIP("a named pipe's write completes only when the other end reads, which one thread cannot do; the two-process "
          "test covers the hand-over");
#endif
    SingleInstance first(uniqueName("a"));
    QVERIFY(first.tryBecomePrimary());
    QVERIFY(first.listenError().isEmpty());
    QSignalSpy shows(&first, &SingleInstance::showRequested);

    SingleInstance second(uniqueName("a"));
    QVERIFY(!second.tryBecomePrimary());
    QVERIFY(second.askPrimaryToShow());
    QVERIFY(shows.wait(5000));
    QCOMPARE(shows.count(), 1);

    // Another group (another user, in effect) is not affected.
    SingleInstance other(uniqueName("b"));
    QVERIFY(other.tryBecomePrimary());
}

void TestSingleInstance::claim_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("claim");
    // The start of the reason; on Linux the whole of it.
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("curable");
    using Claim = SingleInstance::Claim;
    QTest::newRow("free") << "free" << int(Claim::Primary) << "" << false;
    QTest::newRow("held by a live agent") << "held" << int(Claim::AnotherAgent) << "" << false;
    QTest::newRow("left by an agent that was killed") << "killed" << int(Claim::Primary) << "" << false;
    // A file name longer than any folder takes: the lock file cannot be made, on every system.
    QTest::newRow("no lock file can be made")
        << "long name" << int(Claim::LockUnavailable) << "the agent's data folder cannot be written: File name too long"
        << false;
    QTest::newRow("a lock file that cannot be read")
        << "unreadable" << int(Claim::LockUnavailable) << "the agent's lock file cannot be read: " << true;
#ifndef Q_OS_WIN
    // A folder where a regular file is cannot be made, whoever runs the test (root writes into read-only folders).
    QTest::newRow("a data folder that cannot be made")
        << "under a file" << int(Claim::LockUnavailable) << "the agent's data folder cannot be written: Not a directory"
        << true;
#endif
}

// What a start makes of the lock; a lock that cannot be had is no sign of another agent, and is taken once it can be.
void TestSingleInstance::claim()
{
    QFETCH(QString, situation);
    QFETCH(int, claim);
    QFETCH(QString, reason);
    QFETCH(bool, curable);
    // As the agent and the probes name themselves, so that this process finds their lock files where they do (only
    // here: a temporary folder named after the application would have a space in its name, which the print server's
    // file device refuses).
    const QString organization = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    const auto restoreNames = qScopeGuard([&] {
        QCoreApplication::setOrganizationName(organization);
        QCoreApplication::setApplicationName(application);
    });
    QCoreApplication::setOrganizationName(QStringLiteral("Zelmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Zelmora Agent"));
    QString name = uniqueName(QByteArray(QTest::currentDataTag()).replace(' ', '-').constData());
    if (situation == QLatin1String("long name"))
        name += QString(300, 'x');
    std::unique_ptr<SingleInstance> holder;
    if (situation == QLatin1String("held")) {
        holder = std::make_unique<SingleInstance>(name);
        QVERIFY(holder->tryBecomePrimary());
    } else if (situation == QLatin1String("killed")) {
        QProcess agent;
        agent.start(ZELMORA_INSTANCE_PROBE, {name});
        QVERIFY(agent.waitForReadyRead(10000));
        QCOMPARE(agent.readLine().trimmed(), QByteArray("primary"));
        agent.kill();
        QVERIFY(agent.waitForFinished());
#ifndef Q_OS_WIN
        // Killed, it left its lock file behind.
        QVERIFY(QFileInfo::exists(SingleInstance(name).lockFilePath()));
#endif
    } else if (situation == QLatin1String("unreadable")) {
        // As a file damaged by a power cut: no holder can be read from it.
        QVERIFY(QDir().mkpath(SingleInstance(name).lockFilePath()));
    }
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    auto restoreDataHome = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });
    if (situation == QLatin1String("under a file")) {
        QFile file(_home.filePath("a-file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        qputenv("XDG_DATA_HOME", _home.filePath("a-file/data").toUtf8());
    }

    SingleInstance start(name);
    QCOMPARE(int(start.claimPrimary()), claim);
    if (claim != int(SingleInstance::Claim::LockUnavailable)) {
        QVERIFY(start.lockProblem().isEmpty());
        return;
    }
#ifdef Q_OS_WIN
    QVERIFY2(start.lockProblem().startsWith(reason.left(reason.indexOf(':') + 2)), qPrintable(start.lockProblem()));
#else
    QVERIFY2(start.lockProblem().startsWith(reason), qPrintable(start.lockProblem()));
    if (!reason.endsWith(' '))
        QCOMPARE(start.lockProblem(), reason);
#endif
    // The look at why the folder cannot be written leaves nothing behind.
    QVERIFY(!QFileInfo::exists(start.lockFilePath() + ".probe"));
    if (!curable)
        return;

    if (situation == QLatin1String("unreadable"))
        QVERIFY(QDir().rmdir(start.lockFilePath()));
    restoreDataHome.dismiss();
    qputenv("XDG_DATA_HOME", dataHome);
    QCOMPARE(start.claimPrimary(), SingleInstance::Claim::Primary);
    QVERIFY(start.lockProblem().isEmpty());
    QCOMPARE(SingleInstance(name).claimPrimary(), SingleInstance::Claim::AnotherAgent);
}

// A start that cannot have the lock, with no agent answering, does not end: it runs, and prints nothing.
void TestSingleInstance::lockUnavailableStartsHeld()
{
    const QString name = uniqueName("held") + QString(300, 'x');
    const QByteArray reason = "lock unavailable: the agent's data folder cannot be written: ";
    {
        QProcess start;
        start.start(ZELMORA_INSTANCE_PROBE, {name});
        QVERIFY(start.waitForReadyRead(10000));
        QVERIFY2(start.readLine().startsWith(reason), "");
        QVERIFY(!start.waitForFinished(1000));
        start.kill();
        start.waitForFinished();
    }
#ifdef Q_OS_WIN
    QSKIP("the agent probe's output does not reach a pipe under Wine");
#endif
    zelmora::local::LocalService service;
    QVERIFY(service.listen());
    service.addShop(kShop);
    QProcess agent;
    QByteArray output;
    QVERIFY2(startAgent(agent, name, service, output), output.constData());
    QVERIFY2(output.startsWith(reason), output.constData());
    // Ten polls' time.
    QTest::qWait(1000);
    QCOMPARE(agent.state(), QProcess::Running);
    QCOMPARE(polls(service), 0);
    agent.kill();
    agent.waitForFinished();

    // The same agent with a lock to take polls at once: the silence above was the hold.
    QProcess free;
    QByteArray freeOutput;
    QVERIFY2(startAgent(free, uniqueName("free-agent"), service, freeOutput), freeOutput.constData());
    QTRY_VERIFY_WITH_TIMEOUT(polls(service) > 0, 10000);
    free.kill();
    free.waitForFinished();
}

void TestSingleInstance::lockIsFreedWithTheAgent()
{
    {
        SingleInstance first(uniqueName("c"));
        QVERIFY(first.tryBecomePrimary());
        // In the per-user data folder, not loose in the home folder.
        QVERIFY(QFileInfo::exists(first.lockFilePath()));
#ifndef Q_OS_WIN
        QVERIFY2(first.lockFilePath().startsWith(_home.filePath("data") + '/'), qPrintable(first.lockFilePath()));
#endif
    }
    SingleInstance next(uniqueName("c"));
    QVERIFY(next.tryBecomePrimary());
    // With nobody listening any more, a hand-over reports that it reached no one.
    SingleInstance orphan(uniqueName("d"));
    QVERIFY(!orphan.askPrimaryToShow(200));
}

void TestSingleInstance::secondProcessExitsAndShowsTheFirst()
{
    const QString name = uniqueName("process");
    QProcess first;
    first.start(ZELMORA_INSTANCE_PROBE, {name});
    QVERIFY(first.waitForReadyRead(10000));
    QCOMPARE(first.readLine().trimmed(), QByteArray("primary"));

    auto secondStart = [&](const QStringList &arguments) {
        QProcess second;
        second.start(ZELMORA_INSTANCE_PROBE, QStringList{name} + arguments);
        return second.waitForFinished(10000) && second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0 &&
               second.readAllStandardOutput().isEmpty();
    };
    QVERIFY(secondStart({}));
    QVERIFY(first.waitForReadyRead(10000));
    QCOMPARE(first.readLine().trimmed(), QByteArray("show"));

    // A login-item start of a second agent just leaves quietly.
    QVERIFY(secondStart({"--autostart"}));
    QVERIFY(!first.waitForReadyRead(500));
    first.kill();
    first.waitForFinished();
}

void TestSingleInstance::quitRequest_data()
{
    QTest::addColumn<QString>("running");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("waitsForTheLimit");
    QTest::newRow("no agent") << "" << int(SingleInstance::QuitOutcome::NotRunning) << false;
    QTest::newRow("idle agent") << "agent" << int(SingleInstance::QuitOutcome::Ended) << false;
    // As an agent of a version that knew no quit request: the installer must then end it by force.
    QTest::newRow("agent that does not quit") << "older" << int(SingleInstance::QuitOutcome::StillRunning) << true;
    // Still printing, and saying so: waited for past the limit, until it ends.
    QTest::newRow("agent busy past the limit") << "busy" << int(SingleInstance::QuitOutcome::Ended) << true;
}

// What "zelmora-agent --quit" does, between processes.
void TestSingleInstance::quitRequest()
{
    QFETCH(QString, running);
    QFETCH(int, exitCode);
    QFETCH(bool, waitsForTheLimit);
    const QString name = uniqueName(QByteArray(QTest::currentDataTag()).replace(' ', '-').constData());
    zelmora::local::LocalService service;
    QVERIFY(service.listen());
    service.addShop(kShop);

    QProcess agent;
    QByteArray output;
    if (running == QLatin1String("agent")) {
#ifdef Q_OS_WIN
        // Under Wine a program that has opened the display writes nothing more to a pipe, so the probe's word that it
        // polls never comes; scripts/windows-test's installer row asks the real agent to quit instead.
        QSKIP("the agent probe's output does not reach a pipe under Wine");
#endif
        QVERIFY2(startAgent(agent, name, service, output), output.constData());
    } else if (running == QLatin1String("older") || running == QLatin1String("busy")) {
        agent.start(ZELMORA_INSTANCE_PROBE,
                    running == QLatin1String("busy") ? QStringList{name, "--busy", "4000"} : QStringList{name});
        QVERIFY(agent.waitForReadyRead(10000));
        output = agent.readLine().replace("\r\n", "\n");
        QCOMPARE(output, QByteArray("primary\n"));
    }

    // Where the quit must not wait, the limit is far above what starting a process can take on a loaded machine
    // (seconds under Wine), so that only a real wait for it can reach it.
    const int limitMs = waitsForTheLimit ? 1500 : 20000;
    QProcess quit;
    QElapsedTimer took;
    took.start();
    quit.start(ZELMORA_INSTANCE_PROBE, {name, "--quit", QString::number(limitMs)});
    QVERIFY(ended(quit, 60000));
    QCOMPARE(quit.exitStatus(), QProcess::NormalExit);
    QCOMPARE(quit.exitCode(), exitCode);
    QVERIFY2((took.elapsed() >= limitMs) == waitsForTheLimit, qPrintable(QString::number(took.elapsed())));
    if (running == QLatin1String("busy"))
        QVERIFY2(took.elapsed() >= 4000, qPrintable(QString::number(took.elapsed())));

    if (running == QLatin1String("agent")) {
        // "Ended" means the process is gone, and it took its tray icon down on the way.
        QCOMPARE(agent.state(), QProcess::NotRunning);
        QCOMPARE(agent.exitCode(), 0);
        readOutput(agent, output);
        QVERIFY2(output.endsWith("primary\ntray removed\nexit 0\n"), output.constData());
    } else if (running == QLatin1String("older")) {
        QCOMPARE(agent.state(), QProcess::Running);
        agent.kill();
        agent.waitForFinished();
    }
}

void TestSingleInstance::quitWaitsForTheJobInHand()
{
#ifdef Q_OS_WIN
    QSKIP("prints on the private CUPS scheduler of a Unix host");
#else
    CupsFixture cups;
    QVERIFY2(cups.isValid(), qPrintable(cups.error()));
    QVERIFY(cups.addQueue("shop"));
    QVERIFY(cups.setDefault("shop"));
    zelmora::local::LocalService service;
    QVERIFY(service.listen());
    service.addShop(kShop);

    // The first job's file comes from a server of the test's own, which answers only when told: the job stays in
    // hand (downloading) until then.
    QTcpServer files;
    QVERIFY(files.listen(QHostAddress::LocalHost));
    std::unique_ptr<QTcpSocket> download;
    connect(&files, &QTcpServer::newConnection, this, [&] { download.reset(files.nextPendingConnection()); });
    zelmora::local::QueuedJob held;
    held.jobId = 41;
    held.fileName = "held.pdf";
    held.fileUrl = QStringLiteral("http://127.0.0.1:%1/held.pdf").arg(files.serverPort());
    service.queueJob(kShop.shopId, held);
    zelmora::local::QueuedJob next;
    next.jobId = 42;
    next.fileName = "next.pdf";
    next.fileBytes = makePdf(1);
    service.queueJob(kShop.shopId, next);

    const QString name = uniqueName("job");
    QProcess agent;
    QByteArray output;
    QVERIFY2(startAgent(agent, name, service, output), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(download && download->bytesAvailable() > 0, 30000);

    QProcess quit;
    quit.start(ZELMORA_INSTANCE_PROBE, {name, "--quit", "60000"});
    QVERIFY(quit.waitForStarted());
    QTest::qWait(1000);
    QCOMPARE(quit.state(), QProcess::Running);
    QCOMPARE(agent.state(), QProcess::Running);

    const QByteArray pdf = makePdf(2);
    download->write("HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nContent-Length: " +
                    QByteArray::number(pdf.size()) + "\r\nConnection: close\r\n\r\n" + pdf);
    download->disconnectFromHost();
    QVERIFY(ended(quit, 60000));
    QCOMPARE(quit.exitCode(), int(SingleInstance::QuitOutcome::Ended));
    QVERIFY(ended(agent, 5000));
    QCOMPARE(agent.exitCode(), 0);
    readOutput(agent, output);
    QVERIFY2(output.endsWith("tray removed\nexit 0\n"), output.constData());

    // Printed and reported once; polling stopped, so the next job waits for the next agent.
    QCOMPARE(service.completedJobs(), QList<qint64>{41});
    QVERIFY(cups.waitForJobs("shop"));
    QCOMPARE(cups.jobTitles("shop"), QStringList{"Job_41"});
#endif
}

// An agent whose channel could not be opened (it says so) cannot be asked to quit, but it runs: "--quit" must report
// that, so that an installer ends it by force instead of replacing files under it.
void TestSingleInstance::agentThatCannotListenStillCounts()
{
#ifdef Q_OS_WIN
    QSKIP("blocks the channel through a folder where a Unix socket would go");
#else
    const QString name = uniqueName("deaf");
    // A folder where the socket goes keeps it from being made.
    const QString socketPath = SingleInstance(name).channelName();
    QVERIFY(QDir().mkpath(socketPath));
    zelmora::local::LocalService service;
    QVERIFY(service.listen());
    service.addShop(kShop);
    QProcess agent;
    QByteArray output;
    const bool started = startAgent(agent, name, service, output);
    QDir().rmdir(socketPath);
    QVERIFY2(started, output.constData());
    QVERIFY2(output.startsWith("listen failed\n"), output.constData());

    QProcess quit;
    quit.start(ZELMORA_INSTANCE_PROBE, {name, "--quit", "20000"});
    QVERIFY(ended(quit, 30000));
    QCOMPARE(quit.exitCode(), int(SingleInstance::QuitOutcome::StillRunning));
    QCOMPARE(agent.state(), QProcess::Running);
    agent.kill();
    agent.waitForFinished();
#endif
}

void TestSingleInstance::isRunningAgent_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<qint64>("peer");
    QTest::addColumn<bool>("sameUser");
    QTest::addColumn<qint64>("lockHolder");
    QTest::addColumn<bool>("agent");
    QTest::newRow("the lock's holder") << true << qint64(4711) << true << qint64(4711) << true;
    QTest::newRow("another process") << true << qint64(4712) << true << qint64(4711) << false;
    QTest::newRow("another user's process of that id") << true << qint64(4711) << false << qint64(4711) << false;
    QTest::newRow("the system named no process") << false << qint64(0) << true << qint64(0) << false;
    QTest::newRow("no lock holder") << true << qint64(4711) << true << qint64(0) << false;
}

void TestSingleInstance::isRunningAgent()
{
    QFETCH(bool, known);
    QFETCH(qint64, peer);
    QFETCH(bool, sameUser);
    QFETCH(qint64, lockHolder);
    QFETCH(bool, agent);
    QCOMPARE(SingleInstance::isRunningAgent(SingleInstance::Peer{known, peer, sameUser}, lockHolder), agent);
}

// Another program that takes the channel's name, before the agent starts or after, hears nothing: the agent takes its
// name back at start, and a later start speaks only to the process that holds the lock.
void TestSingleInstance::squattedChannelHearsNothing()
{
#ifdef Q_OS_WIN
    QSKIP("a named pipe's write completes only when the other end reads, which one thread cannot do; the squatter's "
          "refusal is decided by isRunningAgent, tested above");
#else
    const QString name = uniqueName("squat");
    QByteArray heard;
    const auto squat = [&](QProcess &squatter) {
        squatter.setProcessChannelMode(QProcess::MergedChannels);
        connect(&squatter, &QProcess::readyReadStandardOutput, &squatter,
                [&] { heard += squatter.readAllStandardOutput(); });
        squatter.start(ZELMORA_INSTANCE_PROBE, {name, "--squat"});
        QDeadlineTimer waited(30000);
        while (!heard.contains("squatting\n") && !waited.hasExpired() && squatter.state() != QProcess::NotRunning)
            QTest::qWait(20);
        return heard.contains("squatting\n");
    };

    // First: the name is taken before the agent starts.
    QProcess early;
    QVERIFY2(squat(early), heard.constData());
    SingleInstance agent(name);
    QVERIFY(agent.tryBecomePrimary());
    QVERIFY(agent.listenError().isEmpty());
    QSignalSpy shows(&agent, &SingleInstance::showRequested);
    {
        SingleInstance second(name);
        QVERIFY(!second.tryBecomePrimary());
        QVERIFY(second.askPrimaryToShow());
        QVERIFY(shows.wait(5000));
    }
    early.kill();
    early.waitForFinished();
    QVERIFY2(!heard.contains("connected"), heard.constData());

    // Then: it is taken while the agent runs.
    heard.clear();
    QProcess late;
    QVERIFY2(squat(late), heard.constData());
    SingleInstance third(name);
    QVERIFY(!third.askPrimaryToShow(2000));
    QCOMPARE(third.askRunningAgentToQuit(std::chrono::seconds(3)), SingleInstance::QuitOutcome::StillRunning);
    QTest::qWait(300);
    late.kill();
    late.waitForFinished();
    QVERIFY2(!heard.contains("heard:"), heard.constData());
    QCOMPARE(shows.count(), 1);
#endif
}

// Sample PDFs are drawn with fonts, which need the GUI application.
QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
