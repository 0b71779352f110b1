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
    // Moves an entry that an older agent stored under a name this one no longer uses into `key`'s place and gives its
    // value; none when there is none (or the store never had another name). Only worth asking when the agent is known
    // to have stored the entry: the older name may be shared with other programs.
    virtual QCoro::Task<SecretRead> adoptOlderEntry(QString key);
};

// Secret Service on Linux, Credential Manager on Windows, Keychain on macOS, through QtKeychain. There is no
// plain-text fallback: a key that cannot be protected is not stored.
//
// QtKeychain names a Windows credential by the key alone, so a bare "api_key" would be one generic credential shared
// with every other program that uses that name (each could read, overwrite or delete the shop's key). There the entry
// is named "<service>/<key>"; the Secret Service and the Keychain keep the service as an attribute of their own.
class KeychainSecretStore : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Zelmora Agent"));

    QCoro::Task<SecretRead> read(QString key) override;
    QCoro::Task<QString> write(QString key, QString value) override;
    QCoro::Task<QString> remove(QString key) override;
    // On Windows, the bare-named credential that agents before this naming wrote.
    QCoro::Task<SecretRead> adoptOlderEntry(QString key) override;

    // The name the store files `key` under on this system.
    QString storedKey(const QString &key) const;

private:
    QString _service;
};

} // namespace zelmora
