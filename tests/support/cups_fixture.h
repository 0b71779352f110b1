#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private CUPS scheduler on a free port of 127.0.0.1, for tests. The constructor starts it and points this process
// at it (CUPS_SERVER=localhost:PORT), so it must run before libcups or Qt PrintSupport are first used: libcups reads
// the setting once per thread. Needs root, as cupsd does.
//
// Queues print through a file: device and a passthru filter, so a job's document bytes land unchanged in the queue's
// output file. The file: device rewrites that file for every job: read it after each job, one job at a time.
// A paper queue prints the same way through a backend of its own that behaves like a printer's: told that the paper
// ran out, it reports "media-empty-error" and has the scheduler stop the queue and hold the job.
class CupsFixture
{
public:
    CupsFixture();
    ~CupsFixture();
    CupsFixture(const CupsFixture &) = delete;
    CupsFixture &operator=(const CupsFixture &) = delete;

    bool isValid() const { return _error.isEmpty(); }
    const QString &error() const { return _error; }
    QString server() const; // "localhost:PORT"

    // Each returns false and sets error() when the command fails.
    // A queue added starts with an empty output file, also when a queue of its name printed before.
    bool addQueue(const QString &name, const QString &description = {}, const QString &location = {});
    bool setDefault(const QString &name);
    // The queue keeps taking jobs and holds them; `reason` becomes its state message (cupsdisable -r).
    bool stopQueue(const QString &name, const QString &reason = {});
    // Lets a stopped queue print again, jobs held meanwhile included.
    bool startQueue(const QString &name);
    bool deleteQueue(const QString &name);
    // The queue refuses new jobs (cupsreject), or takes them again (cupsaccept).
    bool rejectJobs(const QString &name);
    bool acceptJobs(const QString &name);
    bool addPaperQueue(const QString &name, const QString &description = {});
    // A queue whose PPD offers `colorModels` as its ColorModel choices (the first the default), as a driver's PPD does.
    // Its filter writes the options the driver is given as the output's first line ("options: ..."), before the PDF.
    bool addColorModelQueue(const QString &name, const QStringList &colorModels);
    // A network printer of its own (ippeveprinter, a colour IPP Everywhere printer taking PDF) on a free port of
    // 127.0.0.1, behind a driverless queue `name` made from what the printer says of itself (lpadmin -m everywhere).
    // One such printer per fixture: adding another queue for it starts the printer afresh, with nothing printed.
    bool addIppPrinterQueue(const QString &name);
    // The printer runs out of paper (it says media-empty and media-needed, and holds the job it is at until paper is
    // loaded), or paper is loaded.
    bool setIppPaperOut(bool out);
    // Ends the printer's process, as switching the printer off would; startIppPrinter() switches it on again, on the
    // same port.
    bool stopIppPrinter();
    bool startIppPrinter();
    // How many documents the printer has put on paper.
    int ippPrintedCount() const;
    // The options the queue's last job handed its driver; empty when none.
    QString driverOptions(const QString &name) const;
    // Takes effect at the paper queue's next job, as with a real printer: the job then stops the queue.
    bool setPaperOut(const QString &name, bool out);
    // Prints a document on the queue as any other program would (lp).
    bool printDocument(const QString &name, const QByteArray &pdf);
    bool isStopped(const QString &name);

    QString outputPath(const QString &name) const;
    // The bytes the queue's last job printed; empty when none.
    QByteArray printedBytes(const QString &name) const;
    // Titles of all of the queue's jobs, finished or not, oldest first.
    QStringList jobTitles(const QString &name);
    // Titles of the queue's jobs not yet finished (pending, held or processing), oldest first.
    QStringList activeJobTitles(const QString &name);
    struct Job
    {
        int id = 0;
        QString title;
        int state = 0; // IPP job-state: 3 pending, 4 held, 5 processing, 6 stopped, 7 canceled, 8 aborted, 9 completed
    };
    // All of the queue's jobs, finished or not, oldest first.
    QList<Job> jobs(const QString &name);
    // A keyword or text attribute of a job as the scheduler keeps it (Get-Job-Attributes); empty when it has none.
    QString jobAttribute(int id, const QString &attribute);
    // Titles of the queue's printed jobs, oldest first. Every other job must have ended cancelled (what a request
    // cut short left behind); each that did not is added to `stray` as "TITLE: STATE".
    QStringList printedTitles(const QString &name, QStringList &stray);
    // Makes a job with Create-Job and goes away without sending its document, as a client that dies would: the
    // scheduler keeps the job, which never prints. Returns its id, 0 on failure.
    int createJobWithoutDocument(const QString &name, const QString &title);
    // Cancels a job as any other program would (cancel).
    bool cancelJob(int id);
    // Waits until the queue has no pending or processing job; false on timeout.
    bool waitForJobs(const QString &name, int timeoutMs = 30000);

    // Ends the scheduler, as a crash or a service restart would; clients are refused until restartScheduler().
    bool stopScheduler();
    bool schedulerRunning() const { return _cupsd.state() != QProcess::NotRunning; }
    // Starts it again on the same port with the same queues and job history.
    bool restartScheduler();
    // Freezes the scheduler (SIGSTOP): connections are still accepted by the system, but nothing answers, as with a
    // print server that hangs. resumeScheduler() lets it go on where it stopped.
    bool pauseScheduler();
    bool resumeScheduler();
    bool schedulerPaused() const { return _paused; }

private:
    bool start(quint16 port);
    bool writeFiles();
    bool run(const QString &program, const QStringList &arguments);
    bool addQueueWithDevice(const QString &name, const QString &device, const QString &description,
                            const QString &location, const QString &ppd = {});

    QTemporaryDir _dir;
    QProcess _cupsd;
    // ippeveprinter, and the D-Bus system bus of its own it needs to start (it gives up without one).
    QProcess _ippPrinter;
    QProcess _bus;
    quint16 _ippPort = 0;
    quint16 _port = 0;
    bool _paused = false;
    QString _error;
};
