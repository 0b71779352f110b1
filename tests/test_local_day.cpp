#include "platform/system_power.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/local_day.h"
#include "services/print_service.h"
#include "startup.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

using namespace zelmora;
using namespace std::chrono_literals;

namespace {

// The system's power management as a test drives it: a wake is what the test says.
class FakePower : public SystemPower
{
    Q_OBJECT

public:
    void setKeepAwake(bool) override {}
};

QDateTime at(const char *zone, QDate date, QTime time)
{
    return QDateTime(date, time, QTimeZone(zone));
}

// A clock the test sets: time passes only when it says, as across a suspend no timer of the process sees.
struct TestClock
{
    QDateTime now;
    LocalDay::Clock clock()
    {
        return [this] { return now; };
    }
};

} // namespace

// "Today" as the clock and the time zone say: after a suspend, a clock set by hand and a change of zone, each told
// without waiting for a timer set at start.
class TestLocalDay : public QObject
{
    Q_OBJECT

private slots:
    void waitsUntilJustPastTheNextLocalDay_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<qint64>("capSeconds");
        QTest::addColumn<qint64>("expectedMs");
        const QDate day(2026, 11, 14);
        QTest::newRow("half a minute before midnight")
            << at("Asia/Kolkata", day, QTime(23, 59, 30)) << qint64(60) << qint64(31000);
        QTest::newRow("noon: the minute's check comes first")
            << at("Asia/Kolkata", day, QTime(12, 0)) << qint64(60) << qint64(60000);
        // The day the clocks go forward is 23 hours long, and the one they go back 25.
        QTest::newRow("clocks forward at 2:00") << at("America/New_York", QDate(2026, 3, 8), QTime(0, 30))
                                                << qint64(86400 * 2) << qint64((22 * 3600 + 1800 + 1) * 1000);
        QTest::newRow("clocks back at 2:00") << at("America/New_York", QDate(2026, 11, 1), QTime(0, 30))
                                             << qint64(86400 * 2) << qint64((24 * 3600 + 1800 + 1) * 1000);
        QTest::newRow("the last moment of the day")
            << at("UTC", day, QTime(23, 59, 59, 999)) << qint64(60) << qint64(1001);
    }

    void waitsUntilJustPastTheNextLocalDay()
    {
        QFETCH(QDateTime, now);
        QFETCH(qint64, capSeconds);
        QFETCH(qint64, expectedMs);
        QCOMPARE(LocalDay::untilNextDay(now, std::chrono::seconds(capSeconds)).count(), expectedMs);
    }

    // A night asleep: the clock moves past midnight while no timer runs, and the day turns when the system says it
    // woke, through the same wiring start-up makes.
    void theDayTurnsOnWake()
    {
        QNetworkAccessManager network;
        ApiService api(network, "key", "shop-1", "Shop", "http://127.0.0.1:9");
        PrintService print;
        JobManager jobs(api, print);
        FakePower power;
        followSystemPower(jobs, power);
        TestClock clock{at("Asia/Kolkata", QDate(2026, 11, 14), QTime(23, 0))};
        LocalDay &day = jobs.localDay();
        day.setClock(clock.clock());
        QCOMPARE(day.today(), QDate(2026, 11, 14));
        QSignalSpy changed(&day, &LocalDay::changed);

        clock.now = at("Asia/Kolkata", QDate(2026, 11, 15), QTime(7, 30)); // asleep from 23:00 to 7:30
        QTest::qWait(50);
        QCOMPARE(changed.count(), 0);
        emit power.wokeUp();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().toDate(), QDate(2026, 11, 15));
        QCOMPARE(day.today(), QDate(2026, 11, 15));
        // Woken again the same day: nothing moved.
        emit power.wokeUp();
        QCOMPARE(changed.count(), 1);
    }

    // The time zone changes under a running agent (the shop's PC set to its own zone, or a laptop carried across
    // one): the minute's check sees it, both a change of date and a change of the day's bounds alone.
    void aTimeZoneChangeIsSeenByTheCheck()
    {
        const QDateTime instant(QDate(2026, 11, 14), QTime(20, 30), Qt::UTC);
        TestClock clock{instant.toTimeZone(QTimeZone("Asia/Kolkata"))}; // 02:00 on the 15th
        LocalDay day(clock.clock(), 50ms);
        QCOMPARE(day.today(), QDate(2026, 11, 15));
        QSignalSpy changed(&day, &LocalDay::changed);

        clock.now = instant.toTimeZone(QTimeZone("Europe/London")); // 20:30 on the 14th
        QVERIFY(changed.wait(2000));
        QCOMPARE(changed.last().first().toDate(), QDate(2026, 11, 14));

        // The same date in a zone an hour off: what "the 14th" holds has moved.
        clock.now = instant.toTimeZone(QTimeZone("Europe/Paris"));
        QVERIFY(changed.wait(2000));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(day.today(), QDate(2026, 11, 14));
        QTest::qWait(200);
        QCOMPARE(changed.count(), 2);
    }

    // A clock set back by hand a day and forth again: each told on the next look.
    void aClockSetByHandIsSeen()
    {
        TestClock clock{at("Asia/Kolkata", QDate(2026, 11, 14), QTime(10, 0))};
        LocalDay day(clock.clock(), 1h);
        QSignalSpy changed(&day, &LocalDay::changed);
        clock.now = clock.now.addDays(-1);
        day.lookAgain();
        clock.now = clock.now.addDays(1);
        day.lookAgain();
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed[0].first().toDate(), QDate(2026, 11, 13));
        QCOMPARE(changed[1].first().toDate(), QDate(2026, 11, 14));
    }

    // Awake at midnight: the day turns a second past it, without waiting for the minute's check.
    void theDayTurnsJustAfterMidnight()
    {
        QElapsedTimer running;
        running.start();
        const QDateTime start = at("Asia/Kolkata", QDate(2026, 11, 14), QTime(23, 59, 59, 700));
        LocalDay day([&] { return start.addMSecs(running.elapsed()); }, 1h);
        QSignalSpy changed(&day, &LocalDay::changed);
        QVERIFY(changed.wait(4000));
        QCOMPARE(day.today(), QDate(2026, 11, 15));
        QVERIFY(running.elapsed() >= 1200);
    }
};

QTEST_GUILESS_MAIN(TestLocalDay)
#include "test_local_day.moc"
