#pragma once

#include "platform/printer_backend.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <vector>

namespace zelmora {

class PrintService;
struct ShopPrinters;

// A printer the shop's jobs go to, and how it is.
struct PrinterInUse
{
    QString id;   // the printer's id: the one chosen, or the default's
    QString name; // as the system names it; the chosen id while the printer is not listed
    bool gray = false;
    bool color = false;
    // False for a chosen printer this PC does not have now (unplugged, removed, renamed): jobs for it wait.
    bool listed = true;
    PrinterRecord record;
    PrinterStatus status; // unknown until read; the last known state while a read fails
    // The agent's job a copy of which waits on this printer while the print server cannot reach it (see
    // cannotBeReached()); 0 when none does.
    qint64 unreachableJob = 0;

    bool operator==(const PrinterInUse &other) const;
};

// The printers jobs go to as the printers are listed: the one chosen for each kind of job, or the default for a kind
// with none chosen; one entry per printer (gray first), each saying which kinds it prints. Empty when a kind would go
// to the default and the system has no printer.
QList<PrinterInUse> printersInUse(const std::vector<PrinterRecord> &printers, const ShopPrinters &choice);

// A printer's state as the shop is shown it: `status` as the system reports the printer, with what the agent's own
// copies on it say of it (`copiesSay`, from their status in the spooler) added to its notice. A notice that stops the
// paper makes the printer not ready while one of those copies has made no progress for a while (`copyStalled`):
// the copy is held by it. Unknown stays unknown.
PrinterStatus statusWithCopies(PrinterStatus status, const QList<PrinterStatus> &copiesSay, bool copyStalled);

// How long a printer the print server cannot reach may hold a copy of the agent's without progress before the shop
// hears of it: the server keeps retrying, and a printer that was only busy or warming up answers well within it.
inline constexpr std::chrono::milliseconds kCannotReachTime{std::chrono::minutes(2)};

// A printer cannot be reached when the print server says it cannot reach it (`unreachable`) while it holds a copy of
// the agent's as printing or waiting (`copy`) and nothing on the printer has moved for `limit`: the copy waits for a
// printer that is switched off or unplugged. A copy that has ended is no longer held.
bool cannotBeReached(std::chrono::milliseconds sinceProgress, bool unreachable, SpoolerJob::State copy,
                     std::chrono::milliseconds limit = kCannotReachTime);

// Keeps the state of the printers in use: read when a job has gone to one of them, when the choice of printers
// changes and, while following (the agent runs), once when it starts and then once per interval. One look at a time,
// off the UI thread through the backend, so answers cannot arrive out of order.
class PrinterWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kInterval{60000};
    // A copy of the agent's whose state has not changed for this long, on a printer that warns of no paper, a jam or
    // an open door, is held by it.
    static constexpr std::chrono::milliseconds kStallTime{45000};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit PrinterWatch(PrintService &printService, std::chrono::milliseconds interval = kInterval,
                          QObject *parent = nullptr);
    ~PrinterWatch() override;

    const QList<PrinterInUse> &printers() const { return _printers; }
    bool hasLooked() const { return _sinceLastLook.isValid(); }
    bool isLooking() const { return _looking; }

    void setInterval(std::chrono::milliseconds interval);
    // Looks at once (unless a look was taken within the interval) and then once per interval while on.
    void setFollowing(bool following);
    // Lists the printers and reads the state of each in use. A look already under way is followed by one more.
    void look();
    // A job's print request was made on `printer`: the moment to read how that printer is. `spoolerJobId`, when not 0,
    // is the spooler's job of a copy the spooler took: it is followed, at each look, until it ends.
    void jobSent(const PrinterRecord &printer, qint64 spoolerJobId = 0);
    // The spooler's jobs `spoolerJobIds` on `printer` are copies of the agent's job `jobId`: those followed are named
    // by it, and those not yet followed (copies an earlier run left in the queue) are followed from now.
    void follow(const PrinterRecord &printer, qint64 jobId, const QList<qint64> &spoolerJobIds);
    void setStallTime(std::chrono::milliseconds stall) { _stallTime = stall; }
    void setCannotReachTime(std::chrono::milliseconds limit) { _cannotReachTime = limit; }
    // The clock that times the copies' progress (tests move it on by hand).
    void setClock(Clock clock) { _clock = std::move(clock); }
    // How many of the agent's copies are followed.
    qsizetype followedCopies() const { return _followed.size(); }

    // Windows moves its default printer to the last one used (read once, when this is made; tests set it).
    void setSystemMovesDefault(bool moves) { _systemMovesDefault = moves; }
    // The default that moves is one the jobs go to: a kind of job has no printer chosen.
    bool movingDefaultMatters() const;
    // True once, the first time it is asked while the moving default matters: the shop hears of it once a run.
    bool takeMovingDefaultNotice();

signals:
    // What printers() holds changed.
    void changed();

private:
    QCoro::Task<void> _look();
    QCoro::Task<void> _readOne(PrinterRecord printer);
    struct Read
    {
        PrinterStatus status;
        qint64 unreachableJob = 0;
    };
    // The printer's status with its followed copies (see statusWithCopies()), and the job that waits on it if it
    // cannot be reached; unknown when the system cannot be asked.
    QCoro::Task<Read> _read(PrinterRecord printer);

    struct Followed
    {
        QString printerId;
        qint64 spoolerJobId = 0;
        qint64 jobId = 0; // the agent's job; 0 until the job manager names it
        SpoolerJob::State state = SpoolerJob::State::Waiting;
        std::chrono::steady_clock::time_point moved; // when its state last changed
        PrinterStatus says;
    };
    void _lookEnded();
    void _publish(QList<PrinterInUse> printers);

    PrintService &_printService;
    QTimer _timer;
    QElapsedTimer _sinceLastLook;
    QList<PrinterInUse> _printers;
    bool _looking = false;
    bool _lookAgain = false;
    bool _systemMovesDefault = false;
    bool _movingDefaultTold = false;
    std::chrono::milliseconds _stallTime = kStallTime;
    std::chrono::milliseconds _cannotReachTime = kCannotReachTime;
    Clock _clock = [] { return std::chrono::steady_clock::now(); };
    QList<Followed> _followed;
};

} // namespace zelmora
