#include "models/print_job.h"

#include <QTest>

using zelmora::JobTypeError;
using zelmora::PrintJob;
using Json = nlohmann::ordered_json;

class TestPrintJob : public QObject
{
    Q_OBJECT

private slots:
    void fromJson_data();
    void fromJson();
    void toJsonKeepsOrderAndIntegers();
    void toStringFormat();
};

void TestPrintJob::fromJson_data()
{
    QTest::addColumn<QString>("json");
    // toString of the record, or "error:" and the type error's text after its "type error: " prefix
    QTest::addColumn<QString>("expected");

    const QString base = R"("file_url":"https:\/\/x\/a.pdf","copies":2)";
    QTest::newRow("minimal: defaults")
        << R"({"job_id":7,)" + base + "}"
        << "PrintJob(jobId: 7, fileUrl: https://x/a.pdf, copies: 2, color: bw, layout: 1)";
    QTest::newRow("null colour and layout") << R"({"job_id":7,)" + base + R"(,"color":null,"layout":null})"
                                            << "PrintJob(jobId: 7, fileUrl: https://x/a.pdf, copies: 2, color: bw, "
                                               "layout: 1)";
    QTest::newRow("capitals kept, status ignored")
        << R"({"status":"success","job_id":-3,)" + base + R"(,"color":"COLOR","layout":"2","extra":[1]})"
        << "PrintJob(jobId: -3, fileUrl: https://x/a.pdf, copies: 2, color: COLOR, layout: 2)";
    QTest::newRow("largest id") << R"({"job_id":9223372036854775807,)" + base + "}"
                                << "PrintJob(jobId: 9223372036854775807, fileUrl: https://x/a.pdf, copies: 2, "
                                   "color: bw, layout: 1)";
    QTest::newRow("smallest id") << R"({"job_id":-9223372036854775808,)" + base + "}"
                                 << "PrintJob(jobId: -9223372036854775808, fileUrl: https://x/a.pdf, copies: 2, "
                                    "color: bw, layout: 1)";

    const QString integer = R"(must be a JSON integer, got )";
    QTest::newRow("id 7.0") << R"({"job_id":7.0,)" + base + "}"
                            << R"(error:"job_id" )" + integer + "a number with a fraction or exponent";
    QTest::newRow("id 1e2") << R"({"job_id":1e2,)" + base + "}"
                            << R"(error:"job_id" )" + integer + "a number with a fraction or exponent";
    QTest::newRow("id text of digits") << R"({"job_id":"7",)" + base + "}"
                                       << R"(error:"job_id" )" + integer + "a text";
    QTest::newRow("id null") << R"({"job_id":null,)" + base + "}"
                             << R"(error:"job_id" )" + integer + "null";
    QTest::newRow("id absent") << "{" + base + "}"
                               << R"(error:"job_id" )" + integer + "nothing (absent)";
    QTest::newRow("id past 64 bits") << R"({"job_id":9223372036854775808,)" + base + "}"
                                     << R"(error:"job_id" )" + integer + "an integer out of range";
    QTest::newRow("id below 64 bits") << R"({"job_id":-9223372036854775809,)" + base + "}"
                                      << R"(error:"job_id" )" + integer + "a number out of range";
    QTest::newRow("id past unsigned 64 bits") << R"({"job_id":18446744073709551616,)" + base + "}"
                                              << R"(error:"job_id" )" + integer + "a number out of range";
    QTest::newRow("id checked before url") << R"({"job_id":"x","copies":2})"
                                           << R"(error:"job_id" )" + integer + "a text";
    QTest::newRow("url null") << R"({"job_id":7,"file_url":null,"copies":2})"
                              << R"(error:"file_url" must be a text, got null)";
    QTest::newRow("url number") << R"({"job_id":7,"file_url":5,"copies":2})"
                                << R"(error:"file_url" must be a text, got an integer)";
    QTest::newRow("copies 2.0") << R"({"job_id":7,"file_url":"a","copies":2.0})"
                                << R"(error:"copies" )" + integer + "a number with a fraction or exponent";
    QTest::newRow("copies absent") << R"({"job_id":7,"file_url":"a"})"
                                   << R"(error:"copies" )" + integer + "nothing (absent)";
    QTest::newRow("copies past 64 bits") << R"({"job_id":7,"file_url":"a","copies":9223372036854775808})"
                                         << R"(error:"copies" )" + integer + "an integer out of range";
    QTest::newRow("colour boolean") << R"({"job_id":7,)" + base + R"(,"color":true})"
                                    << R"(error:"color" must be a text or null, got a boolean)";
    QTest::newRow("colour number") << R"({"job_id":7,)" + base + R"(,"color":1})"
                                   << R"(error:"color" must be a text or null, got an integer)";
    QTest::newRow("layout number") << R"({"job_id":7,)" + base + R"(,"layout":2})"
                                   << R"(error:"layout" must be a text or null, got an integer)";
    QTest::newRow("layout large number") << R"({"job_id":7,)" + base + R"(,"layout":9223372036854775808})"
                                         << R"(error:"layout" must be a text or null, got an integer)";
    QTest::newRow("layout negative number") << R"({"job_id":7,)" + base + R"(,"layout":-2})"
                                            << R"(error:"layout" must be a text or null, got an integer)";
    QTest::newRow("not an object") << R"([{"job_id":7}])"
                                   << "error:a job must be a JSON object, got an array";
}

void TestPrintJob::fromJson()
{
    QFETCH(QString, json);
    QFETCH(QString, expected);
    const Json value = Json::parse(json.toStdString());
    if (expected.startsWith("error:")) {
        try {
            const PrintJob job = PrintJob::fromJson(value);
            QFAIL(qPrintable("built " + job.toString()));
        } catch (const JobTypeError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), "type error: " + expected.mid(6));
        }
    } else {
        QCOMPARE(PrintJob::fromJson(value).toString(), expected);
    }
}

void TestPrintJob::toJsonKeepsOrderAndIntegers()
{
    const PrintJob job = PrintJob::fromJson(
        Json::parse(R"({"layout":"2","color":"color","copies":3,"file_url":"https:\/\/x\/b.jpg","job_id":42})"));
    QCOMPARE(QString::fromStdString(job.toJson().dump()),
             "{\"job_id\":42,\"file_url\":\"https://x/b.jpg\",\"copies\":3,\"color\":\"color\",\"layout\":\"2\"}");
    QCOMPARE(PrintJob::fromJson(job.toJson()), job);
}

void TestPrintJob::toStringFormat()
{
    const PrintJob job =
        PrintJob::fromJson(Json::parse(R"({"job_id":12,"file_url":"a.pdf","copies":1,"color":"bw","layout":"1"})"));
    QCOMPARE(job.toString(), "PrintJob(jobId: 12, fileUrl: a.pdf, copies: 1, color: bw, layout: 1)");
    // Texts go in verbatim, even when they look like placeholders.
    const PrintJob odd =
        PrintJob::fromJson(Json::parse(R"({"job_id":1,"file_url":"%2 %3","copies":1,"color":"%1","layout":"ü"})"));
    QCOMPARE(odd.toString(), "PrintJob(jobId: 1, fileUrl: %2 %3, copies: 1, color: %1, layout: ü)");
}

QTEST_GUILESS_MAIN(TestPrintJob)
#include "test_print_job.moc"
