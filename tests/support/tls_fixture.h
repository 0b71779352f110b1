#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

// A self-signed certificate for 127.0.0.1 (and `dnsName`, when given), made with openssl when the test runs.
class TlsFixture
{
public:
    explicit TlsFixture(const QString &dnsName = {});
    bool isValid() const { return !_certificate.isNull() && !_key.isNull(); }
    const QSslCertificate &certificate() const { return _certificate; }
    const QSslKey &key() const { return _key; }
    const QString &error() const { return _error; }

    // Adds the certificate to the process's trusted authorities, as a shop PC would trust its service's CA.
    void trustForProcess() const;

private:
    QTemporaryDir _dir;
    QSslCertificate _certificate;
    QSslKey _key;
    QString _error;
};
