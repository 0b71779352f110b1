// The pieces scripts/demo stands on: the demo shop signs in, its sample jobs are files the agent can print, and jobs
// queued while the demo runs reach the agent.
#include "demo_shop.h"
#include "local_service.h"

#include <QEventLoop>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QUrlQuery>

#include <poppler-qt6.h>

#include <memory>

using zelmora::local::LocalService;

namespace {

struct Answer
{
    int status = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Ended by the test object while the event loop can still run what the manager's end leaves for it; a static one
// would end after the application, its connections' last deletions never run, and the leak checker report them.
std::unique_ptr<QNetworkAccessManager> network;

Answer send(const QByteArray &verb, const QString &url, const QByteArray &body = {}, const QByteArray &contentType = {})
{
    if (!network)
        network = std::make_unique<QNetworkAccessManager>();
    QNetworkAccessManager &manager = *network;
    QNetworkRequest request{QUrl(url)};
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, verb, body));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return Answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
}

QString form(const QString &email, const QString &password)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("email"), email);
    query.addQueryItem(QStringLiteral("password"), password);
    return query.toString(QUrl::FullyEncoded);
}

} // namespace

class TestDemo : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase();
    void demoShopSignsIn_data();
    void demoShopSignsIn();
    void sampleJobsAreWellFormed();
    void uploadIsQueued_data();
    void uploadIsQueued();
    void uploadsAreOffUnlessAccepted();
};

void TestDemo::cleanupTestCase()
{
    network.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestDemo::demoShopSignsIn_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status");
    QTest::newRow("right password") << zelmora::local::demoShop().password << "success";
    QTest::newRow("wrong password") << "demo"
                                    << "error";
}

void TestDemo::demoShopSignsIn()
{
    QFETCH(QString, password);
    QFETCH(QString, status);
    LocalService service;
    const zelmora::local::Shop shop = zelmora::local::demoShop();
    service.addShop(shop);
    QVERIFY(service.listen() != 0);
    const Answer answer = send("POST", service.baseUrl() + "/api/agent-login.php", form(shop.email, password).toUtf8(),
                               "application/x-www-form-urlencoded");
    QCOMPARE(answer.json().value("status").toString(), status);
    if (status == "success")
        QCOMPARE(answer.json().value("shop_id").toString(), shop.shopId);
}

void TestDemo::sampleJobsAreWellFormed()
{
    const QList<zelmora::local::QueuedJob> jobs = zelmora::local::demoJobs();
    QCOMPARE(jobs.size(), 3);

    // The brochure, once one-up in gray and once two-up: four A4 pages Poppler can read.
    for (int i : {0, 1}) {
        QVERIFY(jobs[i].fileName.endsWith(".pdf"));
        QCOMPARE(jobs[i].color, "bw");
        QCOMPARE(jobs[i].copies, 1);
        const std::unique_ptr<Poppler::Document> pdf = Poppler::Document::loadFromData(jobs[i].fileBytes);
        QVERIFY(pdf && !pdf->isLocked());
        QCOMPARE(pdf->numPages(), 4);
        const std::unique_ptr<Poppler::Page> page = pdf->page(3);
        QVERIFY(page);
        QVERIFY(qAbs(page->pageSizeF().width() - 595.3) < 1 && qAbs(page->pageSizeF().height() - 841.9) < 1);
        // A drawn page, not an empty one: the page number shows as text.
        QCOMPARE(page->text(QRectF()).trimmed().right(1), "4");
    }
    QCOMPARE(jobs[0].layout, "1");
    QCOMPARE(jobs[1].layout, "2");
    QVERIFY(jobs[0].fileName != jobs[1].fileName);

    // The photo: a colour JPEG, three copies.
    const zelmora::local::QueuedJob &photo = jobs[2];
    QCOMPARE(photo.color, "color");
    QCOMPARE(photo.copies, 3);
    QImage image;
    QVERIFY(image.loadFromData(photo.fileBytes, "JPEG"));
    QCOMPARE(image.size(), QSize(1800, 1200));
    QVERIFY(!image.allGray());
}

void TestDemo::uploadIsQueued_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("copies");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("layout");
    QTest::newRow("defaults") << "name=flyer.pdf" << 1 << "bw"
                              << "1";
    QTest::newRow("all given") << "name=flyer.pdf&copies=2&color=color&layout=2" << 2 << "color"
                               << "2";
    // A path in the name must not leak into the file URL.
    QTest::newRow("path stripped") << "name=..%2F..%2Fflyer.pdf" << 1 << "bw"
                                   << "1";
}

void TestDemo::uploadIsQueued()
{
    QFETCH(QString, query);
    QFETCH(int, copies);
    QFETCH(QString, color);
    QFETCH(QString, layout);
    LocalService service;
    const zelmora::local::Shop shop = zelmora::local::demoShop();
    service.addShop(shop);
    service.acceptUploads(shop.shopId);
    QVERIFY(service.listen() != 0);

    const QByteArray file = zelmora::local::demoPdf(1);
    const Answer queued = send("POST", service.baseUrl() + "/demo/queue?" + query, file, "application/pdf");
    QCOMPARE(queued.status, 200);
    QCOMPARE(queued.json().value("status").toString(), "success");

    const Answer next = send("GET", service.baseUrl() + "/api/jobs.php?shop_id=" + shop.shopId);
    const QJsonObject job = next.json();
    QCOMPARE(job.value("job_id").toInteger(), queued.json().value("job_id").toInteger());
    QCOMPARE(job.value("copies").toInt(), copies);
    QCOMPARE(job.value("color").toString(), color);
    QCOMPARE(job.value("layout").toString(), layout);
    QVERIFY(job.value("file_url").toString().endsWith("/flyer.pdf"));
    QCOMPARE(send("GET", job.value("file_url").toString()).body, file);
}

void TestDemo::uploadsAreOffUnlessAccepted()
{
    LocalService service;
    service.addShop(zelmora::local::demoShop());
    QVERIFY(service.listen() != 0);
    QCOMPARE(send("POST", service.baseUrl() + "/demo/queue?name=a.pdf", "%PDF-").status, 404);

    service.acceptUploads(zelmora::local::demoShop().shopId);
    // Nothing to print, or a copy count the agent cannot use, is refused rather than queued.
    QCOMPARE(send("POST", service.baseUrl() + "/demo/queue?name=a.pdf", "").status, 400);
    QCOMPARE(send("POST", service.baseUrl() + "/demo/queue?name=a.pdf&copies=0", "%PDF-").status, 400);
    QCOMPARE(send("POST", service.baseUrl() + "/demo/queue?copies=2", "%PDF-").status, 400);
    QCOMPARE(send("GET", service.baseUrl() + "/api/jobs.php?shop_id=demo-shop").json().value("status").toString(),
             "empty");
}

QTEST_MAIN(TestDemo)
#include "test_demo.moc"
