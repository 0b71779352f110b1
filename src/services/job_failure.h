#pragma once

#include <QString>

namespace zelmora {

// Why a job was not printed, in the terms the shop is told.
enum class JobFailure
{
    DownloadFailed, // the job's file did not arrive
    NotPrintable,   // neither a PDF nor a picture that can be decoded
    PrintFailed,    // the printer or print server refused the job, failed or did not answer
    NoPrinter,      // the system has no printer
    NoRealPrinter,  // the default printer saves files instead of printing
    NoPages,        // a PDF that holds no page to print
    // The printer chosen for the job's kind (or the one its first copies went to) is not on this PC now. Nothing was
    // sent: the job waits for a later poll, when the printer may be back.
    PrinterMissing,
    ChosenSavesFiles, // the printer chosen for the job's kind saves files instead of printing
    TooManyPages,     // a PDF of more pages than one job may hold
    TooManyCopies,    // more copies than one job may ask for
};

// One line a shop owner understands. `printer` names the printer where the reason is about one.
QString jobFailureReason(JobFailure failure, const QString &printer = {});
// What the shop is told, once, while a printer it chose is not there.
QString printerMissingNotice(const QString &printer);

} // namespace zelmora
