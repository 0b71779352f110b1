#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelmora {

// One printer as the system reports it. The id is what print() addresses the printer by.
struct PrinterRecord
{
    QString id;
    QString displayName; // the id when the system gives no better name
    QString model;
    QString location;
    QString comment;
    bool isDefault = false; // false when the system does not report it
    bool available = true;  // true when the system does not report it
    // The queue saves a file instead of putting paper out (a PDF, XPS, OneNote or fax queue, a file port); false when
    // the system does not report it.
    bool savesToFile = false;
};

// Sizes in points: A4 portrait with 2.0 cm margins unless told otherwise.
struct PageFormat
{
    double width = 595.275590551181;
    double height = 841.8897637795275;
    double margin = 56.69291338582677;
};

// Driver settings. Backends map what their system has a meaning for and carry the rest as values.
struct PrintSettings
{
    bool dynamicLayout = true;
    bool usePrinterSettings = false;
    QString outputType = QStringLiteral("generic");
    bool forceCustomPaper = false;
    // The job's own colour: a backend that sets the driver's colour mode asks for monochrome unless this is set.
    bool color = false;
};

struct PrinterList
{
    std::vector<PrinterRecord> printers;
    QString error; // set when listing failed; an empty list without error means the system has no printers
};

// accepted == false with an empty error: the system took the request but did not report it done.
// A non-empty error: the request could not be made at all (unknown printer, unreadable document, server refused).
struct PrintOutcome
{
    bool accepted = false;
    QString error;
    qint64 spoolerJobId = 0; // the system's id of the job it took; 0 when it gives none
};

// Whether a printer can print now, as the system reports it. A printer that is not ready still takes jobs into its
// queue, where they wait until it is ready again.
struct PrinterStatus
{
    bool known = false; // false when the system could not be asked: says nothing about the printer
    bool ready = true;
    QString reason; // why it is not ready, in the shop owner's words ("out of paper"); empty when ready
};

// Returns the PDF bytes to print, laid out for the format it is handed. The bytes may be read straight from a file
// mapping that the source itself keeps alive: a backend that reads them after it has let go of every copy of the
// source must copy them first.
using DocumentSource = std::function<QByteArray(const PageFormat &)>;

// A print server or driver that takes a call and then never answers would hold the job, and every poll after it, for
// ever: a printer call that makes no progress for this long has failed. Generous, since a slow queue or driver may
// take a while over each step.
inline constexpr std::chrono::milliseconds kPrinterTimeout{120000};

// When a backend's calls last moved forward. Any thread may mark it; work that can outlive its call keeps its own
// reference.
class PrintProgress
{
public:
    using Clock = std::chrono::steady_clock;

    void mark() { _last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(_last.load(std::memory_order_relaxed))); }

private:
    std::atomic<Clock::rep> _last{0};
};

class PrinterBackend
{
public:
    virtual ~PrinterBackend() = default;
    virtual QCoro::Task<PrinterList> listPrinters() = 0;
    // Sends exactly one copy: a copy count is never part of the request.
    virtual QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                            PageFormat format, PrintSettings settings) = 0;

    // A backend marks it whenever a call of its moves forward (the server answered a step, a piece of the document
    // went out, a page reached the driver), so that a long document that keeps moving is never taken for a silent
    // printer. A backend that never marks it has each call bounded as a whole.
    const std::shared_ptr<PrintProgress> &progress() const { return _progress; }

    // Cheap enough to ask once a minute; never blocks the calling thread. A backend that cannot tell answers unknown.
    virtual QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer);

private:
    std::shared_ptr<PrintProgress> _progress = std::make_shared<PrintProgress>();
};

// The printer a job goes to: the first marked default, else the first listed; none when the list is empty.
std::optional<PrinterRecord> chooseDefaultPrinter(const std::vector<PrinterRecord> &printers);

// The Windows spooler through GDI on Windows, CUPS elsewhere.
std::unique_ptr<PrinterBackend> makePlatformPrinterBackend();

// Fails any call of the backend it wraps that makes no progress for the limit, with an error that says so, counting
// from the call's start or the backend's latest progress mark. The call itself cannot be stopped from outside: it
// runs on to its end, and until then this keeps alive what it may still use, the wrapped backend and the document
// source (which owns the document's bytes), so that work still at it never reads freed memory. The CUPS backend gives
// up on a silent server a little before this limit, so that with it no such leftover arises from a silent server.
class BoundedPrinterBackend : public PrinterBackend
{
public:
    explicit BoundedPrinterBackend(std::unique_ptr<PrinterBackend> backend,
                                   std::chrono::milliseconds limit = kPrinterTimeout);

    QCoro::Task<PrinterList> listPrinters() override;
    QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                    PageFormat format, PrintSettings settings) override;
    // A status the limit passes by is unknown.
    QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer) override;

private:
    std::shared_ptr<PrinterBackend> _backend;
    std::chrono::milliseconds _limit;
};

} // namespace zelmora
