#include "ui/printer_line.h"

#include "ui/kit/theme.h"

namespace zelmora::ui {

namespace {

QString asLineStart(QString words)
{
    if (!words.isEmpty())
        words[0] = words[0].toUpper();
    return words;
}

} // namespace

PrinterLineLook printerLineLook(const PrinterInUse &printer)
{
    const PrinterStatus &status = printer.status;
    if (!printer.listed)
        return {QStringLiteral("Not available"), theme::kRed};
    if (!status.known)
        return {QStringLiteral("State unknown"), theme::kGrey};
    // Jobs for it are not even sent: whatever else it says waits until it takes them.
    if (!status.accepting)
        return {QStringLiteral("Not accepting jobs"), theme::kRed};
    // Whatever the server's words for it, the copy waits for a printer that is not there.
    if (printer.unreachableJob > 0)
        return {QStringLiteral("Cannot be reached"), theme::kRed};
    if (!status.ready)
        return {asLineStart(status.reason), theme::kRed};
    if (!status.notice.isEmpty())
        return {asLineStart(status.notice), theme::kAmber};
    return {QStringLiteral("Ready"), theme::kGreen};
}

} // namespace zelmora::ui
