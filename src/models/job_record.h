#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace zelmora {

// One job as the shop's counter keeps it: what came, how it was printed, what became of it and what it earned.
// Never any of the file's contents; its address only for a day, so that a jammed job can be printed again.
struct JobRecord
{
    enum class Outcome
    {
        Printing,   // not ended yet
        Printed,    // the printer is done with every copy
        Queued,     // every copy is in the printer's queue, waiting
        Failed,     // the agent could not print it: `reason` is the notice's reason
        NotPrinted, // the spooler took it and then did not print it: `reason` is the spooler's
    };

    // One copy sent to the spooler, with the spooler's own id and what became of it ("printed", "deleted", ...).
    struct Copy
    {
        qint64 copy = 1;
        qint64 spoolerJobId = 0;
        QString fate;
    };

    // A job printed again from the history; never reported to the service and not in the day's takings.
    struct Reprint
    {
        int number = 1; // "Job_42 - Reprint 1", 2, 3, ...
        QDateTime when; // UTC
        qint64 copies = 1;
        Outcome outcome = Outcome::Printing;
        QString reason;
    };

    QString shopId;
    qint64 jobId = 0;
    QDateTime received;    // UTC: when the job came from the service; its local date is the job's day
    QString fileKind;      // "PDF", or the picture's format ("JPEG", "PNG", "WebP", ...)
    int filePages = 0;     // pages of the file: a picture is one
    int sheetsPerCopy = 0; // A4 pages one copy prints, after the layout
    qint64 copies = 1;
    QString color;  // as the service sent it; prints in colour when it reads "color" in any case
    QString layout; // as the service sent it
    QString printer;
    QList<Copy> copyFates;
    Outcome outcome = Outcome::Printing;
    QString reason;
    qint64 pricePaise = 0; // at the rates of `bwRate`/`colorRate`; 0 unless printed
    // The shop's rates (rupees a page) when the job came: what it is priced at. None on rows recorded before the
    // rates were kept with each job; those are priced at the rates of the moment they print.
    std::optional<double> bwRate;
    std::optional<double> colorRate;
    QString fileUrl; // cleared a day after the job came
    QList<Reprint> reprints;

    bool isColor() const;
    // A4 pages printed: sheets a copy times copies.
    qint64 printedPages() const;
};

// What a day's printed jobs earned (reprints left out), and how many jobs of the day failed or were not printed.
struct DayTakings
{
    qint64 bwPages = 0;
    qint64 colorPages = 0;
    qint64 amountPaise = 0;
    qint64 failedJobs = 0;
    // `amountPaise` by the kind of job that earned it
    qint64 bwAmountPaise = 0;
    qint64 colorAmountPaise = 0;
};

// A month's takings, day by day (one entry a day from the 1st) and in all.
struct MonthTakings
{
    QDate first;
    QList<DayTakings> days;
    DayTakings total;
};

// Printed A4 pages × copies × the rate of the job's kind, in paise (rates are rupees a page, as the settings keep
// them).
qint64 jobPricePaise(qint64 sheetsPerCopy, qint64 copies, bool isColor, double bwRate, double colorRate);
DayTakings takingsOf(const QList<JobRecord> &dayJobs);
// The takings of the month that holds `anyDayOfMonth`, each job counted on the local calendar day it came (as a day's
// takings count it); jobs of other months are left out.
MonthTakings monthTakingsOf(const QList<JobRecord> &monthJobs, const QDate &anyDayOfMonth);
// "₹1,136.00": Indian digit grouping ("₹1,00,000.00"), always two decimals.
QString rupees(qint64 paise);
// The outcome in words, with the reason where there is one: "Printed", "Waiting in the printer's queue",
// "Failed: <reason>", "Not printed: <reason>", "Printing".
QString outcomeWords(JobRecord::Outcome outcome, const QString &reason);
// The day's rows for a spreadsheet: one header line, then one line a job in the order given; UTF-8.
QByteArray historyCsv(const QList<JobRecord> &dayJobs);

} // namespace zelmora
