#include "platform/printer_status.h"
#include "services/print_service.h"
#include "services/printer_watch.h"
#include "support/scripted_printer.h"
#include "ui/kit/theme.h"
#include "ui/printer_line.h"

#include <QTest>

#include <chrono>
#include <memory>

using namespace zelmora;

Q_DECLARE_METATYPE(zelmora::PrinterStatus)
Q_DECLARE_METATYPE(zelmora::PrinterInUse)
Q_DECLARE_METATYPE(zelmora::SpoolerJob::State)

// What the system says about a printer, turned into ready or not and the words the shop owner reads.
class TestPrinterStatus : public QObject
{
    Q_OBJECT

private slots:
    void cupsState_data();
    void cupsState();
    void spoolerFlags_data();
    void spoolerFlags();
    void spoolerJobBits_data();
    void spoolerJobBits();
    void withCopies_data();
    void withCopies();
    void line_data();
    void line();
    void cannotReach_data();
    void cannotReach();
    void watchTellsAPrinterThatCannotBeReached();
};

namespace {
constexpr int idle = 3;
constexpr int processing = 4;
constexpr int stopped = 5;
} // namespace

void TestPrinterStatus::cupsState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("reasons");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("accepting");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("noticeStops");
    QTest::addColumn<bool>("unreachable");

    QTest::newRow("idle, none") << idle << QStringList{"none"} << "" << true << true << ""
                                << "" << false << false;
    // Raised on every job while the backend connects: the kind is known, the words wait for it to last.
    QTest::newRow("printing, connecting")
        << processing << QStringList{"connecting-to-device"} << "Connecting" << true << true << ""
        << "" << false << true;
    QTest::newRow("low supplies are only notices, at any severity")
        << idle << QStringList{"media-low-warning", "toner-low-report", "marker-supply-low-error"} << "" << true << true
        << ""
        << "paper low, toner low, toner or ink low" << false << false;
    QTest::newRow("cups' own waiting says nothing")
        << processing << QStringList{"cups-waiting-for-job-completed"} << "" << true << true << ""
        << "" << false << false;
    // An IPP printer out of paper, as CUPS' ipp backend passes it on while the job waits in the printer.
    QTest::newRow("paper out as warnings")
        << processing << QStringList{"media-empty-warning", "media-needed-warning"} << "" << true << true << ""
        << "out of paper" << true << false;
    QTest::newRow("jam as a warning") << processing << QStringList{"media-jam-warning"} << "" << true << true << ""
                                      << "paper jam" << true << false;
    QTest::newRow("door, cover, toner and ink as warnings")
        << processing
        << QStringList{"door-open-warning", "cover-open-warning", "toner-empty-warning", "marker-supply-empty-warning"}
        << "" << true << true << ""
        << "out of toner, out of toner or ink, a door or cover is open" << true << false;
    // CUPS keeps a report after the job that raised it: the printer prints, and the shop sees what it said.
    QTest::newRow("toner empty report") << idle << QStringList{"toner-empty-report"} << "" << true << true << ""
                                        << "out of toner" << false << false;
    QTest::newRow("a report beside a warning: the warning stops")
        << processing << QStringList{"toner-empty-report", "media-empty-warning"} << "" << true << true << ""
        << "out of paper, out of toner" << true << false;
    QTest::newRow("paper out, as a backend stops the queue")
        << stopped << QStringList{"media-empty-error", "paused"} << "The printer is out of paper." << true << false
        << "out of paper"
        << "" << false << false;
    QTest::newRow("paper jam while printing")
        << processing << QStringList{"media-jam-error"} << "" << true << false << "paper jam"
        << "" << false << false;
    QTest::newRow("no toner, bare keyword")
        << idle << QStringList{"toner-empty"} << "" << true << false << "out of toner"
        << "" << false << false;
    QTest::newRow("ink or toner") << idle << QStringList{"marker-supply-empty-error"} << "" << true << false
                                  << "out of toner or ink"
                                  << "" << false << false;
    QTest::newRow("door open") << processing << QStringList{"door-open-error"} << "" << true << false
                               << "a door or cover is open"
                               << "" << false << false;
    QTest::newRow("an error and its own warning: said once, as the error")
        << processing << QStringList{"media-empty-error", "media-empty-warning", "toner-low-warning"} << "" << true
        << false << "out of paper"
        << "toner low" << false << false;
    // The usb and ipp backends report an unplugged or switched-off printer this way while they retry.
    QTest::newRow("offline report") << processing << QStringList{"offline-report"} << "Waiting for printer" << true
                                    << true << ""
                                    << "offline" << false << true;
    QTest::newRow("offline error") << idle << QStringList{"offline-error"} << "" << true << false << "offline"
                                   << "" << false << true;
    QTest::newRow("timed out") << processing << QStringList{"timed-out-warning"} << "" << true << true << ""
                               << "the printer does not answer" << false << true;
    QTest::newRow("a printer the server cannot reach")
        << processing << QStringList{"connecting-to-device"}
        << "The printer may not exist or is unavailable at this time." << true << true << ""
        << "" << false << true;
    QTest::newRow("two causes, each once")
        << stopped << QStringList{"media-jam-error", "media-empty-error", "media-needed-error", "paused"} << "" << true
        << false << "out of paper, paper jam"
        << "" << false << false;
    QTest::newRow("stopped by the operator with a reason")
        << stopped << QStringList{"paused"} << "Paper tray 2 is empty." << true << false << "Paper tray 2 is empty"
        << "" << false << false;
    QTest::newRow("stopped without a word") << stopped << QStringList{"paused"} << "" << true << false << "paused"
                                            << "" << false << false;
    QTest::newRow("a cause beats the operator's words") << stopped << QStringList{"paused", "cover-open-error"}
                                                        << "Stopped" << true << false << "a door or cover is open"
                                                        << "" << false << false;
    QTest::newRow("refusing jobs, else fine") << idle << QStringList{"none"} << "" << false << true << ""
                                              << "" << false << false;
    QTest::newRow("refusing jobs and stopped") << stopped << QStringList{"paused"} << "" << false << false << "paused"
                                               << "" << false << false;
}

void TestPrinterStatus::cupsState()
{
    QFETCH(int, state);
    QFETCH(QStringList, reasons);
    QFETCH(QString, message);
    QFETCH(bool, accepting);
    QFETCH(bool, ready);
    QFETCH(QString, reason);
    QFETCH(QString, notice);
    QFETCH(bool, noticeStops);
    QFETCH(bool, unreachable);

    const PrinterStatus status = cupsPrinterStatus(state, reasons, message, accepting);
    QVERIFY(status.known);
    QCOMPARE(status.ready, ready);
    QCOMPARE(status.reason, reason);
    QCOMPARE(status.notice, notice);
    QCOMPARE(status.noticeStops, noticeStops);
    QCOMPARE(status.unreachable, unreachable);
    QCOMPARE(status.accepting, accepting);
}

void TestPrinterStatus::spoolerFlags_data()
{
    QTest::addColumn<quint32>("status");
    QTest::addColumn<quint32>("attributes");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<bool>("accepting");

    // winspool's values, as the spooler hands them out (PRINTER_STATUS_*, PRINTER_ATTRIBUTE_*).
    constexpr quint32 none = 0;
    constexpr quint32 paused = 0x00000001;
    constexpr quint32 error = 0x00000002;
    constexpr quint32 paperJam = 0x00000008;
    constexpr quint32 paperOut = 0x00000010;
    constexpr quint32 paperProblem = 0x00000040;
    constexpr quint32 offline = 0x00000080;
    constexpr quint32 printing = 0x00000400;
    constexpr quint32 outputBinFull = 0x00000800;
    constexpr quint32 notAvailable = 0x00001000;
    constexpr quint32 warmingUp = 0x00010000;
    constexpr quint32 tonerLow = 0x00020000;
    constexpr quint32 noToner = 0x00040000;
    constexpr quint32 userIntervention = 0x00100000;
    constexpr quint32 outOfMemory = 0x00200000;
    constexpr quint32 doorOpen = 0x00400000;
    constexpr quint32 powerSave = 0x01000000;
    constexpr quint32 serverOffline = 0x02000000;
    constexpr quint32 local = 0x00000040;       // attribute
    constexpr quint32 workOffline = 0x00000400; // attribute: "Use Printer Offline"

    QTest::newRow("idle") << none << local << true << "" << false << true;
    QTest::newRow("printing, toner low, warming up, power save")
        << (printing | tonerLow | warmingUp | powerSave) << local << true << "" << false << true;
    QTest::newRow("paper out") << paperOut << none << false << "out of paper" << false << true;
    QTest::newRow("paper jam") << paperJam << none << false << "paper jam" << false << true;
    QTest::newRow("paper problem") << paperProblem << none << false << "paper problem" << false << true;
    QTest::newRow("offline") << offline << none << false << "offline" << true << true;
    QTest::newRow("print server offline") << serverOffline << none << false << "offline" << true << true;
    QTest::newRow("used offline") << none << (local | workOffline) << false << "offline" << true << true;
    QTest::newRow("offline twice over") << offline << workOffline << false << "offline" << true << true;
    QTest::newRow("door open") << doorOpen << none << false << "a door or cover is open" << false << true;
    QTest::newRow("no toner") << noToner << none << false << "out of toner" << false << true;
    QTest::newRow("output bin full") << outputBinFull << none << false << "the output tray is full" << false << true;
    QTest::newRow("not available") << notAvailable << none << false << "not available" << false << true;
    QTest::newRow("out of memory") << outOfMemory << none << false << "out of memory" << false << true;
    // A paused queue holds what it is sent: it does not take the shop's jobs until resumed.
    QTest::newRow("paused") << paused << none << true << "" << false << false;
    QTest::newRow("error alone") << error << none << false << "it reports an error" << false << true;
    QTest::newRow("needs attention alone")
        << userIntervention << none << false << "it needs attention" << false << true;
    // Drivers set the vague flags beside the precise ones: only the precise cause is worth reading.
    QTest::newRow("paper out with error and attention")
        << (paperOut | error | userIntervention) << none << false << "out of paper" << false << true;
    QTest::newRow("jam and out of paper, printing")
        << (paperJam | paperOut | printing) << none << false << "out of paper, paper jam" << false << true;

    QTest::newRow("paused and out of paper")
        << (paused | paperOut) << none << false << "out of paper" << false << false;
}

void TestPrinterStatus::spoolerFlags()
{
    QFETCH(quint32, status);
    QFETCH(quint32, attributes);
    QFETCH(bool, ready);
    QFETCH(QString, reason);
    QFETCH(bool, unreachable);
    QFETCH(bool, accepting);

    const PrinterStatus result = spoolerPrinterStatus(status, attributes);
    QVERIFY(result.known);
    QCOMPARE(result.ready, ready);
    QCOMPARE(result.reason, reason);
    QCOMPARE(result.unreachable, unreachable);
    QCOMPARE(result.accepting, accepting);
    QVERIFY(result.notice.isEmpty());
}

void TestPrinterStatus::spoolerJobBits_data()
{
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("unreachable");

    // winspool's JOB_STATUS_* values, as GetJob and EnumJobs hand them out.
    constexpr quint32 paused = 0x00000001;
    constexpr quint32 error = 0x00000002;
    constexpr quint32 spooling = 0x00000008;
    constexpr quint32 printing = 0x00000010;
    constexpr quint32 offline = 0x00000020;
    constexpr quint32 paperOut = 0x00000040;
    constexpr quint32 blockedDevq = 0x00000200;
    constexpr quint32 userIntervention = 0x00000400;
    constexpr quint32 retained = 0x00002000;

    QTest::newRow("printing, nothing the matter") << (printing | retained) << "" << false << "" << false;
    QTest::newRow("spooling, paused by the user") << (spooling | paused) << "" << false << "" << false;
    QTest::newRow("paper out") << (printing | paperOut) << "" << true << "out of paper" << false;
    QTest::newRow("offline") << offline << "" << true << "offline" << true;
    // The spooler's mark of a port that cannot reach the device.
    QTest::newRow("error alone") << (printing | error) << "" << true << "it reports an error" << true;
    QTest::newRow("error with the driver's words")
        << (printing | error) << "Paper jam in tray 2" << true << "Paper jam in tray 2" << false;
    QTest::newRow("attention alone") << userIntervention << "" << true << "it needs attention" << false;
    // Drivers set the vague bits beside the precise ones.
    QTest::newRow("paper out with error and attention")
        << (paperOut | error | userIntervention) << "" << true << "out of paper" << false;
    QTest::newRow("blocked in the driver")
        << blockedDevq << "" << true << "the printer driver cannot print the job" << false;
    // A driver that sets only the text, and one whose text says more than its bits.
    QTest::newRow("text alone") << printing << "Toner cartridge missing" << true << "Toner cartridge missing" << false;
    QTest::newRow("text beats the bits") << (error | offline) << " Printer not responding " << true
                                         << "Printer not responding" << true;
}

void TestPrinterStatus::spoolerJobBits()
{
    QFETCH(quint32, status);
    QFETCH(QString, text);
    QFETCH(bool, known);
    QFETCH(QString, notice);
    QFETCH(bool, unreachable);

    const PrinterStatus says = spoolerJobPrinterStatus(status, text);
    QCOMPARE(says.known, known);
    // What a copy says never makes its printer not ready by itself: it holds the printer only while the copy stalls.
    QVERIFY(says.ready);
    QCOMPARE(says.notice, notice);
    QCOMPARE(says.noticeStops, known);
    QCOMPARE(says.unreachable, unreachable);
}

namespace {

PrinterStatus status(bool ready, const QString &reason, const QString &notice = {}, bool stops = false)
{
    PrinterStatus made;
    made.known = true;
    made.ready = ready;
    made.reason = reason;
    made.notice = notice;
    made.noticeStops = stops;
    return made;
}

} // namespace

void TestPrinterStatus::withCopies_data()
{
    QTest::addColumn<PrinterStatus>("printer");
    QTest::addColumn<QList<PrinterStatus>>("copies");
    QTest::addColumn<bool>("stalled");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("notice");

    const PrinterStatus paperWarning = status(true, {}, "out of paper", true);
    const PrinterStatus tonerReport = status(true, {}, "out of toner", false);
    const PrinterStatus copyPaperOut = spoolerJobPrinterStatus(0x00000040, {});
    const PrinterStatus copyFine = spoolerJobPrinterStatus(0x00000010, {});

    QTest::newRow("ready, no copies") << status(true, {}) << QList<PrinterStatus>{} << false << true << ""
                                      << "";
    QTest::newRow("a warning, no copy held") << paperWarning << QList<PrinterStatus>{} << false << true << ""
                                             << "out of paper";
    QTest::newRow("a warning while a copy moves")
        << paperWarning << QList<PrinterStatus>{copyFine} << false << true << ""
        << "out of paper";
    QTest::newRow("a warning holds a stalled copy")
        << paperWarning << QList<PrinterStatus>{copyFine} << true << false << "out of paper"
        << "";
    // A report never holds anything: the printer prints.
    QTest::newRow("a report beside a stalled copy")
        << tonerReport << QList<PrinterStatus>{copyFine} << true << true << ""
        << "out of toner";
    // Many Windows drivers say it only on the job.
    QTest::newRow("the copy says paper out, moving")
        << status(true, {}) << QList<PrinterStatus>{copyPaperOut} << false << true << ""
        << "out of paper";
    QTest::newRow("the copy says paper out, stalled")
        << status(true, {}) << QList<PrinterStatus>{copyPaperOut} << true << false << "out of paper"
        << "";
    QTest::newRow("printer and copy say the same: once")
        << paperWarning << QList<PrinterStatus>{copyPaperOut, copyPaperOut} << false << true << ""
        << "out of paper";
    QTest::newRow("a report, and the copy says paper out, stalled")
        << tonerReport << QList<PrinterStatus>{copyPaperOut} << true << false << "out of toner, out of paper"
        << "";
    QTest::newRow("not ready already: the copy's words are not said twice")
        << status(false, "out of paper") << QList<PrinterStatus>{copyPaperOut} << true << false << "out of paper"
        << "";
}

void TestPrinterStatus::withCopies()
{
    QFETCH(PrinterStatus, printer);
    QFETCH(QList<PrinterStatus>, copies);
    QFETCH(bool, stalled);
    QFETCH(bool, ready);
    QFETCH(QString, reason);
    QFETCH(QString, notice);

    const PrinterStatus seen = statusWithCopies(printer, copies, stalled);
    QVERIFY(seen.known);
    QCOMPARE(seen.ready, ready);
    QCOMPARE(seen.reason, reason);
    QCOMPARE(seen.notice, notice);
    // Nothing of the copies makes an unknown printer known.
    QVERIFY(!statusWithCopies(PrinterStatus{}, copies, stalled).known);
}

void TestPrinterStatus::line_data()
{
    QTest::addColumn<PrinterInUse>("printer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("color");

    using namespace ui;
    PrinterInUse printer;
    printer.id = printer.name = QStringLiteral("Shop");
    QTest::newRow("not read yet") << printer << "State unknown" << theme::kGrey;
    printer.status = status(true, {});
    QTest::newRow("ready") << printer << "Ready" << theme::kGreen;
    printer.status = status(true, {}, "out of paper", true);
    QTest::newRow("a warning") << printer << "Out of paper" << theme::kAmber;
    printer.status = status(true, {}, "toner low");
    QTest::newRow("a report") << printer << "Toner low" << theme::kAmber;
    printer.status = status(false, "paper jam", "toner low");
    QTest::newRow("not ready") << printer << "Paper jam" << theme::kRed;
    printer.status = status(false, "Paper tray 2 is empty");
    QTest::newRow("the operator's words") << printer << "Paper tray 2 is empty" << theme::kRed;
    printer.status.accepting = false;
    QTest::newRow("refusing jobs, stopped too") << printer << "Not accepting jobs" << theme::kRed;
    printer.status = status(false, "offline");
    printer.status.unreachable = true;
    QTest::newRow("offline, no copy held yet") << printer << "Offline" << theme::kRed;
    printer.unreachableJob = 12;
    QTest::newRow("a copy waits on it") << printer << "Cannot be reached" << theme::kRed;
    printer.status = status(true, {}, "toner low");
    printer.status.unreachable = true;
    QTest::newRow("a copy waits on it, said as a report") << printer << "Cannot be reached" << theme::kRed;
    printer.status.accepting = false;
    QTest::newRow("a copy waits on it, refusing jobs") << printer << "Not accepting jobs" << theme::kRed;
    printer.unreachableJob = 0;
    printer.status = status(true, {});
    printer.status.accepting = false;
    QTest::newRow("refusing jobs") << printer << "Not accepting jobs" << theme::kRed;
    printer.listed = false;
    QTest::newRow("not there") << printer << "Not available" << theme::kRed;
}

void TestPrinterStatus::line()
{
    QFETCH(PrinterInUse, printer);
    QFETCH(QString, text);
    QFETCH(QColor, color);

    const ui::PrinterLineLook look = ui::printerLineLook(printer);
    QCOMPARE(look.text, text);
    QCOMPARE(look.color, color);
}

void TestPrinterStatus::cannotReach_data()
{
    QTest::addColumn<int>("sinceProgressMs");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<SpoolerJob::State>("copy");
    QTest::addColumn<bool>("cannotReach");

    using State = SpoolerJob::State;
    constexpr int twoMinutes = 120000;
    QTest::newRow("printing, unreachable, 2 minutes") << twoMinutes << true << State::Printing << true;
    QTest::newRow("printing, unreachable, just under 2 minutes") << twoMinutes - 1 << true << State::Printing << false;
    QTest::newRow("printing, unreachable, just moved") << 0 << true << State::Printing << false;
    QTest::newRow("waiting, unreachable, 5 minutes") << 5 * 60000 << true << State::Waiting << true;
    // A slow printer the server reaches: the long wait is the shop's word for it.
    QTest::newRow("printing, reachable, 10 minutes") << 10 * 60000 << false << State::Printing << false;
    QTest::newRow("waiting, reachable, 10 minutes") << 10 * 60000 << false << State::Waiting << false;
    // An ended copy is no longer held by the printer, whatever the server says of it.
    QTest::newRow("printed, unreachable") << 10 * 60000 << true << State::Printed << false;
    QTest::newRow("gone, unreachable") << 10 * 60000 << true << State::Gone << false;
    QTest::newRow("cancelled, unreachable") << 10 * 60000 << true << State::Cancelled << false;
    QTest::newRow("aborted, unreachable") << 10 * 60000 << true << State::Aborted << false;
}

void TestPrinterStatus::cannotReach()
{
    QFETCH(int, sinceProgressMs);
    QFETCH(bool, unreachable);
    QFETCH(SpoolerJob::State, copy);
    QFETCH(bool, cannotReach);

    QCOMPARE(cannotBeReached(std::chrono::milliseconds(sinceProgressMs), unreachable, copy), cannotReach);
}

// The printer watch's own clock, moved on by hand: a copy held printing by a printer the server cannot reach makes the
// printer one that cannot be reached after two minutes without progress, naming the job, and no longer as soon as the
// copy moves or the printer is reached.
void TestPrinterStatus::watchTellsAPrinterThatCannotBeReached()
{
    auto owned = std::make_unique<ScriptedPrinter>();
    ScriptedPrinter &backend = *owned;
    const PrinterRecord front{QStringLiteral("front"), QStringLiteral("Front desk"), {}, {}, {}, true, true, false};
    const qint64 copyId = 41;
    backend.printers = {front};
    backend.otherwise.state = SpoolerJob::State::Gone;
    backend.jobs[copyId].state = SpoolerJob::State::Printing;
    PrintService printService(std::move(owned));
    PrinterWatch watch(printService, std::chrono::hours(1));
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    watch.setClock([&now] { return now; });
    backend.says = cupsPrinterStatus(4, {QStringLiteral("connecting-to-device")},
                                     QStringLiteral("The printer may not exist or is unavailable at this time."));
    QVERIFY(backend.says.ready && backend.says.unreachable);

    const auto look = [&watch]() -> PrinterInUse {
        watch.look();
        [&watch] { QTRY_VERIFY(!watch.isLooking()); }();
        return watch.printers().value(0);
    };
    watch.jobSent(front, copyId);
    QTRY_VERIFY(!watch.isLooking());
    QCOMPARE(look().unreachableJob, 0);
    watch.follow(front, 7, {copyId});
    now += std::chrono::seconds(119);
    QCOMPARE(look().unreachableJob, 0);
    now += std::chrono::seconds(1);
    const PrinterInUse held = look();
    QCOMPARE(held.unreachableJob, 7);
    QCOMPARE(ui::printerLineLook(held).text, QStringLiteral("Cannot be reached"));

    // The copy moved (the printer answered, took it back to the queue): two minutes more before it is said again.
    backend.jobs[copyId].state = SpoolerJob::State::Waiting;
    QCOMPARE(look().unreachableJob, 0);
    now += std::chrono::minutes(2);
    QCOMPARE(look().unreachableJob, 7);
    // The server reaches the printer again.
    backend.says = cupsPrinterStatus(4, {}, {});
    QCOMPARE(look().unreachableJob, 0);
    QCOMPARE(ui::printerLineLook(watch.printers().value(0)).text, QStringLiteral("Ready"));
    // The copy ended: nothing is held, whatever the server says next.
    backend.says.unreachable = true;
    backend.jobs[copyId].state = SpoolerJob::State::Printed;
    now += std::chrono::minutes(5);
    QCOMPARE(look().unreachableJob, 0);
    QCOMPARE(watch.followedCopies(), 0);
}

QTEST_GUILESS_MAIN(TestPrinterStatus)
#include "test_printer_status.moc"
