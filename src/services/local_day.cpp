#include "services/local_day.h"

#include "logging.h"

#include <QTimeZone>

#include <algorithm>
#include <utility>

namespace zelmora {

LocalDay::Reading LocalDay::readingOf(const QDateTime &now)
{
    return Reading{now.date(), now.offsetFromUtc()};
}

std::chrono::milliseconds LocalDay::untilNextDay(const QDateTime &now, std::chrono::milliseconds cap)
{
    // The next day's first moment in the same zone as `now` (not always 00:00 where a zone moves its clocks at
    // midnight).
    const QDate tomorrow = now.date().addDays(1);
    const QDateTime next =
        now.timeSpec() == Qt::LocalTime ? tomorrow.startOfDay() : tomorrow.startOfDay(now.timeZone());
    const qint64 wait = std::max<qint64>(now.msecsTo(next), 0) + 1000;
    return std::chrono::milliseconds(std::min<qint64>(wait, cap.count()));
}

LocalDay::LocalDay(Clock clock, std::chrono::milliseconds checkInterval, QObject *parent)
    : QObject(parent), _clock(std::move(clock)), _checkInterval(checkInterval)
{
    if (!_clock)
        _clock = [] { return QDateTime::currentDateTime(); };
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &LocalDay::lookAgain);
    const QDateTime now = _clock();
    _last = readingOf(now);
    _arm(now);
}

void LocalDay::setClock(Clock clock)
{
    _clock = std::move(clock);
    lookAgain();
}

void LocalDay::lookAgain()
{
    const QDateTime now = _clock();
    const Reading reading = readingOf(now);
    _arm(now);
    if (reading == _last)
        return;
    const Reading before = std::exchange(_last, reading);
    qCInfo(lcJobs).noquote() << QStringLiteral("The local day is now %1 (UTC%2%3 min), was %4 (UTC%5%6 min)")
                                    .arg(reading.date.toString(Qt::ISODate))
                                    .arg(reading.offsetFromUtc < 0 ? "" : "+")
                                    .arg(reading.offsetFromUtc / 60)
                                    .arg(before.date.toString(Qt::ISODate))
                                    .arg(before.offsetFromUtc < 0 ? "" : "+")
                                    .arg(before.offsetFromUtc / 60);
    emit changed(reading.date);
}

void LocalDay::_arm(const QDateTime &now)
{
    _timer.start(untilNextDay(now, _checkInterval));
}

} // namespace zelmora
