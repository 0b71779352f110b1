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

// What the credential store tells of an entry beside its value.
struct CredentialFacts
{
    bool generic = false;            // a generic credential, not one for a domain or a certificate
    QString comment;                 // the free text the writer gave it
    QString userName;                // the user name stored with it
    bool persistsEverywhere = false; // kept for the user on every machine they log on to (enterprise persistence)
    int attributes = 0;              // application-defined attributes
};

// Whether a bare-named entry was written the way agents before the "<service>/<key>" naming wrote theirs: through
// QtKeychain, which makes a generic credential with the comment "QtKeychain", enterprise persistence, no user name and
// no attributes. An entry of that name made any other way belongs to another program and is left alone.
bool carriesOlderAgentMark(const CredentialFacts &facts);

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
    // On Windows, the bare-named credential that agents before this naming wrote, when it carries their mark; an entry
    // without it is neither read nor removed.
    QCoro::Task<SecretRead> adoptOlderEntry(QString key) override;

    // The name the store files `key` under on this system.
    QString storedKey(const QString &key) const;

private:
    QString _service;
};

} // namespace zelmora
