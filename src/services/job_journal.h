#pragma once

#include "services/job_store.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <functional>

namespace zelmora {

// The file in which older agents remembered the jobs they had begun to print ("job-journal.json"), read once so
// that the job store can take its entries over.
class JobJournal
{
public:
    // An older agent's entry is the store's entry, without a shop: the importer knows whose it was.
    using State = JobStore::State;
    using Entry = JobStore::Entry;

    // "job-journal.json" in the per-user data folder.
    static QString defaultPath();

    explicit JobJournal(QString path = {});

    // The copy lists older agents kept, in the journal and in the job store's first schema: copies the spooler took
    // whole and copies whose job it named (copy → spooler id), copies tried, and spooler ids retained, ended (their end
    // was recorded) and to cancel.
    struct Lists
    {
        QMap<qint64, qint64> taken;
        QMap<qint64, qint64> named;
        QList<qint64> tried;
        QList<qint64> retained;
        QList<qint64> ended;
        QList<qint64> toCancel;
    };
    // Those lists as copy states. A taken copy whose spooler job ended is printed unless `endedNotPrinted` says that
    // copy was not; a spooler id to cancel goes on the copy it names, else on the lowest tried copy with no id.
    static CopyStates copyStatesOf(const Lists &lists, const std::function<bool(qint64 copy)> &endedNotPrinted = {});

    struct Opened
    {
        QString setAsideAs; // where a damaged journal was moved; empty when none was
        QString error;      // what was wrong with it, or why it could not be moved
    };
    // Reads the journal from its file; a missing file is an empty journal. A file that cannot be read or understood
    // is renamed aside and the journal is empty.
    Opened open(const QDateTime &now = QDateTime::currentDateTimeUtc());

    QList<Entry> entries() const { return _entries.values(); }
    const QString &path() const { return _path; }

private:
    QString _path;
    QMap<qint64, Entry> _entries;
};

} // namespace zelmora
