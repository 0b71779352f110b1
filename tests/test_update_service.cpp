/*
 * Pins down how two version texts are compared and what one update check does with the service's
 * answer. Each row of the check scripts a reply on a local HTTP service, runs the check to its end
 * and then compares four records: the pages opened, the pages the operator was asked about, the
 * log lines and the requests received. The rows take 1.2.1 as the running version, which the
 * set-up step puts in place before any of them runs.
 */
#include "local_service.h"
#include "services/update_service.h"
#include "support/log_capture.h"
#include "support/recording_url_opener.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QTest>

using namespace zelmora;
using local::LocalService;
using local::ScriptedResponse;

class TestUpdateService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void isNewerVersion_data();
    void isNewerVersion();
    void check_data();
    void check();
};

void TestUpdateService::initTestCase()
{
    // The part from the plus sign on is build information and must not reach the comparison:
    // "1.2.1+build.7" is reported as "1.2.1". The setting holds for the whole process, and the
    // expected log texts with "(Current: 1.2.1)" depend on it.
    QCoreApplication::setApplicationVersion("1.2.1+build.7");
    QCOMPARE(UpdateService::currentVersion(), "1.2.1");
}

void TestUpdateService::isNewerVersion_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("newer"); // "true", "false" or "error"
    QTest::newRow("equal") << "1.2.1"
                           << "1.2.1"
                           << "false";
    // As text "10" sorts before "9"; as numbers 10 is greater than 9, so the update is seen.
    QTest::newRow("numbers, not text") << "1.2.9"
                                       << "1.2.10"
                                       << "true";
    QTest::newRow("minor up") << "1.2.1"
                              << "1.3"
                              << "true";
    // When all the shared parts are equal the length decides: 1.2 has fewer parts than 1.2.1 and
    // is not newer.
    QTest::newRow("fewer equal parts") << "1.2.1"
                                       << "1.2"
                                       << "false";
    QTest::newRow("extra zero part") << "1.2.1"
                                     << "1.2.1.0"
                                     << "true";
    QTest::newRow("older major") << "2.0.0"
                                 << "1.9.9"
                                 << "false";
    // Spaces and signs around a number are accepted, not refused. The parts read as 1, 2 and -1,
    // and -1 is below the 1 of the current version.
    QTest::newRow("signs and spaces") << "1.2.1"
                                      << " +1. 2 .-1"
                                      << "false";
    QTest::newRow("leading zeros") << "1.2.1"
                                   << "1.2.01"
                                   << "false";
    QTest::newRow("suffix") << "1.2.1"
                            << "2.0.0-beta"
                            << "error";
    QTest::newRow("empty part") << "1.2.1"
                                << "1..2"
                                << "error";
    QTest::newRow("letters") << "1.2.1"
                             << "v2"
                             << "error";
    // The first parts, 1 against 2, would already settle the order, yet the unreadable "x" further
    // on still makes it an error: a version must be readable as a whole.
    QTest::newRow("bad current read first") << "1.x"
                                            << "2"
                                            << "error";
    QTest::newRow("empty") << "1.2.1"
                           << ""
                           << "error";
}

void TestUpdateService::isNewerVersion()
{
    QFETCH(QString, current);
    QFETCH(QString, latest);
    QFETCH(QString, newer);
    try {
        // A version that cannot be read throws, which skips this comparison and lands in the
        // handler, where only a row expecting "error" passes. A row expecting "error" that gets an
        // answer fails here, since neither "true" nor "false" equals it.
        QCOMPARE(UpdateService::_isNewerVersion(current, latest) ? QString("true") : QString("false"), newer);
    } catch (const std::invalid_argument &) {
        QCOMPARE(QString("error"), newer);
    }
}

void TestUpdateService::check_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QStringList>("log");      // "I:" info, "E:" error; each a prefix
    QTest::addColumn<QString>("operatorSays"); // what the operator answers when asked: "yes", "no"; empty: never asked

    // The stand-in's host is 127.0.0.1: a page there is on the service's own site.
    QTest::newRow("newer opens the page on the service's site")
        << 200 << QByteArray(R"({"version":"1.3.0","download_url":"https:\/\/127.0.0.1\/z.exe","x":1})")
        << QStringList{"https://127.0.0.1/z.exe"} << QStringList{"I:New version available: 1.3.0 (Current: 1.2.1)"}
        << QString();
    // Both lines are written before the operator's answer counts, so the rows for yes and no share
    // them and differ only in what is opened.
    const QStringList elsewhere{"I:New version available: 1.3.0 (Current: 1.2.1)",
                                "I:The download page is on another site (dl.example); it opens only if the operator "
                                "agrees"};
    const QByteArray onAnotherSite = R"({"version":"1.3.0","download_url":"https:\/\/dl.example\/z.exe"})";
    QTest::newRow("page elsewhere, the operator agrees")
        << 200 << onAnotherSite << QStringList{"https://dl.example/z.exe"} << elsewhere << "yes";
    QTest::newRow("page elsewhere, the operator declines")
        << 200 << onAnotherSite << QStringList{} << elsewhere << "no";
    // The host is the service's own, so only the scheme is at fault. The new version is still
    // announced, then the address is refused with an error and the operator is not asked.
    QTest::newRow("plain http page") << 200
                                     << QByteArray(R"({"version":"1.3.0","download_url":"http:\/\/127.0.0.1\/z.exe"})")
                                     << QStringList{}
                                     << QStringList{"I:New version available: 1.3.0 (Current: 1.2.1)",
                                                    "E:Failed to check for updates: The download page "
                                                    "'http://127.0.0.1/z.exe' is not an https address"}
                                     << QString();
    QTest::newRow("same version") << 200 << QByteArray(R"({"version":"1.2.1","download_url":"https:\/\/dl.example"})")
                                  << QStringList{} << QStringList{"I:App is up to date (1.2.1)"} << QString();
    // 1.0 is older than 1.2.1, but the answer is not "up to date": a reply without download_url is
    // an error whatever its version says.
    QTest::newRow("no download url") << 200 << QByteArray(R"({"version":"1.0"})") << QStringList{}
                                     << QStringList{"E:Failed to check for updates: "} << QString();
    // The exception from the version comparison ends as a logged error and does not leave the
    // check.
    QTest::newRow("beta") << 200 << QByteArray(R"({"version":"2.0.0-beta","download_url":"https:\/\/dl.example"})")
                          << QStringList{} << QStringList{"E:Failed to check for updates: "} << QString();
    // The version must be a JSON string; the number 2 is not converted to "2".
    QTest::newRow("version as number") << 200 << QByteArray(R"({"version":2,"download_url":"https:\/\/dl.example"})")
                                       << QStringList{} << QStringList{"E:Failed to check for updates: "} << QString();
    // Unlike the plain http page, this one leaves no error line: the version is announced, and the
    // address is neither opened nor put to the operator.
    QTest::newRow("other scheme is not opened")
        << 200 << QByteArray(R"({"version":"9","download_url":"file:\/\/\/etc\/passwd"})") << QStringList{}
        << QStringList{"I:New version available: 9 (Current: 1.2.1)"} << QString();
    // The news comes first; the address is read only to open it.
    QTest::newRow("newer, download url does not parse")
        << 200 << QByteArray(R"({"version":"1.3.0","download_url":"https:\/\/[dl.example"})") << QStringList{}
        << QStringList{"I:New version available: 1.3.0 (Current: 1.2.1)", "E:Failed to check for updates: "}
        << QString();
    QTest::newRow("same version, download url not read")
        << 200 << QByteArray(R"({"version":"1.2.1","download_url":"https:\/\/[dl.example"})") << QStringList{}
        << QStringList{"I:App is up to date (1.2.1)"} << QString();
    QTest::newRow("empty body") << 200 << QByteArray() << QStringList{}
                                << QStringList{"E:Failed to check for updates: "} << QString();
    // The body would announce version 9, but with this status it is not used. Nothing is logged in
    // the category "zelmora.update" either.
    QTest::newRow("500") << 500 << QByteArray(R"({"version":"9","download_url":"https:\/\/dl.example"})")
                         << QStringList{} << QStringList{} << QString();
    QTest::newRow("404") << 404 << QByteArray() << QStringList{} << QStringList{} << QString();
}

void TestUpdateService::check()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, opened);
    QFETCH(QStringList, log);
    QFETCH(QString, operatorSays);

    LocalService service;
    QVERIFY(service.listen());
    service.script("/api/check-update.php", ScriptedResponse{status, body, "application/json", false});
    QNetworkAccessManager network;
    RecordingUrlOpener opener;
    LogCapture capture;
    QStringList asked;
    // A lambda that is a coroutine reads its captures from the lambda object, not from its own
    // frame. Keeping it in a local that outlives the wait below keeps them valid.
    const ForeignPageConsent consent = [&asked, operatorSays](QUrl page) -> QCoro::Task<bool> {
        asked << page.toString();
        co_return operatorSays == "yes";
    };
    // Runs an event loop until the task has finished; without one the network request would make
    // no progress.
    QCoro::waitFor(
        UpdateService::checkForUpdates(network, opener, service.baseUrl(), std::chrono::seconds(30), consent));
    // An empty operatorSays stands for a row where consent must not be requested. Any other answer
    // means exactly one question, carrying the full address of the page.
    QCOMPARE(asked, operatorSays.isEmpty() ? QStringList{} : QStringList{"https://dl.example/z.exe"});

    QStringList openedTexts;
    for (const QUrl &url : opener.opened)
        openedTexts << url.toString();
    QCOMPARE(openedTexts, opened);
    QStringList logged;
    for (const LogLine &line : capture.lines("zelmora.update"))
        logged << (line.type == QtInfoMsg ? "I:" : line.type == QtCriticalMsg ? "E:" : "?:") + line.message;
    // A failed QCOMPARE returns from the test, so past this line both lists have the same length
    // and the index below stays in range. It also catches log lines the row does not expect.
    QCOMPARE(logged.size(), log.size());
    for (qsizetype i = 0; i < log.size(); ++i)
        QVERIFY2(logged[i].startsWith(log[i]), qPrintable(logged[i]));
    QCOMPARE(service.requests().size(), 1);
    QCOMPARE(service.requests().first().target, QByteArray("/api/check-update.php"));
}

QTEST_GUILESS_MAIN(TestUpdateService)
#include "test_update_service.moc"
