/*
 * Turns command-line options into a configured LocalService and runs it on the loopback address
 * until the event loop ends. Options are checked and the certificate, key and shops are handed
 * over before the service listens; whatever names the port, such as the default download URL and
 * the demo jobs, comes after. Bad input ends in fail(), which exits with status 1, so later steps
 * can rely on checked values. Stdout carries one line, printed when setup is done, while errors
 * and request traces go to stderr.
 */
#include "demo_shop.h"
#include "local_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Callers count on this not returning: parseShop() indexes its parts right after the check, and
// readKey() has no return at its end. std::exit() does not unwind the stack, so destructors of
// main's locals are not run.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "zelmora-local-service: %s\n", qPrintable(message));
    std::exit(1);
}

// An unreadable file ends the program here. An empty one passes as an empty array and is caught by
// the caller's isNull() check on the key or certificate.
QByteArray readFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString()));
    return file.readAll();
}

// Returns the first key that parses. No passphrase is given, so an encrypted key stays null for
// each algorithm and ends in the failure below.
QSslKey readKey(const QString &fileName)
{
    const QByteArray pem = readFile(fileName);
    // The PEM does not say which algorithm it holds, so try the ones a test certificate is made with.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem);
        if (!key.isNull())
            return key;
    }
    fail(QStringLiteral("%1 holds no unencrypted PEM private key").arg(fileName));
}

zelmora::local::Shop parseShop(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 5)
        fail(QStringLiteral("--shop wants EMAIL:PASSWORD:SHOP_ID:SHOP_NAME:API_KEY, got '%1'").arg(text));
    return zelmora::local::Shop{parts[0], parts[1], parts[2], parts[3], parts[4]};
}

} // namespace

int main(int argc, char *argv[])
{
    // The demo's sample files are drawn with fonts, which need a QGuiApplication; nothing is ever shown, so the
    // offscreen platform serves where there is no display.
    const bool demo =
        std::any_of(argv + 1, argv + argc, [](const char *arg) { return std::strcmp(arg, "--demo") == 0; });
    // Has to precede the QGuiApplication, which picks its platform when constructed. A value
    // already in the environment wins.
    if (demo && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const std::unique_ptr<QCoreApplication> application =
        demo ? std::make_unique<QGuiApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication &app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("zelmora-local-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A stand-in for the scan-and-print service, on 127.0.0.1 only."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on."),
                                        QStringLiteral("N"), QStringLiteral("8080"));
    const QCommandLineOption certOption(QStringLiteral("tls-cert"), QStringLiteral("PEM certificate; serves HTTPS."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"), QStringLiteral("PEM private key for --tls-cert."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption shopOption(QStringLiteral("shop"), QStringLiteral("A shop that can sign in (repeatable)."),
                                        QStringLiteral("EMAIL:PASSWORD:SHOP_ID:SHOP_NAME:API_KEY"));
    const QCommandLineOption versionOption(QStringLiteral("latest-version"),
                                           QStringLiteral("Version the update check announces."), QStringLiteral("V"));
    const QCommandLineOption downloadOption(QStringLiteral("download-url"),
                                            QStringLiteral("Download URL the update check announces."),
                                            QStringLiteral("U"));
    // Declared so that the parser accepts and lists it. The choice itself was read from argv
    // above, because the parser needs an application object and --demo decides which type that is.
    const QCommandLineOption demoOption(
        QStringLiteral("demo"),
        QStringLiteral("Add the demo shop with three sample jobs, and take new jobs at POST /demo/queue."));
    parser.addOptions({portOption, certOption, keyOption, shopOption, versionOption, downloadOption, demoOption});
    parser.process(app);

    bool portOk = false;
    // "abc" and "-1" fail the conversion. 70000 converts but fails the range check; without that
    // the quint16 cast below would wrap it to 4464.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        fail(QStringLiteral("--port wants a number from 0 to 65535, got '%1'").arg(parser.value(portOption)));
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        fail(QStringLiteral("--tls-cert and --tls-key go together"));

    zelmora::local::LocalService service;
    if (parser.isSet(certOption)) {
        const QString certFile = parser.value(certOption);
        const QSslCertificate certificate(readFile(certFile), QSsl::Pem);
        if (certificate.isNull())
            fail(QStringLiteral("%1 holds no PEM certificate").arg(certFile));
        service.enableTls(certificate, readKey(parser.value(keyOption)));
    }
    for (const QString &shop : parser.values(shopOption))
        service.addShop(parseShop(shop));
    if (demo) {
        const zelmora::local::Shop shop = zelmora::local::demoShop();
        service.addShop(shop);
        service.acceptUploads(shop.shopId);
    }

    if (service.listen(QHostAddress::LocalHost, quint16(port)) == 0)
        fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(service.errorString()));
    // The update check's default download URL names the port, so it is set once that is known.
    if (parser.isSet(versionOption) || parser.isSet(downloadOption)) {
        // Either option alone is enough to get here, and the other takes its fallback:
        // --download-url by itself announces 1.2.1.
        const QString version = parser.isSet(versionOption) ? parser.value(versionOption) : QStringLiteral("1.2.1");
        const QString download = parser.isSet(downloadOption) ? parser.value(downloadOption)
                                                              : service.baseUrl() + QStringLiteral("/download");
        service.setLatestVersion(version, download);
    }

    // Each request on stderr lets a demo follow what the agent does; stdout stays the one line scripts wait for.
    QObject::connect(&service, &zelmora::local::LocalService::requestReceived,
                     [](const zelmora::local::RecordedRequest &request) {
                         std::fprintf(stderr, "%s %s\n", request.method.constData(), request.target.constData());
                     });

    // Jobs are queued once the port is known: their file URLs name it.
    if (demo) {
        const zelmora::local::Shop shop = zelmora::local::demoShop();
        for (const zelmora::local::QueuedJob &job : zelmora::local::demoJobs())
            service.queueJob(shop.shopId, job);
        std::fprintf(stderr, "Demo shop: e-mail %s  password %s\n", qPrintable(shop.email), qPrintable(shop.password));
    }
    std::printf("Zelmora stand-in service listening on %s\n", qPrintable(service.baseUrl()));
    // Stdout is buffered when piped, so without the flush a waiting script would not see the line
    // while the loop runs.
    std::fflush(stdout);
    return app.exec();
}
