#pragma once

#include "platform/printer_backend.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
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
    void setStallTime(std::chrono::milliseconds stall) { _stallTime = stall; }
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
    // The printer's status with its followed copies (see statusWithCopies()); unknown when the system cannot be asked.
    QCoro::Task<PrinterStatus> _read(PrinterRecord printer);

    struct Followed
    {
        QString printerId;
        qint64 spoolerJobId = 0;
        SpoolerJob::State state = SpoolerJob::State::Waiting;
        QElapsedTimer sinceMoved;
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
    QList<Followed> _followed;
};

} // namespace zelmora
