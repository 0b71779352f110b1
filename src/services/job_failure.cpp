#include "services/job_failure.h"

#include "platform/print_plan.h"
#include "services/print/pdf_rasterizer.h"
#include "services/print_service.h"

namespace zelmora {

QString jobFailureReason(JobFailure failure, const QString &printer)
{
    switch (failure) {
    case JobFailure::DownloadFailed:
        return QStringLiteral("The file could not be downloaded");
    case JobFailure::NotPrintable:
        return QStringLiteral("The file is not a PDF or a supported picture");
    case JobFailure::PrintFailed:
        break;
    case JobFailure::NoPrinter:
        return QStringLiteral("No printer is set up");
    case JobFailure::NoRealPrinter:
        return noRealPrinterError(printer.isEmpty() ? QStringLiteral("the default printer") : printer);
    case JobFailure::NoPages:
        return QStringLiteral("The file has no pages to print");
    case JobFailure::PrinterMissing:
        return printerMissingNotice(printer);
    case JobFailure::ChosenSavesFiles:
        return QStringLiteral("The printer chosen for these jobs, %1, saves files instead of printing").arg(printer);
    case JobFailure::TooManyPages:
        return QStringLiteral("The file has more than %1 pages").arg(print::kMaxPdfPages);
    case JobFailure::NotAccepting:
        return QStringLiteral("Printer %1 is not accepting jobs").arg(printer);
    case JobFailure::TooManyCopies:
        return QStringLiteral("The job asks for more than %1 copies").arg(kMaxCopies);
    }
    return QStringLiteral("The printer did not accept the job");
}

QString printerMissingNotice(const QString &printer)
{
    return QStringLiteral("Printer %1 is not available").arg(printer);
}

QString printerNotAcceptingNotice(const QString &printer)
{
    return QStringLiteral("Printer %1 is not accepting jobs. Jobs for it wait until it accepts them again.")
        .arg(printer);
}

} // namespace zelmora
