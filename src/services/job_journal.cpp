#include "services/job_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

namespace zelmora {

namespace {

constexpr int kVersion = 1;

JobJournal::State stateOf(const QString &name)
{
    if (name == QLatin1String("sending"))
        return JobJournal::State::Sending;
    if (name == QLatin1String("spooled"))
        return JobJournal::State::Spooled;
    if (name == QLatin1String("reported"))
        return JobJournal::State::Reported;
    throw std::runtime_error("unknown state \"" + name.toStdString() + '"');
}

QDateTime timeOf(const QJsonValue &value, bool required)
{
    const QString text = value.toString();
    if (text.isEmpty() && !required)
        return {};
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        throw std::runtime_error("unreadable time \"" + text.toStdString() + '"');
    return time.toUTC();
}

qint64 positive(const QJsonValue &value, const char *what)
{
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < 1 || number != double(qint64(number)))
        throw std::runtime_error(std::string("bad ") + what);
    return qint64(number);
}

JobJournal::Entry fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        throw std::runtime_error("an entry is not an object");
    const QJsonObject object = value.toObject();
    JobJournal::Entry entry;
    JobJournal::Lists lists;
    entry.jobId = positive(object.value("job"), "job id");
    entry.state = stateOf(object.value("state").toString());
    entry.printerId = object.value("printer").toString();
    entry.printerName = object.value("printerName").toString();
    entry.copies = positive(object.value("copies"), "copy count");
    entry.started = timeOf(object.value("started"), true);
    for (const QJsonValue copy : object.value("taken").toArray()) {
        const QJsonObject taken = copy.toObject();
        // A spooler that names no job gives 0.
        const double spoolerJob = taken.value("spoolerJob").toDouble(-1);
        if (spoolerJob < 0)
            throw std::runtime_error("bad spooler job id");
        lists.taken.insert(positive(taken.value("copy"), "copy number"), qint64(spoolerJob));
    }
    // Absent from a journal an older agent wrote.
    for (const QJsonValue copy : object.value("named").toArray()) {
        const QJsonObject named = copy.toObject();
        lists.named.insert(positive(named.value("copy"), "copy number"),
                           positive(named.value("spoolerJob"), "spooler job id"));
    }
    if (object.contains("tried")) {
        for (const QJsonValue copy : object.value("tried").toArray())
            lists.tried << positive(copy, "copy number");
    } else {
        for (qint64 copy = 1; copy <= entry.copies; ++copy)
            lists.tried << copy;
    }
    for (const QJsonValue id : object.value("retained").toArray())
        lists.retained << positive(id, "spooler job id");
    for (const QJsonValue id : object.value("ended").toArray())
        lists.ended << positive(id, "spooler job id");
    for (const QJsonValue id : object.value("toCancel").toArray())
        lists.toCancel << positive(id, "spooler job id");
    entry.copyStates = JobJournal::copyStatesOf(lists);
    entry.reported = timeOf(object.value("reported"), entry.state == JobJournal::State::Reported);
    return entry;
}

} // namespace

CopyStates JobJournal::copyStatesOf(const Lists &lists, const std::function<bool(qint64 copy)> &endedNotPrinted)
{
    CopyStates states;
    for (const qint64 copy : lists.tried)
        states.insert(copy, CopyState{copy, CopyStage::Tried, 0, false});
    for (auto named = lists.named.cbegin(); named != lists.named.cend(); ++named)
        states.insert(named.key(), CopyState{named.key(), CopyStage::Named, named.value(), false});
    for (auto taken = lists.taken.cbegin(); taken != lists.taken.cend(); ++taken) {
        CopyStage stage = CopyStage::Taken;
        if (taken.value() > 0 && lists.ended.contains(taken.value()))
            stage = endedNotPrinted && endedNotPrinted(taken.key()) ? CopyStage::NotPrinted : CopyStage::Printed;
        states.insert(taken.key(), CopyState{taken.key(), stage, taken.value(), false});
    }
    for (const qint64 id : lists.toCancel) {
        auto holder = std::find_if(states.begin(), states.end(), [id](const CopyState &state) {
            return state.spoolerJobId == id && state.stage != CopyStage::Tried;
        });
        if (holder == states.end())
            holder = std::find_if(states.begin(), states.end(), [](const CopyState &state) {
                return state.stage == CopyStage::Tried && state.spoolerJobId == 0;
            });
        if (holder == states.end()) {
            // Left by a request the lists do not tie to a copy: the first copy not sent holds it, so it is still
            // cancelled before that copy goes out.
            qint64 copy = 1;
            while (states.contains(copy))
                ++copy;
            holder = states.insert(copy, CopyState{copy, CopyStage::Tried, 0, false});
        }
        holder->stage = CopyStage::ToCancel;
        holder->spoolerJobId = id;
    }
    for (const qint64 id : lists.retained)
        for (CopyState &state : states)
            if (state.spoolerJobId == id && id > 0)
                state.retained = true;
    return states;
}

QString JobJournal::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/job-journal.json");
}

JobJournal::JobJournal(QString path) : _path(std::move(path)) {}

JobJournal::Opened JobJournal::open(const QDateTime &now)
{
    _entries.clear();
    if (_path.isEmpty())
        return {};
    QFile file(_path);
    if (!file.exists())
        return {};
    Opened opened;
    try {
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(file.errorString().toStdString());
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        if (parseError.error != QJsonParseError::NoError)
            throw std::runtime_error(parseError.errorString().toStdString());
        const QJsonObject root = document.object();
        if (root.value("version").toInt() != kVersion || !root.value("jobs").isArray())
            throw std::runtime_error("not a job journal of this version");
        for (const QJsonValue value : root.value("jobs").toArray()) {
            const Entry entry = fromJson(value);
            _entries.insert(entry.jobId, entry);
        }
        return {};
    } catch (const std::exception &error) {
        opened.error = QString::fromUtf8(error.what());
    }
    file.close();
    _entries.clear();
    // Kept for whoever wants to see what went wrong; a new journal starts in its place.
    const QString aside = _path + QStringLiteral(".damaged-") + now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (QFile::rename(_path, aside))
        opened.setAsideAs = aside;
    else
        opened.error += QStringLiteral("; it could not be moved aside either, and is replaced at the next write");
    return opened;
}

} // namespace zelmora
