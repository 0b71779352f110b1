#pragma once

#include "platform/secret_store.h"

#include <QHash>

#include <optional>

// Keeps secrets in memory. While `readError` is set, every read fails with it and writes still get through: a locked
// keyring whose unlock prompt was dismissed for the read but accepted for a write, or a read that timed out on the bus.
class MemorySecretStore : public zelmora::SecretStore
{
public:
    QCoro::Task<zelmora::SecretRead> read(QString key) override
    {
        if (!readError.isEmpty())
            co_return zelmora::SecretRead{std::nullopt, readError};
        co_return zelmora::SecretRead{values.contains(key) ? std::optional(values.value(key)) : std::nullopt, {}};
    }
    QCoro::Task<QString> write(QString key, QString value) override
    {
        values.insert(key, value);
        co_return QString();
    }
    QCoro::Task<QString> remove(QString key) override
    {
        values.remove(key);
        co_return QString();
    }
    QCoro::Task<zelmora::SecretRead> adoptOlderEntry(QString key) override
    {
        if (!older.contains(key))
            co_return zelmora::SecretRead{};
        values.insert(key, older.take(key));
        co_return zelmora::SecretRead{values.value(key), {}};
    }

    QHash<QString, QString> values;
    // Entries under the names an older agent used.
    QHash<QString, QString> older;
    QString readError;
};
