/*
 * Runs the CUPS printer backend against a scheduler held by CupsFixture, and checks the time limit
 * of BoundedPrinterBackend with a fake printer. The CUPS tests add queues, drive the backend's
 * coroutines to their end with QCoro::waitFor, and compare its answers with what the fixture reads
 * from the server by itself. One fixture serves the whole run, so queues pass from test to test
 * unless init() deletes them by the names kept in _queues. A test that pauses the scheduler
 * resumes it before its first check, since a failed check leaves the test at once and the next
 * init() needs a server that answers.
 */
#include "platform/unix/cups_printer_backend.h"
#include "support/cups_fixture.h"
#include "support/sample_documents.h"

#include <QElapsedTimer>
#include <QPromise>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <cups/ipp.h>

using namespace zelmora;

namespace {

// Built with the constructor's own time limit. Tests that freeze the scheduler construct
// CupsPrinterBackend directly, to pass a limit of one second.
std::unique_ptr<PrinterBackend> makeBackend()
{
    return std::make_unique<CupsPrinterBackend>();
}

// Counts the calls and keeps the last format handed to the document callback.
struct DocumentProbe
{
    QByteArray bytes;
    int calls = 0;
    // Zeros until the callback runs, so a format that was never handed over cannot pass for a real
    // page size.
    PageFormat received{0, 0, 0};

    DocumentSource source()
    {
        // The function holds a pointer to this probe, so the probe must outlive the print. A
        // temporary probe will do where waitFor ends the print within the same full expression.
        return [this](const PageFormat &format) {
            ++calls;
            received = format;
            return bytes;
        };
    }
};

// Makes a record by hand, without listing first. Fields other than the id and the display name
// keep their defaults, so tests that use it also show that a print or job lookup needs no more
// than these.
PrinterRecord recordFor(const QString &id)
{
    PrinterRecord record;
    record.id = id;
    record.displayName = id;
    return record;
}

// The result points into the list's own storage: the list must stay alive and unchanged while the
// pointer is used, and a temporary list would leave it dangling. Null means no printer has that
// id.
const PrinterRecord *findRecord(const PrinterList &list, const QString &id)
{
    for (const PrinterRecord &record : list.printers) {
        if (record.id == id)
            return &record;
    }
    return nullptr;
}

const char *stateName(SpoolerJob::State state)
{
    // Has no default branch, so a compiler that checks enum switches can point out a state added
    // later. Until it is handled here, such a state reads as "?".
    switch (state) {
    case SpoolerJob::State::Waiting:
        return "waiting";
    case SpoolerJob::State::Printing:
        return "printing";
    case SpoolerJob::State::Printed:
        return "printed";
    case SpoolerJob::State::Cancelled:
        return "cancelled";
    case SpoolerJob::State::Aborted:
        return "aborted";
    case SpoolerJob::State::Gone:
        return "gone";
    }
    return "?";
}

// A job as a line that a comparison shows whole when it fails.
QString describe(const SpoolerJob &job)
{
    // All values go into one arg() call, which fills the places in a single pass, so a title that
    // itself holds "%2" stays as it is. A job with a reason reads "Job_42 - Copy 3 cancelled
    // whole: cancelled in the print queue"; without one the fourth place is empty and the line
    // ends after "whole".
    return QStringLiteral("%1 %2 %3%4")
        .arg(job.title, QString::fromLatin1(stateName(job.state)), job.whole ? "whole" : "not whole",
             job.reason.isEmpty() ? QString() : QStringLiteral(": ") + job.reason);
}

QStringList describe(const SpoolerJobs &jobs)
{
    QStringList lines;
    for (const SpoolerJob &job : jobs.jobs)
        lines << describe(job);
    return lines;
}

// Larger than every buffer between this process and a scheduler that has stopped reading: a print of it is still
// sending when whatever it waits on happens.
QByteArray hugeDocument()
{
    // The filler is 64 * 1024 * 1024 = 67108864 bytes. The percent sign starts a comment in PDF,
    // so all of it reads as one long comment after the header.
    return QByteArray("%PDF-1.4\n") + QByteArray(64 * 1024 * 1024, '%');
}

// Runs `act` on a thread of its own the moment the call names its job, while the call goes on sending the document.
class OnJobNamed
{
public:
    // The thread keeps a pointer to this object and runs `act` by itself, so whatever `act`
    // captures must live until the destructor has joined the thread.
    OnJobNamed(std::shared_ptr<PrinterCall> call, std::function<void()> act)
        : _thread([this, call = std::move(call), act = std::move(act)] {
              // An id of 0 means the call has no job yet. The loop polls without sleeping, so that
              // `act` comes as early as possible in the sending of the document.
              while (!_stop.load() && call->spoolerJobId() == 0)
                  std::this_thread::yield();
              // The loop ends for two reasons, a named job or a stop. After a stop `act` must not
              // run, since the print it was to interrupt is over.
              if (!_stop.load())
                  act();
          })
    {}
    ~OnJobNamed()
    {
        // The stop must come before the join: a print that fails before it gets a job leaves the
        // id at 0, and the join would then wait forever.
        _stop.store(true);
        _thread.join();
    }

private:
    // Declared before _thread because members are initialised in this order: the thread starts
    // inside the constructor and reads the flag at once.
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The state a job is brought to before cupsCancelJob() asks the backend to cancel it.
enum class Setup
{
    Waiting,         // held in a stopped queue
    WithoutDocument, // made by Create-Job, its document never sent
    Cancelled,
    Printed,
    Unknown, // an id the server never gave
    Frozen,  // the scheduler does not answer
};

enum class Interruption
{
    ServerFrozen, // the scheduler stops answering in the middle of the document
    Abandoned,    // whoever waited gives up on the call in the middle of the document
};

// A printer whose print calls never answer, while its status reads answer at once, each marking its own call.
class SilentPrintBusyStatus : public PrinterBackend
{
public:
    // The promise is started but not finished, so a print that awaits its future hangs until the
    // test calls finish().
    SilentPrintBusyStatus() { answer.start(); }
    QCoro::Task<PrinterList> listPrinters(std::shared_ptr<PrinterCall>) override { co_return PrinterList{}; }
    QCoro::Task<PrintOutcome> print(PrinterRecord, QString, DocumentSource, PageFormat, PrintSettings,
                                    std::shared_ptr<PrinterCall>) override
    {
        // The print waits here without marking its call, which is what makes it look stuck from
        // outside.
        co_await answer.future();
        co_return PrintOutcome{true, {}};
    }
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord, std::shared_ptr<PrinterCall> call) override
    {
        // Marks the call that was passed in and no other, so progress here says nothing about a
        // print under way.
        call->mark();
        PrinterStatus ready;
        ready.known = true;
        co_return ready;
    }

    // Public so that the test can let the hanging print go once the limit has been checked.
    QPromise<void> answer;
};

} // namespace

// Lets these enums travel as QVariant values through the columns of the data tables. The macro has
// to stand at global scope, outside the namespaces.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Interruption)
Q_DECLARE_METATYPE(SpoolerJob::State)

class TestPrinterBackends : public QObject
{
    Q_OBJECT

private slots:
    // Each call has its own progress mark: status reads that answer every 100 ms must not keep a silent print alive.
    void silentPrintIsGivenUpWhileOtherCallsMove()
    {
        auto silent = std::make_unique<SilentPrintBusyStatus>();
        // The wrapper takes ownership in the next line, so this plain pointer is the test's
        // remaining way to the promise. It holds for as long as `bounded` lives.
        SilentPrintBusyStatus *printer = silent.get();
        BoundedPrinterBackend bounded(std::move(silent), std::chrono::seconds(1));
        QTimer reads;
        // The task that comes back is dropped on purpose: the reads matter only as traffic beside
        // the print. The timer fires during the print because waitFor keeps the event loop
        // running.
        QObject::connect(&reads, &QTimer::timeout, [&] { bounded.printerStatus({}, std::make_shared<PrinterCall>()); });
        // At 100 ms about ten reads fall within the one second limit, so if their marks counted
        // for the print, it would never run out of time.
        reads.start(100);
        const auto call = std::make_shared<PrinterCall>();
        QElapsedTimer clock;
        clock.start();
        const PrintOutcome outcome = QCoro::waitFor(bounded.print(
            {}, "Job_1", [](const PageFormat &) { return QByteArray("%PDF"); }, {}, {}, call));
        reads.stop();
        QCOMPARE(outcome.error, QStringLiteral("Printing made no progress for 1 s"));
        // The upper bound is loose, five times the limit, to allow for a slow machine while still
        // catching a print that hangs.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(call->isAbandoned());
        // Giving up on the call does not end the print underneath. It resumes once the promise is
        // finished, and the call counts as finished some turns of the event loop later, hence the
        // repeated check.
        printer->answer.finish();
        QTRY_VERIFY(call->isFinished());
    }

    // Qt Test runs this once before the first test, wherever it is declared. If it fails, the
    // tests are skipped, so they may use _cups without checking it.
    void initTestCase()
    {
        // Must come before anything asks libcups for printers.
        _cups = std::make_unique<CupsFixture>();
        QVERIFY2(_cups->isValid(), qPrintable(_cups->error()));
    }

    // Qt Test runs this before each test and again before each row of a data table. Cleaning up
    // here and not at the end of a test also covers tests that a failed check has cut short.
    void init()
    {
        for (const QString &name : std::as_const(_queues))
            QVERIFY2(_cups->deleteQueue(name), qPrintable(_cups->error()));
        _queues.clear();
    }

    void listGivesQueuesInServerOrder()
    {
        // The order of adding differs from the sorted order, so a list that merely kept it would
        // fail.
        addQueue("gamma");
        addQueue("alpha", "Front desk", "Shop floor");
        addQueue("beta");
        QVERIFY2(_cups->setDefault("beta"), qPrintable(_cups->error()));
        QVERIFY2(_cups->stopQueue("gamma"), qPrintable(_cups->error()));

        const PrinterList list = QCoro::waitFor(makeBackend()->listPrinters(std::make_shared<PrinterCall>()));

        QVERIFY2(list.error.isEmpty(), qPrintable(list.error));
        QStringList ids;
        for (const PrinterRecord &record : list.printers)
            ids << record.id;
        // CUPS hands out its destinations sorted by name, whatever the order they were added in.
        QCOMPARE(ids, QStringList({"alpha", "beta", "gamma"}));

        // The comparison of ids above leaves the test on a mismatch, so the indexes 0 to 2 are
        // known to exist from here on.
        const PrinterRecord &alpha = list.printers[0];
        QCOMPARE(alpha.displayName, QStringLiteral("Front desk"));
        QCOMPARE(alpha.comment, QStringLiteral("Front desk"));
        QCOMPARE(alpha.location, QStringLiteral("Shop floor"));
        QCOMPARE(alpha.model, QStringLiteral("Test Passthru"));
        QCOMPARE(alpha.isDefault, false);
        QCOMPARE(alpha.available, true);

        const PrinterRecord &beta = list.printers[1];
        // A queue added without a description is shown under its id, whereas "alpha" is shown
        // under its description.
        QCOMPARE(beta.displayName, QStringLiteral("beta"));
        QCOMPARE(beta.isDefault, true);
        QCOMPARE(beta.available, true);

        const PrinterRecord &gamma = list.printers[2];
        QCOMPARE(gamma.isDefault, false);
        // A stopped queue is still listed, but marked as not available.
        QCOMPARE(gamma.available, false);
    }

    // Listing asks the print system, which can take seconds with network printers: the call hands back at once and
    // the list follows.
    void listingLeavesTheCallerFree()
    {
        addQueue("office");
        // Kept in a variable because the task outlives the statement that starts it. Where waitFor
        // takes the task in the same statement, a temporary backend is enough.
        const std::unique_ptr<PrinterBackend> backend = makeBackend();
        QCoro::Task<PrinterList> listing = backend->listPrinters(std::make_shared<PrinterCall>());
        // QCoro tasks start running when they are called, so a task that is not ready here has
        // handed control back in the middle of its work.
        QVERIFY(!listing.isReady());
        const PrinterList list = QCoro::waitFor(std::move(listing));
        QVERIFY2(list.error.isEmpty(), qPrintable(list.error));
        QVERIFY(findRecord(list, "office"));
    }

    void listWithoutQueuesIsEmpty()
    {
        const PrinterList list = QCoro::waitFor(makeBackend()->listPrinters(std::make_shared<PrinterCall>()));
        // The empty error is what tells a server without printers from a listing that failed,
        // since both could come with no records.
        QVERIFY2(list.error.isEmpty(), qPrintable(list.error));
        QCOMPARE(list.printers.size(), size_t(0));
    }

    void printSubmitsDocumentUnderItsName()
    {
        addQueue("office");
        const std::unique_ptr<PrinterBackend> backend = makeBackend();
        const PrinterRecord *office = nullptr;
        const PrinterList list = QCoro::waitFor(backend->listPrinters(std::make_shared<PrinterCall>()));
        QVERIFY(office = findRecord(list, "office"));

        DocumentProbe document{makePdf(2)};
        const PrintOutcome outcome = QCoro::waitFor(backend->print(*office, "Job_42", document.source(), PageFormat{},
                                                                   PrintSettings{}, std::make_shared<PrinterCall>()));

        QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
        QVERIFY(outcome.accepted);
        QCOMPARE(document.calls, 1);
        // A4 in points, at 72 points to 25.4 mm: 210 * 72 / 25.4 = 595.28 wide and 297 * 72 / 25.4
        // = 841.89 high.
        QCOMPARE(document.received.width, 595.275590551181);
        QCOMPARE(document.received.height, 841.8897637795275);
        QCOMPARE(document.received.margin, 56.69291338582677);

        // Being accepted means the server has the job, not that it is printed, so the output may
        // be read only after the jobs have ended.
        QVERIFY2(_cups->waitForJobs("office"), qPrintable(_cups->error()));
        QCOMPARE(_cups->jobTitles("office"), QStringList{"Job_42"});
        const QByteArray printed = _cups->printedBytes("office");
        // The queue was made for this test and took one print, so the first job is the one the
        // outcome must name.
        QCOMPARE(outcome.spoolerJobId, qint64(_cups->jobs("office").front().id));
        QCOMPARE(printed, document.bytes);
    }

    // A colour printer left to its own mode prints a gray job in colour: the request names the job's mode, which CUPS
    // hands the driver as its own colour model.
    void cupsRequestCarriesTheColourMode_data()
    {
        QTest::addColumn<bool>("color");
        // The values are the keywords of the IPP attribute print-color-mode, compared as they
        // stand with what the server stored for the job.
        QTest::addColumn<QString>("mode");
        QTest::newRow("gray") << false << "monochrome";
        QTest::newRow("colour") << true << "color";
    }
    void cupsRequestCarriesTheColourMode()
    {
        QFETCH(bool, color);
        QFETCH(QString, mode);
        addQueue("office");
        CupsPrinterBackend backend;
        const PrinterList list = QCoro::waitFor(backend.listPrinters(std::make_shared<PrinterCall>()));
        const PrinterRecord *office = findRecord(list, "office");
        QVERIFY(office);
        PrintSettings settings;
        settings.color = color;
        DocumentProbe document{makePdf(1)};
        const PrintOutcome outcome = QCoro::waitFor(backend.print(*office, "Job_7", document.source(), PageFormat{},
                                                                  settings, std::make_shared<PrinterCall>()));
        QVERIFY2(outcome.accepted, qPrintable(outcome.error));
        // Read from the job on the server, so there is no need to wait until it has printed.
        QCOMPARE(_cups->jobAttribute(int(outcome.spoolerJobId), "print-color-mode"), mode);
        QCOMPARE(_cups->jobAttribute(int(outcome.spoolerJobId), "media"), QStringLiteral("iso_a4_210x297mm"));
    }

    // A driver whose gray mode CUPS does not know by name (hpcups' "KGray") is handed the PPD's own choice beside the
    // mode; the gray from the colour inks is never chosen.
    void cupsDriverIsGivenItsOwnColourModel_data()
    {
        QTest::addColumn<QStringList>("models");
        QTest::addColumn<bool>("color");
        QTest::addColumn<QString>("given");
        const QStringList hpcups{"RGB", "CMYGray", "KGray"};
        // Of the three models "KGray" has to win: "RGB" is colour, and "CMYGray" is the gray mixed
        // from colour inks.
        QTest::newRow("hpcups, gray") << hpcups << false << "ColorModel=KGray";
        QTest::newRow("hpcups, colour") << hpcups << true << "ColorModel=RGB";
        QTest::newRow("Gutenprint, gray") << QStringList{"RGB", "Gray", "Black", "CMYK"} << false << "ColorModel=Gray";
        // The only model is not a colour one, so nothing fits the request. The empty string means
        // that the driver gets no ColorModel option at all.
        QTest::newRow("a mono laser, colour") << QStringList{"Mono"} << true << "";
    }
    void cupsDriverIsGivenItsOwnColourModel()
    {
        QFETCH(QStringList, models);
        QFETCH(bool, color);
        QFETCH(QString, given);
        // This queue does not go through addQueue(), so init() knows nothing of it. The test
        // deletes it at its end, which lets the next row add the same name with other models.
        QVERIFY2(_cups->addColorModelQueue("inkjet", models), qPrintable(_cups->error()));
        CupsPrinterBackend backend;
        const PrinterList list = QCoro::waitFor(backend.listPrinters(std::make_shared<PrinterCall>()));
        const PrinterRecord *inkjet = findRecord(list, "inkjet");
        QVERIFY(inkjet);
        PrintSettings settings;
        settings.color = color;
        DocumentProbe document{makePdf(1)};
        const PrintOutcome outcome = QCoro::waitFor(backend.print(*inkjet, "Job_8", document.source(), PageFormat{},
                                                                  settings, std::make_shared<PrinterCall>()));
        QVERIFY2(outcome.accepted, qPrintable(outcome.error));
        QVERIFY2(_cups->waitForJobs("inkjet"), qPrintable(_cups->error()));
        const QStringList options = _cups->driverOptions("inkjet").split(' ');
        // Splitting an empty string gives a list with one empty entry, so the first entry has to
        // be looked at too. Without this check, the row that expects no ColorModel would pass even
        // if the filter had never run.
        QVERIFY2(!options.isEmpty() && !options.first().isEmpty(), "the filter saw no options");
        // The whole filtered list is compared, so a second ColorModel option beside the right one
        // fails as well.
        QCOMPARE(options.filter("ColorModel="), given.isEmpty() ? QStringList{} : QStringList{given});
        QCOMPARE(_cups->jobAttribute(int(outcome.spoolerJobId), "print-color-mode"),
                 color ? QStringLiteral("color") : QStringLiteral("monochrome"));
        QVERIFY(_cups->deleteQueue("inkjet"));
    }

    // The status read asks whether the queue takes jobs, and says so apart from whether it can print.
    void cupsStatusSaysWhetherTheQueueTakesJobs()
    {
        addQueue("office");
        CupsPrinterBackend backend;
        const PrinterList list = QCoro::waitFor(backend.listPrinters(std::make_shared<PrinterCall>()));
        const PrinterRecord *office = findRecord(list, "office");
        QVERIFY(office);
        // Makes a new call for each read, so no read starts with the progress or the end of the
        // one before.
        const auto read = [&] {
            return QCoro::waitFor(backend.printerStatus(*office, std::make_shared<PrinterCall>()));
        };
        PrinterStatus status = read();
        QVERIFY(status.known && status.ready && status.accepting);
        QVERIFY2(_cups->rejectJobs("office"), qPrintable(_cups->error()));
        status = read();
        // Refusing jobs leaves `ready` true: the queue could still print what it already holds.
        QVERIFY(status.known && status.ready && !status.accepting);
        // The queue still refuses jobs from the step before, so both flags are now false. Undoing
        // both steps must then bring both back.
        QVERIFY2(_cups->stopQueue("office"), qPrintable(_cups->error()));
        status = read();
        QVERIFY(status.known && !status.ready && !status.accepting);
        QVERIFY2(_cups->acceptJobs("office"), qPrintable(_cups->error()));
        QVERIFY2(_cups->startQueue("office"), qPrintable(_cups->error()));
        status = read();
        QVERIFY(status.known && status.ready && status.accepting);
    }

    // A stopped queue takes the job and holds it: the request is accepted, nothing is printed yet.
    void printToStoppedQueueIsHeld()
    {
        addQueue("paused");
        QVERIFY2(_cups->stopQueue("paused"), qPrintable(_cups->error()));
        DocumentProbe document{makePdf(1)};

        const PrintOutcome outcome =
            QCoro::waitFor(makeBackend()->print(recordFor("paused"), "Job_7", document.source(), PageFormat{},
                                                PrintSettings{}, std::make_shared<PrinterCall>()));

        QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
        QVERIFY(outcome.accepted);
        QCOMPARE(_cups->jobTitles("paused"), QStringList{"Job_7"});
        // The wait is expected to fail: the job is held, so it cannot end in the time given.
        QVERIFY(!_cups->waitForJobs("paused", 1000));
        QVERIFY(_cups->printedBytes("paused").isEmpty());
    }

    // A queue that is gone is an error, and the job must not land on another printer instead.
    void printToDeletedQueueFails()
    {
        addQueue("office");
        // With "office" as the default, a job that fell back to the default printer would turn up
        // there, where the last check looks.
        QVERIFY2(_cups->setDefault("office"), qPrintable(_cups->error()));
        addQueue("gone");
        const std::unique_ptr<PrinterBackend> backend = makeBackend();
        const PrinterList list = QCoro::waitFor(backend->listPrinters(std::make_shared<PrinterCall>()));
        const PrinterRecord *gone = findRecord(list, "gone");
        QVERIFY(gone);
        const PrinterRecord record = *gone;
        QVERIFY2(_cups->deleteQueue("gone"), qPrintable(_cups->error()));
        // The queue is already deleted. If its name stayed in the list, the next init() would try
        // to delete it again.
        _queues.removeAll("gone");
        DocumentProbe document{makePdf(1)};

        const PrintOutcome outcome = QCoro::waitFor(backend->print(record, "Job_9", document.source(), PageFormat{},
                                                                   PrintSettings{}, std::make_shared<PrinterCall>()));

        QVERIFY(!outcome.accepted);
        // The message has to name the queue, so that the user can tell which printer is missing.
        QVERIFY(outcome.error.contains("gone"));
        QVERIFY(_cups->jobTitles("office").isEmpty());
    }

    void printWithoutUsableDocumentFails()
    {
        addQueue("office");
        // The callback runs but returns no bytes, which has to end in an error without a job left
        // in the queue.
        DocumentProbe document{QByteArray()};

        const PrintOutcome outcome =
            QCoro::waitFor(makeBackend()->print(recordFor("office"), "Job_1", document.source(), PageFormat{},
                                                PrintSettings{}, std::make_shared<PrinterCall>()));

        QVERIFY(!outcome.accepted);
        QVERIFY(!outcome.error.isEmpty());
        QVERIFY(_cups->jobTitles("office").isEmpty());
    }

    // The copies of a job are found by their titles among the queue's jobs since the job's attempt began, each as the
    // server holds it; and followed by their ids.
    void cupsReadsJobsBack()
    {
        addQueue("office");
        addQueue("other");
        CupsPrinterBackend backend;
        const auto print = [&backend](const QString &queue, const QString &title) {
            return QCoro::waitFor(backend.print(recordFor(queue), title, DocumentProbe{makePdf(1)}.source(),
                                                PageFormat{}, PrintSettings{}, std::make_shared<PrinterCall>()));
        };
        // Has the same title as the print after `since`, so the lookup has to tell the two apart
        // by time alone.
        const PrintOutcome earlier = print("office", "Job_42");
        QVERIFY2(earlier.accepted, qPrintable(earlier.error));
        // Past the two seconds the lookup allows for the server's clock.
        QTest::qWait(3100);
        const QDateTime since = QDateTime::currentDateTimeUtc();

        const PrintOutcome printed = print("office", "Job_42");
        QVERIFY2(printed.accepted, qPrintable(printed.error));
        QVERIFY2(_cups->waitForJobs("office"), qPrintable(_cups->error()));
        // Stopped after the first job has printed, so that the ones sent next stay in the queue in
        // the states the test expects.
        QVERIFY2(_cups->stopQueue("office"), qPrintable(_cups->error()));
        const PrintOutcome waiting = print("office", "Job_42 - Copy 2");
        const PrintOutcome cancelled = print("office", "Job_42 - Copy 3");
        QVERIFY2(_cups->cancelJob(int(cancelled.spoolerJobId)), qPrintable(_cups->error()));
        const int withoutDocument = _cups->createJobWithoutDocument("office", "Job_42 - Copy 4");
        QVERIFY2(withoutDocument > 0, qPrintable(_cups->error()));
        // These two must not be found: the first is in the right queue under a title not asked
        // for, the second has a wanted title in another queue.
        QVERIFY(print("office", "Job_43").accepted);
        QVERIFY(print("other", "Job_42 - Copy 2").accepted);
        // No job is called "Job_42 - Copy 5". A title without a job adds no entry to the answer
        // and is not an error.
        const QStringList titles{"Job_42", "Job_42 - Copy 2", "Job_42 - Copy 3", "Job_42 - Copy 4", "Job_42 - Copy 5"};

        const SpoolerJobs found =
            QCoro::waitFor(backend.findJobs(recordFor("office"), titles, since, std::make_shared<PrinterCall>()));

        QVERIFY2(found.known, qPrintable(found.error));
        QCOMPARE(describe(found), (QStringList{"Job_42 printed whole", "Job_42 - Copy 2 waiting whole",
                                               "Job_42 - Copy 3 cancelled whole: cancelled in the print queue",
                                               "Job_42 - Copy 4 waiting not whole"}));
        const QList<qint64> ids{printed.spoolerJobId, waiting.spoolerJobId, cancelled.spoolerJobId, withoutDocument};
        // The comparison above has fixed the number of jobs at four, so each index is within
        // `ids`.
        for (size_t i = 0; i < found.jobs.size(); ++i) {
            QCOMPARE(found.jobs[i].id, ids[qsizetype(i)]);
            // IPP gives job times in whole seconds, so a job made at 10:00:05.9 may read
            // 10:00:05.0, which is before a `since` of 10:00:05.7. One second of slack covers
            // that.
            QVERIFY(found.jobs[i].created >= since.addSecs(-1));
            QVERIFY(found.jobs[i].created <= QDateTime::currentDateTimeUtc());
        }

        // Asking by id has no time limit, so the earlier job is found as well. An id the server
        // does not know still gets an entry, with an empty title and the state Gone, which is why
        // its line begins with a space.
        const SpoolerJobs states = QCoro::waitFor(backend.jobStates(
            recordFor("office"), {withoutDocument, 999999, printed.spoolerJobId, earlier.spoolerJobId},
            std::make_shared<PrinterCall>()));
        QVERIFY2(states.known, qPrintable(states.error));
        QCOMPARE(describe(states), (QStringList{"Job_42 - Copy 4 waiting not whole", " gone whole",
                                                "Job_42 printed whole", "Job_42 printed whole"}));
        QCOMPARE(states.jobs[1].id, 999999);
    }

    // A server that does not answer says nothing about the jobs: unknown, not an empty list.
    void cupsJobLookupsNeedTheServer_data()
    {
        QTest::addColumn<bool>("byTitle");
        QTest::newRow("find by title") << true;
        QTest::newRow("states by id") << false;
    }
    void cupsJobLookupsNeedTheServer()
    {
        QFETCH(bool, byTitle);
        addQueue("office");
        // The queue has to be added first, because a paused scheduler would not answer that
        // request either.
        QVERIFY2(_cups->pauseScheduler(), qPrintable(_cups->error()));
        CupsPrinterBackend backend(std::chrono::seconds(1));
        const auto call = std::make_shared<PrinterCall>();
        const SpoolerJobs jobs = QCoro::waitFor(
            byTitle ? backend.findJobs(recordFor("office"), {"Job_1"}, QDateTime::currentDateTimeUtc(), call)
                    : backend.jobStates(recordFor("office"), {1}, call));
        QVERIFY2(_cups->resumeScheduler(), qPrintable(_cups->error()));
        // `known` is what keeps this apart from a lookup that found nothing, as the list of jobs
        // is empty in both cases.
        QVERIFY(!jobs.known);
        QVERIFY2(jobs.error.contains("did not answer for 1 s"), qPrintable(jobs.error));
        QVERIFY(jobs.jobs.empty());
    }

    // Cancelling makes sure a job will not print: a job that has already ended, or that the server has forgotten, needs
    // nothing more, so the job manager may ask again whenever it is unsure.
    void cupsCancelJob_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<bool>("done");
        QTest::addColumn<SpoolerJob::State>("after");
        QTest::newRow("waiting") << Setup::Waiting << true << SpoolerJob::State::Cancelled;
        QTest::newRow("without its document") << Setup::WithoutDocument << true << SpoolerJob::State::Cancelled;
        QTest::newRow("already cancelled") << Setup::Cancelled << true << SpoolerJob::State::Cancelled;
        // Nothing is left to cancel, so the answer is still done, and the job must keep its
        // Printed state rather than turn into a cancelled one.
        QTest::newRow("printed") << Setup::Printed << true << SpoolerJob::State::Printed;
        QTest::newRow("unknown") << Setup::Unknown << true << SpoolerJob::State::Gone;
        // What becomes of the job is not told: the server may act on the request it had when it comes back.
        QTest::newRow("server frozen") << Setup::Frozen << false << SpoolerJob::State::Gone;
    }
    void cupsCancelJob()
    {
        QFETCH(Setup, setup);
        QFETCH(bool, done);
        QFETCH(SpoolerJob::State, after);
        addQueue("office");
        CupsPrinterBackend backend(std::chrono::seconds(1));
        // A stopped queue holds the job, so it cannot print before the test gets to cancel it.
        if (setup != Setup::Printed)
            QVERIFY2(_cups->stopQueue("office"), qPrintable(_cups->error()));
        // Stays as it is for Setup::Unknown; the other setups replace it with the id of a real
        // job.
        qint64 id = 999999;
        if (setup == Setup::WithoutDocument) {
            id = _cups->createJobWithoutDocument("office", "Job_1");
            QVERIFY2(id > 0, qPrintable(_cups->error()));
        } else if (setup != Setup::Unknown) {
            const PrintOutcome outcome =
                QCoro::waitFor(backend.print(recordFor("office"), "Job_1", DocumentProbe{makePdf(1)}.source(),
                                             PageFormat{}, PrintSettings{}, std::make_shared<PrinterCall>()));
            QVERIFY2(outcome.accepted, qPrintable(outcome.error));
            id = outcome.spoolerJobId;
        }
        if (setup == Setup::Printed)
            QVERIFY2(_cups->waitForJobs("office"), qPrintable(_cups->error()));
        if (setup == Setup::Cancelled)
            QVERIFY2(_cups->cancelJob(int(id)), qPrintable(_cups->error()));
        // Paused last, since making the job above needs a server that answers.
        if (setup == Setup::Frozen)
            QVERIFY2(_cups->pauseScheduler(), qPrintable(_cups->error()));

        QElapsedTimer took;
        took.start();
        const SpoolerAnswer answer =
            QCoro::waitFor(backend.cancelJob(recordFor("office"), id, std::make_shared<PrinterCall>()));
        const qint64 elapsed = took.elapsed();
        // Runs for every setup and before the first check, so a failure below cannot leave the
        // scheduler paused for the tests after it.
        QVERIFY2(_cups->resumeScheduler(), qPrintable(_cups->error()));

        QCOMPARE(answer.done, done);
        // An error must be there exactly when the cancel is not done: neither a failure without a
        // message nor a message beside a success will pass.
        QVERIFY2(answer.error.isEmpty() == done, qPrintable(answer.error));
        if (setup == Setup::Frozen) {
            QVERIFY2(answer.error.contains("did not answer for 1 s"), qPrintable(answer.error));
            QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
        }
        if (setup == Setup::Frozen)
            return;
        const SpoolerJobs states =
            QCoro::waitFor(backend.jobStates(recordFor("office"), {id}, std::make_shared<PrinterCall>()));
        QVERIFY2(states.known, qPrintable(states.error));
        QCOMPARE(states.jobs.front().state, after);
        if (after == SpoolerJob::State::Cancelled)
            QVERIFY(!states.jobs.front().reason.isEmpty());
        // Starting the queue again is the real proof: a job that had not been cancelled would now
        // print. The printed job is left out, as its queue already has output.
        if (setup != Setup::Printed) {
            QVERIFY2(_cups->startQueue("office"), qPrintable(_cups->error()));
            QTest::qWait(300);
            QVERIFY(_cups->printedBytes("office").isEmpty());
        }
    }

    // A print that fails or is given up on after its job was made leaves no job behind to print later: the outcome
    // names the job, and the job ends cancelled once the server answers again, without anyone asking.
    void cupsInterruptedPrintCancelsItsJob_data()
    {
        QTest::addColumn<Interruption>("interruption");
        QTest::newRow("server frozen") << Interruption::ServerFrozen;
        QTest::newRow("abandoned") << Interruption::Abandoned;
    }
    void cupsInterruptedPrintCancelsItsJob()
    {
        QFETCH(Interruption, interruption);
        addQueue("office");
        const bool frozen = interruption == Interruption::ServerFrozen;
        // An abandoned print gets a limit of 60 s, so that its quick end comes from being given up
        // and not from running out of time.
        CupsPrinterBackend backend(frozen ? std::chrono::seconds(1) : std::chrono::seconds(60));
        const auto call = std::make_shared<PrinterCall>();
        const QByteArray document = hugeDocument();
        PrintOutcome outcome;
        {
            // The block ends the thread before the scheduler is resumed. Otherwise a late pause
            // could follow the resume and leave the server frozen.
            const OnJobNamed interrupt(call, [&] {
                if (frozen)
                    _cups->pauseScheduler();
                else
                    call->abandon();
            });
            outcome = QCoro::waitFor(backend.print(recordFor("office"), "Job_1", DocumentProbe{document}.source(),
                                                   PageFormat{}, PrintSettings{}, call));
        }
        QVERIFY2(_cups->resumeScheduler(), qPrintable(_cups->error()));

        QVERIFY(!outcome.accepted);
        QVERIFY(!outcome.error.isEmpty());
        if (frozen)
            QVERIFY2(outcome.error.contains("did not answer for 1 s"), qPrintable(outcome.error));
        const QList<CupsFixture::Job> jobs = _cups->jobs("office");
        // The interrupted print must not have been sent a second time as another job.
        QCOMPARE(jobs.size(), 1);
        QCOMPARE(outcome.spoolerJobId, qint64(jobs.front().id));
        QCOMPARE(call->spoolerJobId(), outcome.spoolerJobId);
        // The cancel may reach the server only after it has resumed, so the state is read again
        // and again for up to 10 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(_cups->jobs("office").front().state, int(IPP_JSTATE_CANCELED), 10000);
        QVERIFY(_cups->printedBytes("office").isEmpty());
    }

private:
    // A failed check in here leaves this helper, not the test that called it. The name is then not
    // kept, so init() does not try to delete a queue that was never made.
    void addQueue(const QString &name, const QString &description = {}, const QString &location = {})
    {
        QVERIFY2(_cups->addQueue(name, description, location), qPrintable(_cups->error()));
        _queues << name;
    }

    std::unique_ptr<CupsFixture> _cups;
    // Names of the queues that still exist on the server and that init() has to delete. A test
    // that deletes one itself must take it out.
    QStringList _queues;
};

// Creates the application object whose event loop the timers, waitFor and the repeated checks rely
// on. The moc output is included after it because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_MAIN(TestPrinterBackends)
#include "test_printer_backends.moc"
