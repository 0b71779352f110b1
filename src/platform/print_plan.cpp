#include "platform/print_plan.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace zelmora {

namespace {

bool isFilePort(const QString &port)
{
    static const QStringList filePorts{QStringLiteral("FILE:"),   QStringLiteral("PORTPROMPT:"),
                                       QStringLiteral("nul:"),    QStringLiteral("NUL"),
                                       QStringLiteral("SHRFAX:"), QStringLiteral("XPSPort:")};
    return filePorts.contains(port.trimmed(), Qt::CaseInsensitive);
}

} // namespace

bool savesToFile(const QString &printerName, const QString &driverName, const QString &portName)
{
    static const QStringList fileQueues{QStringLiteral("Microsoft Print to PDF"),
                                        QStringLiteral("Microsoft XPS Document Writer"), QStringLiteral("Fax")};
    static const QStringList fileDrivers{
        QStringLiteral("Microsoft Print To PDF"), QStringLiteral("Microsoft XPS Document Writer"),
        QStringLiteral("Microsoft XPS Document Writer v4"), QStringLiteral("Microsoft Shared Fax Driver")};
    // Print servers that allow no spaces in a queue's name (CUPS) show "Microsoft_Print_to_PDF".
    const QString name = QString(printerName).replace(QLatin1Char('_'), QLatin1Char(' ')).trimmed();
    if (fileQueues.contains(name, Qt::CaseInsensitive) ||
        fileDrivers.contains(driverName.trimmed(), Qt::CaseInsensitive))
        return true;
    // OneNote's queues come under several names ("OneNote (Desktop)", "Send To OneNote 2016", ...).
    if (name.contains(QStringLiteral("OneNote"), Qt::CaseInsensitive) ||
        driverName.contains(QStringLiteral("OneNote"), Qt::CaseInsensitive))
        return true;
    // A pooled queue lists its ports separated by commas; one real port among them still prints.
    const QStringList ports = portName.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return !ports.isEmpty() && std::all_of(ports.begin(), ports.end(), isFilePort);
}

QString noRealPrinterError(const QString &printerName)
{
    return QStringLiteral("No real printer is the default: %1 saves files instead of printing").arg(printerName);
}

DeviceModeSettings jobDeviceMode(DeviceModeSettings saved, bool colourJob, bool driverHasColour)
{
    DeviceModeSettings job = saved;
    job.fields &= ~(devmode::kPaperLength | devmode::kPaperWidth | devmode::kFormName);
    job.fields |= devmode::kOrientation | devmode::kPaperSize | devmode::kScale | devmode::kNup | devmode::kCopies |
                  devmode::kColor | devmode::kDuplex | devmode::kCollate;
    job.orientation = devmode::kPortrait;
    job.paperSize = devmode::kPaperA4;
    job.paperLength = 0;
    job.paperWidth = 0;
    job.scale = 100;
    job.copies = 1;
    job.color = colourJob && driverHasColour ? devmode::kColour : devmode::kMonochrome;
    job.duplex = devmode::kSimplex;
    job.collate = devmode::kCollateFalse;
    job.nup = devmode::kOneUp;
    if ((saved.fields & devmode::kPrintQuality) &&
        (saved.printQuality == devmode::kDraft || saved.printQuality == devmode::kLow))
        job.printQuality = devmode::kMedium;
    return job;
}

PagePlacement placePage(QSizeF pagePoints, const DeviceGeometry &device, double maximumPixels)
{
    PagePlacement placement;
    if (pagePoints.width() <= 0 || pagePoints.height() <= 0 || device.dpiX <= 0 || device.dpiY <= 0 ||
        device.sheetWidth <= 0 || device.sheetHeight <= 0 || device.printableWidth <= 0 ||
        device.printableHeight <= 0 || maximumPixels < 1)
        return placement;
    const double pageWidthInches = pagePoints.width() / 72.0;
    const double pageHeightInches = pagePoints.height() / 72.0;
    // A driver rounds its sheet to whole pixels: a page a pixel or two larger is the same size, not one to shrink.
    auto fit = [](double pageInches, int sheetPixels, int dpi) {
        return pageInches * dpi <= sheetPixels + 2.0 ? 1.0 : sheetPixels / double(dpi) / pageInches;
    };
    const double scale = std::min(fit(pageWidthInches, device.sheetWidth, device.dpiX),
                                  fit(pageHeightInches, device.sheetHeight, device.dpiY));
    // The page on the sheet, snapped to whole device pixels, in device coordinates.
    const int width = int(std::lround(pageWidthInches * scale * device.dpiX));
    const int height = int(std::lround(pageHeightInches * scale * device.dpiY));
    const int pageX = int(std::lround((device.sheetWidth - width) / 2.0)) - device.offsetX;
    const int pageY = int(std::lround((device.sheetHeight - height) / 2.0)) - device.offsetY;
    const QRect visible =
        QRect(pageX, pageY, width, height) & QRect(0, 0, device.printableWidth, device.printableHeight);
    if (visible.isEmpty())
        return placement;

    int factor = 1;
    auto pixels = [&visible](int k) {
        return std::ceil(visible.width() / double(k)) * std::ceil(visible.height() / double(k));
    };
    while (pixels(factor) > maximumPixels)
        ++factor;
    placement.valid = true;
    placement.renderDpiX = device.dpiX * scale / factor;
    placement.renderDpiY = device.dpiY * scale / factor;
    const int sourceWidth = (visible.width() + factor - 1) / factor;
    const int sourceHeight = (visible.height() + factor - 1) / factor;
    placement.source = QRect((visible.x() - pageX) / factor, (visible.y() - pageY) / factor, sourceWidth, sourceHeight);
    placement.destination = QRect(visible.x(), visible.y(), sourceWidth * factor, sourceHeight * factor);
    return placement;
}

SpoolerJobState spoolerJobState(quint32 status, const QString &statusText)
{
    using State = SpoolerJob::State;
    namespace bits = spoolerjob;
    SpoolerJobState job;
    job.whole = !(status & bits::kSpooling);
    if (status & bits::kPrinted) {
        job.state = State::Printed;
        return job;
    }
    const bool deleted = status & (bits::kDeleting | bits::kDeleted);
    if (deleted && !(status & bits::kComplete))
        job.state = State::Cancelled;
    else if (status & bits::kBlockedDevq)
        job.state = State::Aborted;
    else if (status & (bits::kPrinting | bits::kComplete))
        job.state = State::Printing;
    else
        job.state = State::Waiting;

    if (!statusText.trimmed().isEmpty()) {
        job.reason = statusText.trimmed();
        return job;
    }
    if (job.state == State::Cancelled) {
        job.reason = QStringLiteral("deleted from the print queue");
        return job;
    }
    QStringList words;
    if (status & bits::kBlockedDevq)
        words << QStringLiteral("the printer driver cannot print it");
    if (status & bits::kPaperOut)
        words << QStringLiteral("out of paper");
    if (status & bits::kOffline)
        words << QStringLiteral("the printer is offline");
    if (status & bits::kUserIntervention)
        words << QStringLiteral("the printer needs attention");
    if ((status & bits::kError) && words.isEmpty())
        words << QStringLiteral("the printer reports an error");
    if (status & bits::kPaused)
        words << QStringLiteral("paused");
    job.reason = words.join(QStringLiteral(", "));
    return job;
}

} // namespace zelmora
