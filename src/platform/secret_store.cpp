#include "platform/secret_store.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace zelmora {

namespace {

template <typename JobType> QCoro::Task<void> run(JobType &job)
{
    auto finished = qCoro(&job, &QKeychain::Job::finished);
    job.start();
    co_await std::move(finished);
}

QString describe(const QKeychain::Job &job)
{
    return job.errorString().isEmpty() ? QStringLiteral("secret store error %1").arg(job.error()) : job.errorString();
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : _service(std::move(service)) {}

QCoro::Task<SecretRead> KeychainSecretStore::read(QString key)
{
    QKeychain::ReadPasswordJob job(_service);
    job.setAutoDelete(false);
    job.setKey(key);
    co_await run(job);
    if (job.error() == QKeychain::NoError)
        co_return SecretRead{job.textData(), {}};
    if (job.error() == QKeychain::EntryNotFound)
        co_return SecretRead{};
    co_return SecretRead{std::nullopt, describe(job)};
}

QCoro::Task<QString> KeychainSecretStore::write(QString key, QString value)
{
    QKeychain::WritePasswordJob job(_service);
    job.setAutoDelete(false);
    job.setKey(key);
    job.setTextData(value);
    co_await run(job);
    co_return job.error() == QKeychain::NoError ? QString() : describe(job);
}

QCoro::Task<QString> KeychainSecretStore::remove(QString key)
{
    QKeychain::DeletePasswordJob job(_service);
    job.setAutoDelete(false);
    job.setKey(key);
    co_await run(job);
    // Deleting what is not there leaves the store as wanted.
    const bool removed = job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
    co_return removed ? QString() : describe(job);
}

} // namespace zelmora
