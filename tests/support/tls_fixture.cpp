#include "support/tls_fixture.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

TlsFixture::TlsFixture(const QString &dnsName)
{
    const QString certPath = _dir.filePath("cert.pem");
    const QString keyPath = _dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1" + (dnsName.isEmpty() ? QString() : ",DNS:" + dnsName), "-keyout",
                   keyPath, "-out", certPath});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        _error = "openssl failed: " + QString::fromLocal8Bit(openssl.readAllStandardError());
        return;
    }
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (certFile.open(QIODevice::ReadOnly))
        _certificate = QSslCertificate(&certFile, QSsl::Pem);
    if (keyFile.open(QIODevice::ReadOnly))
        _key = QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem);
}

void TlsFixture::trustForProcess() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(_certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}
