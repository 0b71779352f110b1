#include "platform/print_plan.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstring>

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

namespace {

// A field of `size` bytes at `offset` lies within the public part of the device mode, as dmSize gives it.
bool within(size_t publicSize, size_t offset, size_t size)
{
    return offset + size <= publicSize;
}

size_t publicSizeOf(const char *bytes, size_t size)
{
    if (!bytes || size < devmode::kFieldsOffset + 4)
        return 0;
    quint16 dmSize = 0;
    std::memcpy(&dmSize, bytes + devmode::kSizeOffset, sizeof dmSize);
    return std::min(size_t(dmSize), size);
}

template <typename T> void readField(const char *bytes, size_t publicSize, size_t offset, T &value)
{
    if (within(publicSize, offset, sizeof(T)))
        std::memcpy(&value, bytes + offset, sizeof(T));
}

template <typename T> bool writeField(char *bytes, size_t publicSize, size_t offset, const T &value)
{
    if (!within(publicSize, offset, sizeof(T)))
        return false;
    std::memcpy(bytes + offset, &value, sizeof(T));
    return true;
}

struct Field
{
    quint32 bit;
    size_t offset;
    size_t size;
};

// The job's fields, by their dmFields bit.
constexpr Field kFields[] = {
    {devmode::kOrientation, devmode::kOrientationOffset, 2},
    {devmode::kPaperSize, devmode::kPaperSizeOffset, 2},
    {devmode::kPaperLength, devmode::kPaperLengthOffset, 2},
    {devmode::kPaperWidth, devmode::kPaperWidthOffset, 2},
    {devmode::kScale, devmode::kScaleOffset, 2},
    {devmode::kCopies, devmode::kCopiesOffset, 2},
    {devmode::kPrintQuality, devmode::kPrintQualityOffset, 2},
    {devmode::kColor, devmode::kColorOffset, 2},
    {devmode::kDuplex, devmode::kDuplexOffset, 2},
    {devmode::kCollate, devmode::kCollateOffset, 2},
    {devmode::kFormName, devmode::kFormNameOffset, 64},
    {devmode::kNup, devmode::kNupOffset, 4},
};

// dmFields without the bits of fields the structure has no room for.
quint32 fieldsWithin(quint32 fields, size_t publicSize)
{
    for (const Field &field : kFields)
        if (!within(publicSize, field.offset, field.size))
            fields &= ~field.bit;
    return fields;
}

} // namespace

DeviceModeSettings readDeviceMode(const char *bytes, size_t size)
{
    DeviceModeSettings settings;
    const size_t publicSize = publicSizeOf(bytes, size);
    if (publicSize < devmode::kFieldsOffset + 4)
        return settings;
    readField(bytes, publicSize, devmode::kFieldsOffset, settings.fields);
    settings.fields = fieldsWithin(settings.fields, publicSize);
    readField(bytes, publicSize, devmode::kOrientationOffset, settings.orientation);
    readField(bytes, publicSize, devmode::kPaperSizeOffset, settings.paperSize);
    readField(bytes, publicSize, devmode::kPaperLengthOffset, settings.paperLength);
    readField(bytes, publicSize, devmode::kPaperWidthOffset, settings.paperWidth);
    readField(bytes, publicSize, devmode::kScaleOffset, settings.scale);
    readField(bytes, publicSize, devmode::kCopiesOffset, settings.copies);
    readField(bytes, publicSize, devmode::kPrintQualityOffset, settings.printQuality);
    readField(bytes, publicSize, devmode::kColorOffset, settings.color);
    readField(bytes, publicSize, devmode::kDuplexOffset, settings.duplex);
    readField(bytes, publicSize, devmode::kCollateOffset, settings.collate);
    readField(bytes, publicSize, devmode::kNupOffset, settings.nup);
    return settings;
}

bool writeDeviceMode(char *bytes, size_t size, const DeviceModeSettings &settings)
{
    const size_t publicSize = publicSizeOf(bytes, size);
    if (publicSize < devmode::kFieldsOffset + 4)
        return false;
    writeField(bytes, publicSize, devmode::kFieldsOffset, fieldsWithin(settings.fields, publicSize));
    writeField(bytes, publicSize, devmode::kOrientationOffset, settings.orientation);
    writeField(bytes, publicSize, devmode::kPaperSizeOffset, settings.paperSize);
    writeField(bytes, publicSize, devmode::kPaperLengthOffset, settings.paperLength);
    writeField(bytes, publicSize, devmode::kPaperWidthOffset, settings.paperWidth);
    writeField(bytes, publicSize, devmode::kScaleOffset, settings.scale);
    writeField(bytes, publicSize, devmode::kCopiesOffset, settings.copies);
    writeField(bytes, publicSize, devmode::kPrintQualityOffset, settings.printQuality);
    writeField(bytes, publicSize, devmode::kColorOffset, settings.color);
    writeField(bytes, publicSize, devmode::kDuplexOffset, settings.duplex);
    writeField(bytes, publicSize, devmode::kCollateOffset, settings.collate);
    writeField(bytes, publicSize, devmode::kNupOffset, settings.nup);
    // A form name left from the saved defaults would name a paper the job does not ask for.
    if (!(settings.fields & devmode::kFormName))
        writeField(bytes, publicSize, devmode::kFormNameOffset, quint16(0));
    return true;
}

PageOnSheet placeOnSheet(QSizeF pagePoints, const DeviceGeometry &device)
{
    PageOnSheet placement;
    if (pagePoints.width() <= 0 || pagePoints.height() <= 0 || device.dpiX <= 0 || device.dpiY <= 0 ||
        device.sheetWidth <= 0 || device.sheetHeight <= 0 || device.printableWidth <= 0 || device.printableHeight <= 0)
        return placement;
    const double pageWidthInches = pagePoints.width() / 72.0;
    const double pageHeightInches = pagePoints.height() / 72.0;
    // A driver rounds its sheet to whole pixels: a page a pixel or two larger is the same size, not one to shrink.
    auto fit = [](double pageInches, int sheetPixels, int dpi) {
        return pageInches * dpi <= sheetPixels + 2.0 ? 1.0 : sheetPixels / double(dpi) / pageInches;
    };
    const double scale = std::min(fit(pageWidthInches, device.sheetWidth, device.dpiX),
                                  fit(pageHeightInches, device.sheetHeight, device.dpiY));
    const int width = int(std::lround(pageWidthInches * scale * device.dpiX));
    const int height = int(std::lround(pageHeightInches * scale * device.dpiY));
    const int pageX = int(std::lround((device.sheetWidth - width) / 2.0)) - device.offsetX;
    const int pageY = int(std::lround((device.sheetHeight - height) / 2.0)) - device.offsetY;
    const QRect page(pageX, pageY, width, height);
    if ((page & QRect(0, 0, device.printableWidth, device.printableHeight)).isEmpty())
        return placement;
    placement.valid = true;
    placement.scale = scale;
    placement.page = page;
    return placement;
}

namespace {

// -1, 0 or 1: which way a vector that should run along one axis points on it; 0 when it runs along neither.
int axisSign(double along, double across, double length)
{
    if (std::abs(across) > 1e-6 * length || std::abs(along) < 1e-6 * length)
        return 0;
    return along > 0 ? 1 : -1;
}

qint64 rowBytes(int width, int bitsPerPixel)
{
    return (qint64(width) * bitsPerPixel + 31) / 32 * 4;
}

} // namespace

PictureDraw planPicture(const PlacedPicture &picture, QSizeF pagePoints, const PageOnSheet &sheet,
                        const DeviceGeometry &device, bool jpegAllowed)
{
    PictureDraw draw;
    if (!sheet.valid || picture.pixels.isEmpty() || pagePoints.isEmpty() || device.dpiX <= 0 || device.dpiY <= 0)
        return draw;
    const double kx = sheet.page.width() / pagePoints.width();
    const double ky = sheet.page.height() / pagePoints.height();
    // A point of the picture's unit square (v upwards, as the PDF has it) on the device (y downwards).
    auto onDevice = [&](double u, double v) {
        const QPointF point = picture.toPage.map(QPointF(u, v));
        return QPointF(sheet.page.x() + point.x() * kx, sheet.page.y() + (pagePoints.height() - point.y()) * ky);
    };
    // The stored picture's first row is at the top of its unit square (v = 1), its first column at u = 0.
    const QPointF origin = onDevice(0, 1);
    const QPointF alongRow = onDevice(1, 1) - origin;   // where the columns run
    const QPointF downColumn = onDevice(0, 0) - origin; // where the rows run
    const double rowLength = std::hypot(alongRow.x(), alongRow.y());
    const double columnLength = std::hypot(downColumn.x(), downColumn.y());
    if (rowLength <= 0 || columnLength <= 0)
        return draw;
    // A quarter turn or a mirror is a reordering of pixels; anything askew would need resampling, which nothing here
    // makes.
    const int rowX = axisSign(alongRow.x(), alongRow.y(), rowLength);
    const int rowY = axisSign(alongRow.y(), alongRow.x(), rowLength);
    const int columnX = axisSign(downColumn.x(), downColumn.y(), columnLength);
    const int columnY = axisSign(downColumn.y(), downColumn.x(), columnLength);
    if ((rowX == 0) == (rowY == 0) || (columnX == 0) == (columnY == 0) || (rowX != 0) == (columnX != 0))
        return draw;

    const QPointF corners[] = {origin, origin + alongRow, origin + downColumn, origin + alongRow + downColumn};
    double left = corners[0].x(), right = left, top = corners[0].y(), bottom = top;
    for (const QPointF &corner : corners) {
        left = std::min(left, corner.x());
        right = std::max(right, corner.x());
        top = std::min(top, corner.y());
        bottom = std::max(bottom, corner.y());
    }
    const QRect destination(int(std::lround(left)), int(std::lround(top)), int(std::lround(right) - std::lround(left)),
                            int(std::lround(bottom) - std::lround(top)));
    if (destination.isEmpty() || (destination & QRect(sheet.page)).isEmpty())
        return draw;

    draw.valid = true;
    draw.destination = destination;
    draw.orientation = QTransform(rowX, rowY, columnX, columnY, 0, 0);
    const QSize turned = rowX != 0 ? picture.pixels : picture.pixels.transposed();
    // At most the pipeline's resolution over the destination; a driver rounding the page to its pixels may make that
    // a pixel or two fewer than the picture has, which is no reason to resample it.
    const QSize most(int(std::ceil(destination.width() * kSourceDpi / device.dpiX)),
                     int(std::ceil(destination.height() * kSourceDpi / device.dpiY)));
    draw.bitmap = turned.width() > most.width() + 2 || turned.height() > most.height() + 2
                      ? turned.scaled(most, Qt::KeepAspectRatio).expandedTo(QSize(1, 1))
                      : turned;
    if (picture.jpeg && jpegAllowed && picture.components == 3 && !picture.masked && !draw.turned())
        draw.format = PictureFormat::Jpeg;
    else
        draw.format = picture.components == 1 ? PictureFormat::Gray8 : PictureFormat::Rgb24;
    if (draw.format == PictureFormat::Jpeg)
        draw.bitmap = picture.pixels;
    return draw;
}

qint64 spooledBytes(const PictureDraw &draw, qint64 jpegBytes)
{
    // EMR_STRETCHDIBITS: record type and size, bounds, destination and source rectangles, offsets and sizes of the
    // header and bits, usage, raster operation and destination size: 80 bytes before the bitmap header.
    constexpr qint64 kRecord = 80;
    constexpr qint64 kHeader = 40; // BITMAPINFOHEADER
    if (!draw.valid)
        return 0;
    switch (draw.format) {
    case PictureFormat::Jpeg:
        return kRecord + kHeader + (jpegBytes + 3) / 4 * 4;
    case PictureFormat::Gray8:
        return kRecord + kHeader + 256 * 4 + rowBytes(draw.bitmap.width(), 8) * draw.bitmap.height();
    case PictureFormat::Rgb24:
        break;
    }
    return kRecord + kHeader + rowBytes(draw.bitmap.width(), 24) * draw.bitmap.height();
}

qint64 copySpoolBytes(qint64 pages, QSizeF pagePoints, bool colour)
{
    if (pages <= 0 || pagePoints.isEmpty())
        return 0;
    PictureDraw page;
    page.valid = true;
    page.format = colour ? PictureFormat::Rgb24 : PictureFormat::Gray8;
    page.bitmap = QSize(int(std::ceil(pagePoints.width() / 72.0 * kSourceDpi)),
                        int(std::ceil(pagePoints.height() / 72.0 * kSourceDpi)));
    return pages * spooledBytes(page, 0);
}

qint64 spoolMargin(qint64 copyBytes)
{
    // A quarter of a large copy on top: the spool file's own records, and what the driver makes of it.
    return std::max(kSpoolMarginBytes, copyBytes / 4);
}

SpoolRoomStep spoolRoomStep(qint64 freeBytes, qint64 copyBytes, std::chrono::milliseconds waited, bool told,
                            std::chrono::milliseconds noticeAfter)
{
    // Unknown free space is no reason to hold a job back: the spooler still says whether it took the copy.
    if (freeBytes < 0 || copyBytes <= 0 || freeBytes - copyBytes >= spoolMargin(copyBytes))
        return SpoolRoomStep::Send;
    return !told && waited >= noticeAfter ? SpoolRoomStep::WaitAndTell : SpoolRoomStep::Wait;
}

PagePlacement placePage(QSizeF pagePoints, const DeviceGeometry &device, double maximumPixels)
{
    PagePlacement placement;
    const PageOnSheet sheet = placeOnSheet(pagePoints, device);
    if (!sheet.valid || maximumPixels < 1)
        return placement;
    const QRect visible = sheet.page & QRect(0, 0, device.printableWidth, device.printableHeight);
    int factor = 1;
    auto pixels = [&visible](int k) {
        return std::ceil(visible.width() / double(k)) * std::ceil(visible.height() / double(k));
    };
    while (pixels(factor) > maximumPixels)
        ++factor;
    placement.valid = true;
    placement.renderDpiX = device.dpiX * sheet.scale / factor;
    placement.renderDpiY = device.dpiY * sheet.scale / factor;
    const int sourceWidth = (visible.width() + factor - 1) / factor;
    const int sourceHeight = (visible.height() + factor - 1) / factor;
    placement.source = QRect((visible.x() - sheet.page.x()) / factor, (visible.y() - sheet.page.y()) / factor,
                             sourceWidth, sourceHeight);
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

QString colorModelChoice(const QStringList &choices, bool color)
{
    // In the order of preference: a driver that offers two gray modes offers the black-only one under its own name.
    static const char *const grays[] = {"Gray",       "Grayscale", "KGray",      "Grey", "Greyscale", "Mono",
                                        "Monochrome", "Black",     "BlackWhite", "BW",   "FastGray"};
    static const char *const colours[] = {"RGB", "CMYK", "Color", "Colour", "KCMY", "CMY", "RGBA", "FullColor"};
    const auto pick = [&choices](const auto &names) -> QString {
        for (const char *name : names)
            for (const QString &choice : choices)
                if (choice.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                    return choice;
        return {};
    };
    return color ? pick(colours) : pick(grays);
}

} // namespace zelmora
