#include "platform/printer_status.h"

#include "platform/print_plan.h"

namespace zelmora {

namespace {

// The shop owner's words for what a printer says. CUPS and the Windows spooler name the same causes differently; the
// words stay the same.
const QString outOfPaper = QStringLiteral("out of paper");
const QString paperJam = QStringLiteral("paper jam");
const QString paperProblem = QStringLiteral("paper problem");
const QString outOfToner = QStringLiteral("out of toner");
const QString outOfTonerOrInk = QStringLiteral("out of toner or ink");
const QString doorOpen = QStringLiteral("a door or cover is open");
const QString trayMissing = QStringLiteral("a paper tray is missing");
const QString outputFull = QStringLiteral("the output tray is full");
const QString paperLow = QStringLiteral("paper low");
const QString tonerLow = QStringLiteral("toner low");
const QString tonerOrInkLow = QStringLiteral("toner or ink low");
const QString offline = QStringLiteral("offline");
const QString notAnswering = QStringLiteral("the printer does not answer");
const QString notAvailable = QStringLiteral("not available");
const QString outOfMemory = QStringLiteral("out of memory");
const QString paused = QStringLiteral("paused");
const QString needsAttention = QStringLiteral("it needs attention");
const QString printerError = QStringLiteral("it reports an error");
const QString driverCannotPrint = QStringLiteral("the printer driver cannot print the job");

// What a reason is, whatever its severity.
enum class Kind
{
    Stops,       // the paper cannot come out: not ready as an error, the notice that stops it as a warning
    Low,         // a supply runs low: the printer prints on, so never more than a notice
    Unreachable, // the print server cannot reach the printer
};

struct CupsReason
{
    const char *keyword;
    const QString *words; // none: nothing worth showing by itself
    Kind kind;
};

// Others ("none", "cups-waiting-for-job-completed", "moving-to-paused", ...) say nothing the shop must see.
const CupsReason cupsReasons[] = {
    {"media-empty", &outOfPaper, Kind::Stops},
    {"media-needed", &outOfPaper, Kind::Stops},
    {"media-jam", &paperJam, Kind::Stops},
    {"toner-empty", &outOfToner, Kind::Stops},
    {"marker-supply-empty", &outOfTonerOrInk, Kind::Stops},
    {"door-open", &doorOpen, Kind::Stops},
    {"cover-open", &doorOpen, Kind::Stops},
    {"interlock-open", &doorOpen, Kind::Stops},
    {"input-tray-missing", &trayMissing, Kind::Stops},
    {"output-area-full", &outputFull, Kind::Stops},
    {"media-low", &paperLow, Kind::Low},
    {"toner-low", &tonerLow, Kind::Low},
    {"marker-supply-low", &tonerOrInkLow, Kind::Low},
    {"offline", &offline, Kind::Unreachable},
    {"shutdown", &offline, Kind::Unreachable},
    {"timed-out", &notAnswering, Kind::Unreachable},
    // Raised bare on every job while the backend connects: only its lasting says anything.
    {"connecting-to-device", nullptr, Kind::Unreachable},
};

// What CUPS' ipp and socket backends keep as the queue's message while they retry a printer they cannot reach.
const QString cupsUnreachableMessage = QStringLiteral("The printer may not exist or is unavailable at this time.");

enum class Severity
{
    Error, // "-error", or no suffix
    Warning,
    Report,
};

// "media-empty-error" is "media-empty" at the severity "error"; a bare keyword counts as an error.
QString withoutSeverity(const QString &reason, Severity &severity)
{
    struct Suffix
    {
        const char *text;
        Severity severity;
    };
    for (const Suffix suffix : {Suffix{"-error", Severity::Error}, Suffix{"-warning", Severity::Warning},
                                Suffix{"-report", Severity::Report}}) {
        if (reason.endsWith(QLatin1String(suffix.text))) {
            severity = suffix.severity;
            return reason.chopped(qsizetype(qstrlen(suffix.text)));
        }
    }
    severity = Severity::Error;
    return reason;
}

void addOnce(QStringList &words, const QString &word)
{
    if (!words.contains(word))
        words << word;
}

QString joined(const QStringList &words)
{
    return words.join(QStringLiteral(", "));
}

} // namespace

PrinterStatus cupsPrinterStatus(int printerState, const QStringList &reasons, const QString &message,
                                bool acceptingJobs)
{
    constexpr int stopped = 5;
    PrinterStatus status;
    status.known = true;
    status.accepting = acceptingJobs;
    QStringList notReady;
    QStringList notice;
    QStringList stopping; // the notice's words that stop the paper
    // In the table's order, so that the words read the same however the server orders its reasons.
    for (const CupsReason &known : cupsReasons) {
        for (const QString &reason : reasons) {
            Severity severity = Severity::Error;
            if (withoutSeverity(reason.trimmed(), severity) != QLatin1String(known.keyword))
                continue;
            if (known.kind == Kind::Unreachable)
                status.unreachable = true;
            const bool isError = severity == Severity::Error && known.kind != Kind::Low &&
                                 !(known.kind == Kind::Unreachable && !known.words);
            if (!known.words)
                continue;
            if (isError) {
                addOnce(notReady, *known.words);
            } else {
                addOnce(notice, *known.words);
                if (severity == Severity::Warning && known.kind == Kind::Stops)
                    addOnce(stopping, *known.words);
            }
        }
    }
    if (message.trimmed() == cupsUnreachableMessage)
        status.unreachable = true;
    // A cause that stops printing is the reason; said also as a lesser severity, it is not said twice.
    for (const QString &word : std::as_const(notReady)) {
        notice.removeAll(word);
        stopping.removeAll(word);
    }
    status.notice = joined(notice);
    status.noticeStops = !stopping.isEmpty();
    if (!notReady.isEmpty()) {
        status.ready = false;
        status.reason = joined(notReady);
    } else if (printerState == stopped) {
        // Stopped with no cause the printer reported: the operator's text says why, if they gave one.
        QString said = message.trimmed();
        while (said.endsWith(QLatin1Char('.')))
            said.chop(1);
        status.ready = false;
        status.reason = said.isEmpty() ? paused : said;
    }
    return status;
}

PrinterStatus spoolerPrinterStatus(quint32 status, quint32 attributes)
{
    using namespace spooler;
    struct Flag
    {
        quint32 flag;
        const QString &words;
    };
    const Flag causes[] = {
        {kStatusPaperOut, outOfPaper},     {kStatusPaperJam, paperJam},     {kStatusPaperProblem, paperProblem},
        {kStatusNoToner, outOfToner},      {kStatusDoorOpen, doorOpen},     {kStatusOutputBinFull, outputFull},
        {kStatusOffline, offline},         {kStatusServerOffline, offline}, {kStatusNotAvailable, notAvailable},
        {kStatusOutOfMemory, outOfMemory},
    };
    // Drivers raise these beside a precise cause; alone they are all there is to say.
    const Flag vague[] = {
        {kStatusUserIntervention, needsAttention},
        {kStatusError, printerError},
    };
    PrinterStatus result;
    result.known = true;
    // A paused queue holds every job sent to it: it does not take the shop's jobs until it is resumed.
    result.accepting = !(status & kStatusPaused);
    result.unreachable = (status & (kStatusOffline | kStatusServerOffline)) || (attributes & kAttributeWorkOffline);
    QStringList words;
    for (const Flag &cause : causes)
        if (status & cause.flag)
            addOnce(words, cause.words);
    if (attributes & kAttributeWorkOffline)
        addOnce(words, offline);
    if (words.isEmpty()) {
        for (const Flag &cause : vague)
            if (status & cause.flag)
                addOnce(words, cause.words);
    }
    if (!words.isEmpty()) {
        result.ready = false;
        result.reason = joined(words);
    }
    return result;
}

PrinterStatus spoolerJobPrinterStatus(quint32 jobStatus, const QString &statusText)
{
    namespace bits = spoolerjob;
    PrinterStatus result;
    result.known = true;
    // An error with no cause named, bit or text, is what the spooler sets on a copy when the port cannot reach the
    // device (a printer switched off, a network printer that does not answer).
    const bool bareError = (jobStatus & bits::kError) && statusText.trimmed().isEmpty() &&
                           !(jobStatus & (bits::kPaperOut | bits::kBlockedDevq | bits::kUserIntervention));
    result.unreachable = (jobStatus & bits::kOffline) || bareError;
    QStringList words;
    if (jobStatus & bits::kPaperOut)
        words << outOfPaper;
    if (jobStatus & bits::kOffline)
        words << offline;
    if (jobStatus & bits::kBlockedDevq)
        words << driverCannotPrint;
    if ((jobStatus & bits::kUserIntervention) && words.isEmpty())
        words << needsAttention;
    if ((jobStatus & bits::kError) && words.isEmpty())
        words << printerError;
    // A driver's own text names the cause better than the bits; it sets one only while something is the matter.
    const QString said = statusText.trimmed();
    if (!said.isEmpty())
        words = QStringList{said};
    if (words.isEmpty())
        return {};
    result.notice = joined(words);
    result.noticeStops = true;
    return result;
}

} // namespace zelmora
