#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace zelmora {

struct SecretRead
{
    std::optional<QString> value; // none when the store has no such entry, or could not be read
    QString error;                // set when the store failed, not when the entry is simply absent
};

// The operating system's protected per-user store for secrets.
class SecretStore
{
public:
    virtual ~SecretStore() = default;
    virtual QCoro::Task<SecretRead> read(QString key) = 0;
    // Each gives the empty text on success, else the store's error.
    virtual QCoro::Task<QString> write(QString key, QString value) = 0;
    virtual QCoro::Task<QString> remove(QString key) = 0;
};

// Secret Service on Linux, Credential Manager on Windows, Keychain on macOS, through QtKeychain. There is no
// plain-text fallback: a key that cannot be protected is not stored.
class KeychainSecretStore : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Zelmora Agent"));

    QCoro::Task<SecretRead> read(QString key) override;
    QCoro::Task<QString> write(QString key, QString value) override;
    QCoro::Task<QString> remove(QString key) override;

private:
    QString _service;
};

} // namespace zelmora
