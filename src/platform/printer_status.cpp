#include "platform/printer_status.h"

namespace zelmora {

namespace {

// The shop owner's words for what keeps a printer from printing. CUPS and the Windows spooler name the same causes
// differently; the words stay the same.
const QString outOfPaper = QStringLiteral("out of paper");
const QString paperJam = QStringLiteral("paper jam");
const QString paperProblem = QStringLiteral("paper problem");
const QString outOfToner = QStringLiteral("out of toner");
const QString outOfTonerOrInk = QStringLiteral("out of toner or ink");
const QString doorOpen = QStringLiteral("a door or cover is open");
const QString trayMissing = QStringLiteral("a paper tray is missing");
const QString outputFull = QStringLiteral("the output tray is full");
const QString offline = QStringLiteral("offline");
const QString notAvailable = QStringLiteral("not available");
const QString outOfMemory = QStringLiteral("out of memory");
const QString paused = QStringLiteral("paused");
const QString needsAttention = QStringLiteral("it needs attention");
const QString printerError = QStringLiteral("it reports an error");

struct CupsReason
{
    const char *keyword;
    const QString &words;
};

// Reasons that stop printing. Others ("none", "connecting-to-device", "cups-waiting-for-job-completed",
// "media-low", "toner-low", ...) say nothing about whether a job can print now.
const CupsReason cupsReasons[] = {
    {"media-empty", outOfPaper},
    {"media-needed", outOfPaper},
    {"media-jam", paperJam},
    {"toner-empty", outOfToner},
    {"marker-supply-empty", outOfTonerOrInk},
    {"door-open", doorOpen},
    {"cover-open", doorOpen},
    {"interlock-open", doorOpen},
    {"input-tray-missing", trayMissing},
    {"output-area-full", outputFull},
    {"offline", offline},
    {"shutdown", offline},
};

// "media-empty-error" is "media-empty" at the severity "error"; a bare keyword has no severity.
QString withoutSeverity(const QString &reason, bool &isWarning)
{
    isWarning = reason.endsWith(QLatin1String("-warning"));
    for (const char *suffix : {"-error", "-warning", "-report"}) {
        if (reason.endsWith(QLatin1String(suffix)))
            return reason.chopped(qsizetype(qstrlen(suffix)));
    }
    return reason;
}

void addOnce(QStringList &words, const QString &word)
{
    if (!words.contains(word))
        words << word;
}

PrinterStatus notReady(const QStringList &words)
{
    return PrinterStatus{true, false, words.join(QStringLiteral(", "))};
}

} // namespace

PrinterStatus cupsPrinterStatus(int printerState, const QStringList &reasons, const QString &message)
{
    constexpr int stopped = 5;
    QStringList words;
    for (const CupsReason &known : cupsReasons) {
        for (const QString &reason : reasons) {
            bool isWarning = false;
            if (withoutSeverity(reason.trimmed(), isWarning) == QLatin1String(known.keyword) && !isWarning)
                addOnce(words, known.words);
        }
    }
    if (!words.isEmpty())
        return notReady(words);
    if (printerState != stopped)
        return PrinterStatus{true, true, {}};
    // Stopped with no cause the printer reported: the operator's text says why, if they gave one.
    QString said = message.trimmed();
    while (said.endsWith(QLatin1Char('.')))
        said.chop(1);
    return notReady({said.isEmpty() ? paused : said});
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
        {kStatusOutOfMemory, outOfMemory}, {kStatusPaused, paused},
    };
    // Drivers raise these beside a precise cause; alone they are all there is to say.
    const Flag vague[] = {
        {kStatusUserIntervention, needsAttention},
        {kStatusError, printerError},
    };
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
    if (words.isEmpty())
        return PrinterStatus{true, true, {}};
    return notReady(words);
}

} // namespace zelmora
