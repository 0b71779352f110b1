#include "models/job_record.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace zelmora {

bool JobRecord::isColor() const
{
    return color.compare(QLatin1String("color"), Qt::CaseInsensitive) == 0;
}

qint64 JobRecord::printedPages() const
{
    return qint64(sheetsPerCopy) * copies;
}

qint64 jobPricePaise(qint64 sheetsPerCopy, qint64 copies, bool isColor, double bwRate, double colorRate)
{
    // The rate is rounded to whole paise before it is multiplied, so that a day's sum is exactly the sum of what each
    // job's row shows.
    const qint64 ratePaise = std::llround(std::max(0.0, isColor ? colorRate : bwRate) * 100.0);
    return std::max<qint64>(0, sheetsPerCopy) * std::max<qint64>(0, copies) * ratePaise;
}

DayTakings takingsOf(const QList<JobRecord> &dayJobs)
{
    DayTakings takings;
    for (const JobRecord &job : dayJobs) {
        switch (job.outcome) {
        case JobRecord::Outcome::Printed:
            (job.isColor() ? takings.colorPages : takings.bwPages) += job.printedPages();
            (job.isColor() ? takings.colorAmountPaise : takings.bwAmountPaise) += job.pricePaise;
            takings.amountPaise += job.pricePaise;
            break;
        case JobRecord::Outcome::Failed:
        case JobRecord::Outcome::NotPrinted:
            ++takings.failedJobs;
            break;
        case JobRecord::Outcome::Printing:
        case JobRecord::Outcome::Queued:
            break;
        }
    }
    return takings;
}

MonthTakings monthTakingsOf(const QList<JobRecord> &monthJobs, const QDate &anyDayOfMonth)
{
    MonthTakings month;
    month.first = QDate(anyDayOfMonth.year(), anyDayOfMonth.month(), 1);
    const int count = month.first.daysInMonth();
    // Each day's first moment, as a day's own query bounds it: a job belongs to the last day that began at or before
    // it came.
    QList<qint64> starts;
    starts.reserve(count + 1);
    for (int day = 0; day <= count; ++day)
        starts << month.first.addDays(day).startOfDay().toMSecsSinceEpoch();
    QList<QList<JobRecord>> byDay(count);
    for (const JobRecord &job : monthJobs) {
        const qint64 at = job.received.toMSecsSinceEpoch();
        if (!job.received.isValid() || at < starts.first() || at >= starts.last())
            continue;
        const auto next = std::upper_bound(starts.cbegin(), starts.cend(), at);
        byDay[int(next - starts.cbegin()) - 1] << job;
    }
    month.days.reserve(count);
    for (const QList<JobRecord> &jobs : std::as_const(byDay)) {
        const DayTakings day = takingsOf(jobs);
        month.days << day;
        month.total.bwPages += day.bwPages;
        month.total.colorPages += day.colorPages;
        month.total.amountPaise += day.amountPaise;
        month.total.failedJobs += day.failedJobs;
        month.total.bwAmountPaise += day.bwAmountPaise;
        month.total.colorAmountPaise += day.colorAmountPaise;
    }
    return month;
}

QString rupees(qint64 paise)
{
    const bool negative = paise < 0;
    const quint64 magnitude = negative ? quint64(0) - quint64(paise) : quint64(paise);
    const QString whole = QString::number(magnitude / 100);
    // Indian grouping: the last three digits, then groups of two (1,00,000).
    QString grouped;
    const qsizetype length = whole.size();
    for (qsizetype i = 0; i < length; ++i) {
        const qsizetype left = length - i;
        if (i > 0 && (left == 3 || (left > 3 && (left - 3) % 2 == 0)))
            grouped += QLatin1Char(',');
        grouped += whole.at(i);
    }
    return QStringLiteral("%1₹%2.%3")
        .arg(negative ? QStringLiteral("-") : QString(), grouped)
        .arg(magnitude % 100, 2, 10, QLatin1Char('0'));
}

QString outcomeWords(JobRecord::Outcome outcome, const QString &reason)
{
    const auto withReason = [&reason](const QString &words) {
        return reason.isEmpty() ? words : words + QStringLiteral(": ") + reason;
    };
    switch (outcome) {
    case JobRecord::Outcome::Printing:
        return QStringLiteral("Printing");
    case JobRecord::Outcome::Printed:
        return QStringLiteral("Printed");
    case JobRecord::Outcome::Queued:
        return QStringLiteral("Waiting in the printer's queue");
    case JobRecord::Outcome::Failed:
        return withReason(QStringLiteral("Failed"));
    case JobRecord::Outcome::NotPrinted:
        return withReason(QStringLiteral("Not printed"));
    }
    return {};
}

namespace {

// A spreadsheet runs a cell that starts with one of these as a formula; the service's texts (colour, layout, a
// reason) are outside input, so such a cell is written as text.
QString csvCell(QString text)
{
    if (!text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.front()))
        text.prepend(QLatin1Char('\''));
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\n')) ||
        text.contains(QLatin1Char('\r')) || text.startsWith(QLatin1Char(' ')) || text.endsWith(QLatin1Char(' ')))
        return QLatin1Char('"') + text.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return text;
}

QString amount(qint64 paise)
{
    return QStringLiteral("%1.%2").arg(paise / 100).arg(std::abs(paise % 100), 2, 10, QLatin1Char('0'));
}

} // namespace

QByteArray historyCsv(const QList<JobRecord> &dayJobs)
{
    QString csv = QStringLiteral("Date,Time,Job,Kind,Pages,Sheets a copy,Copies,Mode,Layout,Printer,Status,Price\r\n");
    const auto row = [&csv](const QStringList &cells) {
        QStringList quoted;
        for (const QString &cell : cells)
            quoted << csvCell(cell);
        csv += quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    for (const JobRecord &job : dayJobs) {
        const QDateTime received = job.received.toLocalTime();
        const QString mode = job.color.toUpper();
        row({received.toString(QStringLiteral("yyyy-MM-dd")), received.toString(QStringLiteral("HH:mm:ss")),
             QString::number(job.jobId), job.fileKind, QString::number(job.filePages),
             QString::number(job.sheetsPerCopy), QString::number(job.copies), mode, job.layout, job.printer,
             outcomeWords(job.outcome, job.reason),
             job.outcome == JobRecord::Outcome::Printed ? amount(job.pricePaise) : QString()});
        // A reprint earns nothing of its own: the shop took the money with the job.
        for (const JobRecord::Reprint &reprint : job.reprints) {
            const QDateTime when = reprint.when.toLocalTime();
            row({when.toString(QStringLiteral("yyyy-MM-dd")), when.toString(QStringLiteral("HH:mm:ss")),
                 QStringLiteral("%1 - Reprint %2").arg(job.jobId).arg(reprint.number), job.fileKind,
                 QString::number(job.filePages), QString::number(job.sheetsPerCopy), QString::number(reprint.copies),
                 mode, job.layout, job.printer, outcomeWords(reprint.outcome, reprint.reason), QString()});
        }
    }
    return csv.toUtf8();
}

} // namespace zelmora
