#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

using zelmora::SingleInstance;

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void secondStartHandsOver();
    void lockIsFreedWithTheAgent();
};

namespace {
QString uniqueName(const char *tag)
{
    return QStringLiteral("zelmora-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(tag);
}
} // namespace

void TestSingleInstance::secondStartHandsOver()
{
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

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
