#include "platform/printer_status.h"

#include <QTest>

using namespace zelmora;

// What the system says about a printer, turned into ready or not and the words the shop owner reads.
class TestPrinterStatus : public QObject
{
    Q_OBJECT

private slots:
    void cupsState_data();
    void cupsState();
    void spoolerFlags_data();
    void spoolerFlags();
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
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("reason");

    QTest::newRow("idle, none") << idle << QStringList{"none"} << "" << true << "";
    QTest::newRow("printing, connecting")
        << processing << QStringList{"connecting-to-device"} << "Connecting" << true << "";
    QTest::newRow("idle, only warnings and reports")
        << idle << QStringList{"media-low-warning", "toner-low-report", "cups-waiting-for-job-completed"} << "" << true
        << "";
    QTest::newRow("a -warning of an empty tray still prints")
        << idle << QStringList{"media-empty-warning"} << "" << true << "";
    QTest::newRow("paper out, as a backend stops the queue")
        << stopped << QStringList{"media-empty-error", "paused"} << "The printer is out of paper." << false
        << "out of paper";
    QTest::newRow("paper jam while printing")
        << processing << QStringList{"media-jam-error"} << "" << false << "paper jam";
    QTest::newRow("no toner, bare keyword") << idle << QStringList{"toner-empty"} << "" << false << "out of toner";
    QTest::newRow("ink or toner") << idle << QStringList{"marker-supply-empty-error"} << "" << false
                                  << "out of toner or ink";
    QTest::newRow("door open") << processing << QStringList{"door-open-error"} << "" << false
                               << "a door or cover is open";
    // The usb and ipp backends report an unplugged or switched-off printer this way while they retry.
    QTest::newRow("offline report") << processing << QStringList{"offline-report"} << "Waiting for printer" << false
                                    << "offline";
    QTest::newRow("two causes, each once")
        << stopped << QStringList{"media-jam-error", "media-empty-error", "media-needed-error", "paused"} << "" << false
        << "out of paper, paper jam";
    QTest::newRow("stopped by the operator with a reason")
        << stopped << QStringList{"paused"} << "Paper tray 2 is empty." << false << "Paper tray 2 is empty";
    QTest::newRow("stopped without a word") << stopped << QStringList{"paused"} << "" << false << "paused";
    QTest::newRow("a cause beats the operator's words")
        << stopped << QStringList{"paused", "cover-open-error"} << "Stopped" << false << "a door or cover is open";
}

void TestPrinterStatus::cupsState()
{
    QFETCH(int, state);
    QFETCH(QStringList, reasons);
    QFETCH(QString, message);
    QFETCH(bool, ready);
    QFETCH(QString, reason);

    const PrinterStatus status = cupsPrinterStatus(state, reasons, message);
    QVERIFY(status.known);
    QCOMPARE(status.ready, ready);
    QCOMPARE(status.reason, reason);
}

void TestPrinterStatus::spoolerFlags_data()
{
    QTest::addColumn<quint32>("status");
    QTest::addColumn<quint32>("attributes");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("reason");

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

    QTest::newRow("idle") << none << local << true << "";
    QTest::newRow("printing, toner low, warming up, power save")
        << (printing | tonerLow | warmingUp | powerSave) << local << true << "";
    QTest::newRow("paper out") << paperOut << none << false << "out of paper";
    QTest::newRow("paper jam") << paperJam << none << false << "paper jam";
    QTest::newRow("paper problem") << paperProblem << none << false << "paper problem";
    QTest::newRow("offline") << offline << none << false << "offline";
    QTest::newRow("print server offline") << serverOffline << none << false << "offline";
    QTest::newRow("used offline") << none << (local | workOffline) << false << "offline";
    QTest::newRow("offline twice over") << offline << workOffline << false << "offline";
    QTest::newRow("door open") << doorOpen << none << false << "a door or cover is open";
    QTest::newRow("no toner") << noToner << none << false << "out of toner";
    QTest::newRow("output bin full") << outputBinFull << none << false << "the output tray is full";
    QTest::newRow("not available") << notAvailable << none << false << "not available";
    QTest::newRow("out of memory") << outOfMemory << none << false << "out of memory";
    QTest::newRow("paused") << paused << none << false << "paused";
    QTest::newRow("error alone") << error << none << false << "it reports an error";
    QTest::newRow("needs attention alone") << userIntervention << none << false << "it needs attention";
    // Drivers set the vague flags beside the precise ones: only the precise cause is worth reading.
    QTest::newRow("paper out with error and attention")
        << (paperOut | error | userIntervention) << none << false << "out of paper";
    QTest::newRow("jam and out of paper, printing")
        << (paperJam | paperOut | printing) << none << false << "out of paper, paper jam";
}

void TestPrinterStatus::spoolerFlags()
{
    QFETCH(quint32, status);
    QFETCH(quint32, attributes);
    QFETCH(bool, ready);
    QFETCH(QString, reason);

    const PrinterStatus result = spoolerPrinterStatus(status, attributes);
    QVERIFY(result.known);
    QCOMPARE(result.ready, ready);
    QCOMPARE(result.reason, reason);
}

QTEST_GUILESS_MAIN(TestPrinterStatus)
#include "test_printer_status.moc"
