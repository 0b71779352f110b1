#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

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
// mapping that lasts until the print call completes: a backend that keeps them longer must copy them.
using DocumentSource = std::function<QByteArray(const PageFormat &)>;

class PrinterBackend
{
public:
    virtual ~PrinterBackend() = default;
    virtual QCoro::Task<PrinterList> listPrinters() = 0;
    // Sends exactly one copy: a copy count is never part of the request.
    virtual QCoro::Task<PrintOutcome> print(PrinterRecord printer, QString documentName, DocumentSource document,
                                            PageFormat format, PrintSettings settings) = 0;
    // Cheap enough to ask once a minute; never blocks the calling thread. A backend that cannot tell answers unknown.
    virtual QCoro::Task<PrinterStatus> printerStatus(PrinterRecord printer);
};

// The printer a job goes to: the first marked default, else the first listed; none when the list is empty.
std::optional<PrinterRecord> chooseDefaultPrinter(const std::vector<PrinterRecord> &printers);

// Qt PrintSupport on Windows, CUPS elsewhere.
std::unique_ptr<PrinterBackend> makePlatformPrinterBackend();

} // namespace zelmora
