#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using zelmora::SingleInstance;

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void secondStartHandsOver();
    void lockIsFreedWithTheAgent();
    void secondProcessExitsAndShowsTheFirst();
};

namespace {
QString uniqueName(const char *tag)
{
    return QStringLiteral("zelmora-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(tag);
}
} // namespace

void TestSingleInstance::secondStartHandsOver()
{
#ifdef Q_OS_WIN
    QSKIP("a named pipe's write completes only when the other end reads, which one thread cannot do; the two-process test covers the hand-over");
#endif
    SingleInstance first(uniqueName("a"));
    QVERIFY(first.tryBecomePrimary());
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

void TestSingleInstance::lockIsFreedWithTheAgent()
{
    {
        SingleInstance first(uniqueName("c"));
        QVERIFY(first.tryBecomePrimary());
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

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
