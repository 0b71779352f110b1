#pragma once

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace zelmora {

// The shop's "today": the local calendar date, and the bounds of it, as the clock and the time zone say now. A timer
// alone cannot follow it: on Linux a timer does not count the time the system was asleep, and neither a clock that
// is set nor a time zone that changes moves it. So the date is looked at again when the system wakes and when the
// window is shown, once a minute, and just after each local midnight.
class LocalDay : public QObject
{
    Q_OBJECT

public:
    // Now, in the time zone in force now: `QDateTime::currentDateTime()` unless told otherwise (tests give a fixed
    // instant in a zone of their choosing).
    using Clock = std::function<QDateTime()>;
    static constexpr std::chrono::milliseconds kCheckInterval{60 * 1000};

    // What decides the day: the date of `now` in its own zone, and that zone's offset from UTC then. A change of
    // either moves the bounds of "today".
    struct Reading
    {
        QDate date;
        int offsetFromUtc = 0; // seconds
        bool operator==(const Reading &) const = default;
    };
    static Reading readingOf(const QDateTime &now);
    // How long from `now` until the first moment of the next local day (and a second past it, so that a read of the
    // store then falls inside it); at most `cap`.
    static std::chrono::milliseconds untilNextDay(const QDateTime &now, std::chrono::milliseconds cap);

    explicit LocalDay(Clock clock = {}, std::chrono::milliseconds checkInterval = kCheckInterval,
                      QObject *parent = nullptr);

    QDate today() const { return _last.date; }
    // Tests move the clock or the zone.
    void setClock(Clock clock);

public slots:
    // Looks at the clock again now: on wake, on a window shown. Announces `changed` when the day or its bounds moved.
    void lookAgain();

signals:
    // The local date, or the UTC offset of the local zone, is not what it was: what "today" holds has changed.
    void changed(const QDate &today);

private:
    void _arm(const QDateTime &now);

    Clock _clock;
    std::chrono::milliseconds _checkInterval;
    Reading _last;
    QTimer _timer;
};

} // namespace zelmora
