/*
 * Keeps secrets in the operating system's credential store by running QtKeychain jobs as
 * coroutines. Reads, writes and removals each build a job, await its finish and turn its outcome
 * into a value, an absence or an error text. Names pass through storedKey() first, except in
 * adoptOlderEntry(), which reaches for the bare key to move an entry to its present name. That
 * move runs in a fixed order: check the mark, read, write, and only then remove.
 */
#include "platform/secret_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>
#endif

namespace zelmora {

bool carriesOlderAgentMark(const CredentialFacts &facts)
{
    // Every condition must hold, and the comment is compared exactly: an entry that matches in all
    // else but has one attribute is refused.
    return facts.generic && facts.comment == QStringLiteral("QtKeychain") && facts.userName.isEmpty() &&
           facts.persistsEverywhere && facts.attributes == 0;
}

namespace {

// The job is held by reference across the suspension, so each caller keeps it in its own coroutine
// frame until this returns.
template <typename JobType> QCoro::Task<void> run(JobType &job)
{
    auto finished = qCoro(&job, &QKeychain::Job::finished);
    job.start();
    co_await std::move(finished);
}

// The fallback keeps a failure from looking like success, since write() and remove() report
// success as an empty text. Error 7 without a text gives "secret store error 7".
QString describe(const QKeychain::Job &job)
{
    return job.errorString().isEmpty() ? QStringLiteral("secret store error %1").arg(job.error()) : job.errorString();
}

} // namespace

QCoro::Task<SecretRead> SecretStore::adoptOlderEntry(QString key)
{
    Q_UNUSED(key);
    co_return SecretRead{};
}

KeychainSecretStore::KeychainSecretStore(QString service) : _service(std::move(service)) {}

QString KeychainSecretStore::storedKey(const QString &key) const
{
#ifdef Q_OS_WIN
    // With service "Zelmora Agent", "api_key" becomes "Zelmora Agent/api_key". Changing this
    // format would leave entries already stored out of reach of read().
    return _service + QLatin1Char('/') + key;
#else
    return key;
#endif
}

namespace {

QCoro::Task<SecretRead> readEntry(const QString &service, const QString &name)
{
    QKeychain::ReadPasswordJob job(service);
    // QtKeychain jobs delete themselves after finishing by default, which must not happen to one
    // that lives in this frame.
    job.setAutoDelete(false);
    job.setKey(name);
    co_await run(job);
    if (job.error() == QKeychain::NoError)
        co_return SecretRead{job.textData(), {}};
    // Absence leaves both members empty, so callers can tell it from a failure by the empty error.
    if (job.error() == QKeychain::EntryNotFound)
        co_return SecretRead{};
    co_return SecretRead{std::nullopt, describe(job)};
}

QCoro::Task<QString> removeEntry(const QString &service, const QString &name)
{
    QKeychain::DeletePasswordJob job(service);
    job.setAutoDelete(false);
    job.setKey(name);
    co_await run(job);
    // Deleting what is not there leaves the store as wanted.
    const bool removed = job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
    co_return removed ? QString() : describe(job);
}

} // namespace

QCoro::Task<SecretRead> KeychainSecretStore::read(QString key)
{
    // readEntry() takes the name by reference; awaiting it within the same expression keeps the
    // temporary from storedKey() alive until the job is done.
    co_return co_await readEntry(_service, storedKey(key));
}

QCoro::Task<QString> KeychainSecretStore::write(QString key, QString value)
{
    QKeychain::WritePasswordJob job(_service);
    job.setAutoDelete(false);
    job.setKey(storedKey(key));
    job.setTextData(value);
    co_await run(job);
    co_return job.error() == QKeychain::NoError ? QString() : describe(job);
}

QCoro::Task<QString> KeychainSecretStore::remove(QString key)
{
    co_return co_await removeEntry(_service, storedKey(key));
}

namespace {

// What the system store says of a generic credential; none when there is no such entry.
std::optional<CredentialFacts> credentialFacts(const QString &name)
{
#ifdef Q_OS_WIN
    PCREDENTIALW credential = nullptr;
    // Any failure here, not just a missing entry, gives none, and adoptOlderEntry() then reports
    // no older entry and no error.
    if (!::CredReadW(reinterpret_cast<LPCWSTR>(name.utf16()), CRED_TYPE_GENERIC, 0, &credential))
        return std::nullopt;
    CredentialFacts facts;
    facts.generic = credential->Type == CRED_TYPE_GENERIC;
    // The texts belong to the block that CredFree() releases, so they are copied out first; a null
    // pointer becomes an empty text.
    facts.comment = credential->Comment ? QString::fromWCharArray(credential->Comment) : QString();
    facts.userName = credential->UserName ? QString::fromWCharArray(credential->UserName) : QString();
    facts.persistsEverywhere = credential->Persist == CRED_PERSIST_ENTERPRISE;
    facts.attributes = int(credential->AttributeCount);
    ::CredFree(credential);
    return facts;
#else
    Q_UNUSED(name);
    return std::nullopt;
#endif
}

} // namespace

QCoro::Task<SecretRead> KeychainSecretStore::adoptOlderEntry(QString key)
{
    // Where both names are equal there is nothing to move, and a write followed by a remove would
    // delete the entry just written.
    if (storedKey(key) == key)
        co_return SecretRead{};
    // Any program may have a credential of that bare name: only one an older agent wrote is taken over.
    const std::optional<CredentialFacts> facts = credentialFacts(key);
    if (!facts || !carriesOlderAgentMark(*facts))
        co_return SecretRead{};
    SecretRead older = co_await readEntry(_service, key);
    if (!older.value)
        co_return older;
    // A failed write returns before the removal, so the older entry stays and a later call can try
    // again.
    if (const QString error = co_await write(key, *older.value); !error.isEmpty())
        co_return SecretRead{std::nullopt, error};
    // Only once the value is safe under its own name; a failed delete leaves a stale copy, not a lost key.
    co_await removeEntry(_service, key);
    co_return older;
}

} // namespace zelmora
