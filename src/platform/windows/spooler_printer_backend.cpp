#include "platform/windows/spooler_printer_backend.h"

#include "platform/output_pages.h"
#include "platform/printer_status.h"
#include "platform/windows/spooler_printer_status.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QImage>
#include <QSet>
#include <QTimeZone>
#include <QtConcurrent/QtConcurrentRun>

#include <poppler-qt6.h>

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelmora {

// The plan's copies of winspool's values must be the spooler's.
static_assert(devmode::kOrientation == DM_ORIENTATION && devmode::kPaperSize == DM_PAPERSIZE);
static_assert(devmode::kPaperLength == DM_PAPERLENGTH && devmode::kPaperWidth == DM_PAPERWIDTH);
static_assert(devmode::kScale == DM_SCALE && devmode::kNup == DM_NUP && devmode::kCopies == DM_COPIES);
static_assert(devmode::kPrintQuality == DM_PRINTQUALITY && devmode::kColor == DM_COLOR);
static_assert(devmode::kDuplex == DM_DUPLEX && devmode::kCollate == DM_COLLATE && devmode::kFormName == DM_FORMNAME);
static_assert(devmode::kPortrait == DMORIENT_PORTRAIT && devmode::kPaperA4 == DMPAPER_A4);
static_assert(devmode::kMonochrome == DMCOLOR_MONOCHROME && devmode::kColour == DMCOLOR_COLOR);
static_assert(devmode::kSimplex == DMDUP_SIMPLEX && devmode::kOneUp == DMNUP_ONEUP);
static_assert(devmode::kCollateFalse == DMCOLLATE_FALSE);
static_assert(devmode::kDraft == DMRES_DRAFT && devmode::kLow == DMRES_LOW && devmode::kMedium == DMRES_MEDIUM);
static_assert(devmode::kSizeOffset == offsetof(DEVMODEW, dmSize));
static_assert(devmode::kDriverExtraOffset == offsetof(DEVMODEW, dmDriverExtra));
static_assert(devmode::kFieldsOffset == offsetof(DEVMODEW, dmFields));
static_assert(devmode::kOrientationOffset == offsetof(DEVMODEW, dmOrientation));
static_assert(devmode::kPaperSizeOffset == offsetof(DEVMODEW, dmPaperSize));
static_assert(devmode::kPaperLengthOffset == offsetof(DEVMODEW, dmPaperLength));
static_assert(devmode::kPaperWidthOffset == offsetof(DEVMODEW, dmPaperWidth));
static_assert(devmode::kScaleOffset == offsetof(DEVMODEW, dmScale));
static_assert(devmode::kCopiesOffset == offsetof(DEVMODEW, dmCopies));
static_assert(devmode::kPrintQualityOffset == offsetof(DEVMODEW, dmPrintQuality));
static_assert(devmode::kColorOffset == offsetof(DEVMODEW, dmColor));
static_assert(devmode::kDuplexOffset == offsetof(DEVMODEW, dmDuplex));
static_assert(devmode::kCollateOffset == offsetof(DEVMODEW, dmCollate));
static_assert(devmode::kFormNameOffset == offsetof(DEVMODEW, dmFormName));
static_assert(devmode::kNupOffset == offsetof(DEVMODEW, dmNup));
static_assert(devmode::kFullSize == sizeof(DEVMODEW));
static_assert(spoolerjob::kPaused == JOB_STATUS_PAUSED && spoolerjob::kError == JOB_STATUS_ERROR);
static_assert(spoolerjob::kDeleting == JOB_STATUS_DELETING && spoolerjob::kSpooling == JOB_STATUS_SPOOLING);
static_assert(spoolerjob::kPrinting == JOB_STATUS_PRINTING && spoolerjob::kOffline == JOB_STATUS_OFFLINE);
static_assert(spoolerjob::kPaperOut == JOB_STATUS_PAPEROUT && spoolerjob::kPrinted == JOB_STATUS_PRINTED);
static_assert(spoolerjob::kDeleted == JOB_STATUS_DELETED && spoolerjob::kBlockedDevq == JOB_STATUS_BLOCKED_DEVQ);
static_assert(spoolerjob::kUserIntervention == JOB_STATUS_USER_INTERVENTION);
static_assert(spoolerjob::kRestart == JOB_STATUS_RESTART && spoolerjob::kComplete == JOB_STATUS_COMPLETE);

namespace {

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

QString fromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

QString lastError()
{
    return QStringLiteral("error %1").arg(::GetLastError());
}

class OpenedPrinter
{
public:
    explicit OpenedPrinter(const QString &name) : _name(wide(name))
    {
        PRINTER_DEFAULTSW access{nullptr, nullptr, PRINTER_ACCESS_USE};
        if (!::OpenPrinterW(_name.data(), &_handle, &access))
            _handle = nullptr;
    }
    ~OpenedPrinter()
    {
        if (_handle)
            ::ClosePrinter(_handle);
    }
    OpenedPrinter(const OpenedPrinter &) = delete;
    OpenedPrinter &operator=(const OpenedPrinter &) = delete;

    HANDLE handle() const { return _handle; }
    std::wstring &name() { return _name; }

private:
    std::wstring _name;
    HANDLE _handle = nullptr;
};

std::optional<QString> defaultPrinterName()
{
    DWORD size = 0;
    // Fails with the size it needs, or with ERROR_FILE_NOT_FOUND when there is no default.
    ::GetDefaultPrinterW(nullptr, &size);
    if (size == 0)
        return std::nullopt;
    std::wstring name(size, L'\0');
    if (!::GetDefaultPrinterW(name.data(), &size))
        return std::nullopt;
    return fromWide(name.c_str());
}

// Opens the queue for its driver, port, location, comment and state: what tells whether it puts paper out.
void describeQueue(PrinterRecord &record)
{
    OpenedPrinter printer(record.id);
    if (const std::optional<SpoolerQueue> info = printer.handle() ? readSpoolerQueue(printer.handle()) : std::nullopt) {
        record.model = info->driver;
        record.location = info->location;
        record.comment = info->comment;
        record.available = spoolerPrinterStatus(info->status, info->attributes).ready;
        record.savesToFile = savesToFile(record.id, info->driver, info->port);
    } else {
        record.savesToFile = savesToFile(record.id, {}, {});
    }
}

PrinterList listOnSpooler()
{
    PrinterList list;
    const std::optional<QString> defaultName = defaultPrinterName();
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    ::EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
    std::vector<PRINTER_INFO_4W> queues((needed + sizeof(PRINTER_INFO_4W) - 1) / sizeof(PRINTER_INFO_4W));
    count = 0;
    if (needed > 0 && !::EnumPrintersW(flags, nullptr, 4, reinterpret_cast<LPBYTE>(queues.data()),
                                       DWORD(queues.size() * sizeof(PRINTER_INFO_4W)), &needed, &count)) {
        count = 0;
        if (!defaultName)
            list.error = QStringLiteral("The print spooler did not list the printers (%1)").arg(lastError());
    }
    // PRINTER_INFO_4 names no server for this PC's own queues.
    QSet<QString> local;
    for (DWORD index = 0; index < count; ++index) {
        PrinterRecord record;
        record.id = fromWide(queues[index].pPrinterName);
        if (!queues[index].pServerName)
            local.insert(record.id);
        record.displayName = record.id;
        record.isDefault = defaultName && record.id.compare(*defaultName, Qt::CaseInsensitive) == 0;
        list.printers.push_back(std::move(record));
    }
    if (defaultName && std::none_of(list.printers.begin(), list.printers.end(),
                                    [](const PrinterRecord &record) { return record.isDefault; })) {
        PrinterRecord record;
        record.id = *defaultName;
        record.displayName = *defaultName;
        record.isDefault = true;
        list.printers.insert(list.printers.begin(), std::move(record));
    }
    for (PrinterRecord &record : list.printers) {
        // A queue on a print server could keep the listing waiting on that server; its name still tells a fax or
        // PDF queue. The shop's virtual printers are local ones.
        if (record.isDefault || local.contains(record.id))
            describeQueue(record);
        else
            record.savesToFile = savesToFile(record.id, {}, {});
    }
    return list;
}

// A device mode with the driver's private part after the public one: its size is the driver's to say, and so is the
// size of the public part (dmSize), which an older driver keeps smaller than today's DEVMODEW.
class DeviceMode
{
public:
    explicit DeviceMode(size_t size = 0) : _size(size), _bytes((std::max(size, sizeof(DEVMODEW)) + 7) / 8) {}
    DEVMODEW *get() { return reinterpret_cast<DEVMODEW *>(_bytes.data()); }
    char *bytes() { return reinterpret_cast<char *>(_bytes.data()); }
    size_t size() const { return _size; }

private:
    size_t _size;
    std::vector<quint64> _bytes; // 8-byte units keep the structure aligned
};

struct JobDeviceMode
{
    DeviceMode mode;
    SpoolerPrinterBackend::JobSettings settings;
};

// The printer's saved defaults with the job's settings written over them, as the driver merges them (DM_IN_BUFFER:
// the driver keeps its private settings and adjusts what it cannot do).
JobDeviceMode makeJobDeviceMode(OpenedPrinter &printer, const QString &port, bool colourJob)
{
    JobDeviceMode job;
    const LONG size = ::DocumentPropertiesW(nullptr, printer.handle(), printer.name().data(), nullptr, nullptr, 0);
    if (size <= 0) {
        job.settings.error = QStringLiteral("The printer driver gave no settings (%1)").arg(lastError());
        return job;
    }
    DeviceMode saved{size_t(size)};
    if (::DocumentPropertiesW(nullptr, printer.handle(), printer.name().data(), saved.get(), nullptr, DM_OUT_BUFFER) !=
        IDOK) {
        job.settings.error = QStringLiteral("The printer driver gave no settings (%1)").arg(lastError());
        return job;
    }
    const std::wstring portName = wide(port);
    job.settings.driverHasColour =
        ::DeviceCapabilitiesW(printer.name().c_str(), portName.empty() ? nullptr : portName.c_str(), DC_COLORDEVICE,
                              nullptr, nullptr) == 1;
    if (!writeDeviceMode(
            saved.bytes(), saved.size(),
            jobDeviceMode(readDeviceMode(saved.bytes(), saved.size()), colourJob, job.settings.driverHasColour))) {
        job.settings.error = QStringLiteral("The printer driver gave settings too short to read");
        return job;
    }
    job.mode = DeviceMode(size_t(size));
    if (::DocumentPropertiesW(nullptr, printer.handle(), printer.name().data(), job.mode.get(), saved.get(),
                              DM_IN_BUFFER | DM_OUT_BUFFER) != IDOK) {
        job.settings.error = QStringLiteral("The printer driver refused the job's settings (%1)").arg(lastError());
        return job;
    }
    job.settings.settings = readDeviceMode(job.mode.bytes(), job.mode.size());
    return job;
}

// Opened once for the whole call: opening parses the document.
std::unique_ptr<Poppler::Document> openDocument(const QByteArray &pdf)
{
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(pdf);
    if (!document || document->isLocked())
        return nullptr;
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    return document;
}

struct RenderedPage
{
    QImage image;
    QString error;
};

// Runs on a worker. The document is borrowed from the print call, which renders one page of it at a time, as one
// Poppler document allows, and waits for this before it ends.
RenderedPage renderPage(Poppler::Document *document, int index, PagePlacement placement, bool gray)
{
    const std::unique_ptr<Poppler::Page> page(document->page(index));
    if (!page)
        return {{}, QStringLiteral("Cannot open page %1 of the document").arg(index + 1)};
    QImage image = page->renderToImage(placement.renderDpiX, placement.renderDpiY, placement.source.x(),
                                       placement.source.y(), placement.source.width(), placement.source.height());
    if (image.isNull())
        return {{}, QStringLiteral("Cannot render page %1 of the document").arg(index + 1)};
    // A gray job's pages are gray already: a quarter of the bytes to the driver, and no colour for it to mix.
    image = gray ? image.convertToFormat(QImage::Format_Grayscale8) : image.convertToFormat(QImage::Format_BGR888);
    if (image.isNull())
        return {{}, QStringLiteral("Cannot render page %1 of the document").arg(index + 1)};
    return {std::move(image), {}};
}

DeviceGeometry geometryOf(HDC dc)
{
    return {::GetDeviceCaps(dc, LOGPIXELSX),      ::GetDeviceCaps(dc, LOGPIXELSY),
            ::GetDeviceCaps(dc, PHYSICALWIDTH),   ::GetDeviceCaps(dc, PHYSICALHEIGHT),
            ::GetDeviceCaps(dc, PHYSICALOFFSETX), ::GetDeviceCaps(dc, PHYSICALOFFSETY),
            ::GetDeviceCaps(dc, HORZRES),         ::GetDeviceCaps(dc, VERTRES)};
}

// Hands a bitmap to the driver for `to`, which scales it there where the sizes differ; false when GDI refuses it.
// Gray goes as 8 bits a pixel with a gray palette, colour as 24 bits (QImage's BGR888 is a 24-bit DIB's byte order).
bool drawBitmap(HDC dc, const QImage &image, const QRect &to)
{
    struct
    {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } info{};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = image.width();
    info.header.biHeight = -image.height(); // rows top to bottom, as QImage holds them
    info.header.biPlanes = 1;
    info.header.biCompression = BI_RGB;
    if (image.format() == QImage::Format_Grayscale8) {
        info.header.biBitCount = 8;
        info.header.biClrUsed = 256;
        for (int level = 0; level < 256; ++level)
            info.colours[level] = RGBQUAD{BYTE(level), BYTE(level), BYTE(level), 0};
    } else if (image.format() == QImage::Format_BGR888) {
        info.header.biBitCount = 24;
    } else {
        return false;
    }
    // QImage rows are 4-byte aligned, as a DIB's must be.
    if (image.bytesPerLine() != ((image.width() * info.header.biBitCount + 31) / 32) * 4)
        return false;
    if (image.size() != to.size()) {
        // The default mode drops whole rows and columns; halftoning averages them, so fine lines and text survive.
        ::SetStretchBltMode(dc, HALFTONE);
        ::SetBrushOrgEx(dc, 0, 0, nullptr);
    }
    const int lines =
        ::StretchDIBits(dc, to.x(), to.y(), to.width(), to.height(), 0, 0, image.width(), image.height(),
                        image.constBits(), reinterpret_cast<const BITMAPINFO *>(&info), DIB_RGB_COLORS, SRCCOPY);
    return lines != 0 && lines != int(GDI_ERROR);
}

// Whether the driver prints this JPEG file as it is: it must know the escape, and then say yes to the file.
bool driverTakesJpeg(HDC dc, const QByteArray &jpeg)
{
    DWORD escape = CHECKJPEGFORMAT;
    if (::ExtEscape(dc, QUERYESCSUPPORT, sizeof escape, reinterpret_cast<LPCSTR>(&escape), 0, nullptr) <= 0)
        return false;
    DWORD answer = 0;
    return ::ExtEscape(dc, CHECKJPEGFORMAT, int(jpeg.size()), jpeg.constData(), sizeof answer,
                       reinterpret_cast<LPSTR>(&answer)) > 0 &&
           answer == 1;
}

bool drawJpeg(HDC dc, const QByteArray &jpeg, QSize pixels, const QRect &to)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = pixels.width();
    info.bmiHeader.biHeight = -pixels.height(); // as Microsoft's own example of BI_JPEG passes it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 0;
    info.bmiHeader.biCompression = BI_JPEG;
    info.bmiHeader.biSizeImage = DWORD(jpeg.size());
    const int result = ::StretchDIBits(dc, to.x(), to.y(), to.width(), to.height(), 0, 0, pixels.width(),
                                       pixels.height(), jpeg.constData(), &info, DIB_RGB_COLORS, SRCCOPY);
    return result != 0 && result != int(GDI_ERROR);
}

// A page of pictures made ready for the driver on a worker: read from the document, planned, its bitmaps made.
struct PreparedPage
{
    DocumentPage page;
    PageOnSheet sheet;
    std::vector<PictureDraw> draws;
    std::vector<QImage> bitmaps; // null for a JPEG file, which is handed over as it is where the driver takes it
    QString error;
};

// Runs on a worker. The pages are borrowed from the print call, which prepares one page at a time (qpdf's document is
// not to be shared between threads) and waits for this before it ends.
PreparedPage preparePage(const OutputPages *pages, int index, DeviceGeometry device)
{
    PreparedPage prepared;
    prepared.page = pages->page(index);
    if (!prepared.page.error.isEmpty()) {
        prepared.error = prepared.page.error;
        return prepared;
    }
    prepared.sheet = placeOnSheet(prepared.page.size, device);
    if (!prepared.sheet.valid) {
        prepared.error = QStringLiteral("Page %1 of the document does not fit the printer's paper").arg(index + 1);
        return prepared;
    }
    for (const PagePicture &picture : prepared.page.pictures) {
        const PictureDraw draw = planPicture(picture.placed, prepared.page.size, prepared.sheet, device, true);
        QImage bitmap = draw.valid && draw.format != PictureFormat::Jpeg ? driverBitmap(picture, draw) : QImage();
        if (!draw.valid || (draw.format != PictureFormat::Jpeg && bitmap.isNull())) {
            prepared.error = QStringLiteral("Cannot prepare page %1 of the document").arg(index + 1);
            return prepared;
        }
        prepared.draws.push_back(draw);
        prepared.bitmaps.push_back(std::move(bitmap));
    }
    return prepared;
}

// Draws a prepared page between StartPage and EndPage. `takesJpeg`: whether the driver takes the JPEG files; unset,
// the driver is asked about each. An error text; empty when the driver took every picture.
QString drawPrepared(HDC dc, const DeviceGeometry &device, PreparedPage &prepared, int index,
                     std::optional<bool> takesJpeg)
{
    for (size_t i = 0; i < prepared.draws.size(); ++i) {
        const PagePicture &picture = prepared.page.pictures[i];
        const PictureDraw &draw = prepared.draws[i];
        if (draw.format == PictureFormat::Jpeg) {
            if (takesJpeg.value_or(driverTakesJpeg(dc, picture.jpeg)) &&
                drawJpeg(dc, picture.jpeg, draw.bitmap, draw.destination))
                continue;
            // Documented as the way back when the driver does not take the file: decode it here.
            const PictureDraw raster = planPicture(picture.placed, prepared.page.size, prepared.sheet, device, false);
            const QImage bitmap = driverBitmap(picture, raster);
            if (bitmap.isNull() || !drawBitmap(dc, bitmap, raster.destination))
                return QStringLiteral("The printer driver did not take page %1 (%2)").arg(index + 1).arg(lastError());
            continue;
        }
        if (!drawBitmap(dc, prepared.bitmaps[i], draw.destination))
            return QStringLiteral("The printer driver did not take page %1 (%2)").arg(index + 1).arg(lastError());
        // Its bytes are the driver's now; a long job need not hold every page's.
        prepared.bitmaps[i] = QImage();
    }
    return {};
}

class PrinterDC
{
public:
    PrinterDC(const std::wstring &name, const DEVMODEW *mode)
        : _dc(::CreateDCW(L"WINSPOOL", name.c_str(), nullptr, mode))
    {}
    ~PrinterDC()
    {
        if (_dc)
            ::DeleteDC(_dc);
    }
    PrinterDC(const PrinterDC &) = delete;
    PrinterDC &operator=(const PrinterDC &) = delete;
    HDC get() const { return _dc; }

private:
    HDC _dc;
};

QString givenUp()
{
    return QStringLiteral("Printing was given up on; nothing more was sent to the print spooler");
}

// One page made ready on a worker: from the document's own pictures, or (a document that is not only pictures, such as
// the poster) rendered.
struct ReadyPage
{
    PreparedPage pictures;
    RenderedPage rendered;
    QString error;
};

ReadyPage readyPage(const OutputPages *pictures, Poppler::Document *document, int index, DeviceGeometry device,
                    PagePlacement placement, bool gray)
{
    ReadyPage ready;
    if (document) {
        ready.rendered = renderPage(document, index, placement, gray);
        ready.error = ready.rendered.error;
    } else {
        ready.pictures = preparePage(pictures, index, device);
        ready.error = ready.pictures.error;
    }
    return ready;
}

PrintOutcome printOnSpooler(QString printerId, QString documentName, QByteArray pdf, PrintSettings settings,
                            std::shared_ptr<PrinterCall> call)
{
    // Given up on while it waited behind another call: nobody takes the result, and the job fails.
    if (call->isAbandoned())
        return {false, givenUp()};
    OpenedPrinter printer(printerId);
    if (!printer.handle())
        return {false, QStringLiteral("Printer not found: %1").arg(printerId)};
    const SpoolerQueue queue = readSpoolerQueue(printer.handle()).value_or(SpoolerQueue{});
    // The pipeline refuses such a default before it builds anything; this keeps any other caller (the poster, whose
    // file the preview saves itself) from a Save-As dialog on a thread that nobody looks at.
    if (savesToFile(printerId, queue.driver, queue.port))
        return {false, QStringLiteral("%1 saves files instead of printing").arg(printerId)};
    // The pipeline's documents hold each page's 300-dpi pixels: those go to the driver as they are. Anything else is
    // rendered at the device's resolution.
    const OutputPages pictures(pdf);
    std::unique_ptr<Poppler::Document> document;
    if (!pictures.error().isEmpty()) {
        document = openDocument(pdf);
        if (!document)
            return {false, QStringLiteral("The document to print is not a readable PDF")};
    }
    const int pages = document ? document->numPages() : pictures.count();
    if (pages <= 0)
        return {false, QStringLiteral("The document to print has no pages")};

    JobDeviceMode mode = makeJobDeviceMode(printer, queue.port, settings.color);
    if (!mode.settings.error.isEmpty())
        return {false, mode.settings.error};
    PrinterDC dc(printer.name(), mode.mode.get());
    if (!dc.get())
        return {false, QStringLiteral("The printer driver could not be started (%1)").arg(lastError())};
    const DeviceGeometry device = geometryOf(dc.get());

    // Every page is placed before the job starts: a job once started is better finished than abandoned.
    std::vector<PagePlacement> placements(static_cast<size_t>(pages));
    for (int index = 0; index < pages; ++index) {
        bool fits = false;
        if (document) {
            const std::unique_ptr<Poppler::Page> page(document->page(index));
            if (!page)
                return {false, QStringLiteral("Cannot open page %1 of the document").arg(index + 1)};
            placements[size_t(index)] = placePage(page->pageSizeF(), device);
            fits = placements[size_t(index)].valid;
        } else {
            fits = placeOnSheet(pictures.size(index), device).valid;
        }
        if (!fits)
            return {false, QStringLiteral("Page %1 of the document does not fit the printer's paper").arg(index + 1)};
    }

    const std::wstring name = wide(documentName);
    DOCINFOW job{};
    job.cbSize = sizeof(job);
    job.lpszDocName = name.c_str();
    if (call->isAbandoned())
        return {false, givenUp()};
    // StartDoc's answer is the spooler's id of the job: known to whoever waits at once, so that a job given up on
    // from here on can be cancelled by it.
    const int jobId = ::StartDocW(dc.get(), &job);
    if (jobId <= 0)
        return {false, QStringLiteral("The print spooler did not start the job (%1)").arg(lastError())};
    // Kept in the queue after it prints (by default a printed job leaves it at once, as a deleted one does), so that
    // the spooler can always say whether it printed; released once the agent has recorded its end. A spooler that
    // refuses leaves the job as before.
    const bool retained = ::SetJobW(printer.handle(), DWORD(jobId), 0, nullptr, spoolerjob::kControlRetain) != 0;
    call->setSpoolerJobId(jobId, retained);
    call->mark();

    const bool gray = !settings.color;
    PrintOutcome outcome;
    outcome.spoolerJobId = jobId;
    outcome.retained = retained;
    QFuture<ReadyPage> next = QtConcurrent::run(&readyPage, &pictures, document.get(), 0, device, placements[0], gray);
    for (int index = 0; index < pages && outcome.error.isEmpty(); ++index) {
        ReadyPage page = next.result();
        // Whoever waited gave up (a page took too long): the job fails, so not one more page may reach the spooler.
        if (call->isAbandoned()) {
            outcome.error = givenUp();
            break;
        }
        if (!page.error.isEmpty()) {
            outcome.error = page.error;
            break;
        }
        if (index + 1 < pages)
            next = QtConcurrent::run(&readyPage, &pictures, document.get(), index + 1, device,
                                     placements[size_t(index) + 1], gray);
        if (::StartPage(dc.get()) <= 0) {
            outcome.error = QStringLiteral("The print spooler refused page %1 (%2)").arg(index + 1).arg(lastError());
        } else if (document) {
            if (!drawBitmap(dc.get(), page.rendered.image, placements[size_t(index)].destination))
                outcome.error =
                    QStringLiteral("The printer driver did not take page %1 (%2)").arg(index + 1).arg(lastError());
        } else {
            outcome.error = drawPrepared(dc.get(), device, page.pictures, index, std::nullopt);
        }
        if (!outcome.error.isEmpty())
            break;
        if (::EndPage(dc.get()) <= 0)
            outcome.error = QStringLiteral("The print spooler refused page %1 (%2)").arg(index + 1).arg(lastError());
        else
            call->mark();
    }
    // A page still being made uses the document, which goes when the call returns.
    next.waitForFinished();
    if (!outcome.error.isEmpty()) {
        ::AbortDoc(dc.get());
        return outcome;
    }
    if (call->isAbandoned()) {
        ::AbortDoc(dc.get());
        return {false, givenUp(), jobId, retained};
    }
    if (::EndDoc(dc.get()) <= 0)
        return {false, QStringLiteral("The print spooler did not take the whole job (%1)").arg(lastError()), jobId,
                retained};
    outcome.accepted = true;
    return outcome;
}

// Job ids are DWORDs; 0 names no job.
bool isJobId(qint64 id)
{
    return id > 0 && id <= qint64(std::numeric_limits<DWORD>::max());
}

// What a failed call that set no error code is reported as.
constexpr DWORD kNoErrorCode = ERROR_GEN_FAILURE;

// Calls `read` (a GetJob or EnumJobs) with a buffer it grows to the size the spooler asks for, again while the
// answer outgrows it (the queue may grow between two calls). ERROR_SUCCESS, or the spooler's error.
template <typename Read> DWORD readInto(std::vector<quint64> &buffer, Read read)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD needed = 0;
        if (read(buffer.empty() ? nullptr : reinterpret_cast<LPBYTE>(buffer.data()),
                 DWORD(buffer.size() * sizeof(quint64)), &needed))
            return ERROR_SUCCESS;
        const DWORD error = ::GetLastError();
        // A call that fails without saying why has still failed: read as success, its empty answer would be a queue
        // without the job, and the copy would be sent a second time.
        if (error == ERROR_SUCCESS)
            return kNoErrorCode;
        if (error != ERROR_INSUFFICIENT_BUFFER || needed == 0)
            return error;
        // Whole 8-byte units keep the structures at the buffer's start aligned; their strings follow them.
        buffer.assign((needed + sizeof(quint64) - 1) / sizeof(quint64), 0);
    }
    return ERROR_INSUFFICIENT_BUFFER;
}

QDateTime submittedAt(const SYSTEMTIME &time)
{
    const QDate date(time.wYear, time.wMonth, time.wDay);
    const QTime clock(time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    if (!date.isValid() || !clock.isValid())
        return {};
    return QDateTime(date, clock, QTimeZone::utc()); // the spooler gives it in UTC
}

SpoolerJob spoolerJob(const JOB_INFO_1W &info)
{
    const SpoolerJobState state = spoolerJobState(info.Status, fromWide(info.pStatus));
    SpoolerJob job;
    job.id = info.JobId;
    job.title = fromWide(info.pDocument);
    job.state = state.state;
    job.whole = state.whole;
    job.reason = state.reason;
    job.created = submittedAt(info.Submitted);
    // Many drivers say paper out or offline only on the job, never on the queue.
    if (job.state == SpoolerJob::State::Waiting || job.state == SpoolerJob::State::Printing)
        job.printerSays = spoolerJobPrinterStatus(info.Status, fromWide(info.pStatus));
    return job;
}

QString notOpened(const QString &printerId)
{
    return QStringLiteral("Printer not found: %1 (%2)").arg(printerId, lastError());
}

// A user may delete the jobs they own through a handle opened only to print (PRINTER_ACCESS_USE); deleting another
// user's needs the right to manage documents, which a shop's account need not have.
SpoolerAnswer cancelOnSpooler(QString printerId, qint64 jobId, std::shared_ptr<PrinterCall> call)
{
    if (!isJobId(jobId))
        return {false, QStringLiteral("%1 is not a job id of the print spooler").arg(jobId)};
    OpenedPrinter printer(printerId);
    if (!printer.handle())
        return {false, notOpened(printerId)};
    call->mark();
    // JOB_CONTROL_DELETE, not JOB_CONTROL_CANCEL, which the spooler keeps only for old programs.
    if (::SetJobW(printer.handle(), DWORD(jobId), 0, nullptr, JOB_CONTROL_DELETE))
        return {true, {}};
    const DWORD error = ::GetLastError();
    // The spooler no longer lists the job: printed and dropped, or deleted already.
    if (error == ERROR_INVALID_PARAMETER)
        return {true, {}};
    return {false, QStringLiteral("The print spooler did not cancel job %1 (error %2)").arg(jobId).arg(error)};
}

// By title alone: the titles name the shop's job and copy, which no other job has. The submission time is the clock
// of the machine that shares the printer, and a printer shared from another PC does not keep the owner's name, so
// neither may hide a copy that would then be sent a second time.
SpoolerJobs findOnSpooler(QString printerId, QStringList titles, std::shared_ptr<PrinterCall> call)
{
    OpenedPrinter printer(printerId);
    if (!printer.handle())
        return {false, {}, notOpened(printerId)};
    call->mark();
    std::vector<quint64> buffer;
    DWORD count = 0;
    const DWORD error = readInto(buffer, [&](LPBYTE data, DWORD size, DWORD *needed) {
        count = 0;
        return ::EnumJobsW(printer.handle(), 0, std::numeric_limits<DWORD>::max(), 1, data, size, needed, &count);
    });
    if (error != ERROR_SUCCESS)
        return {false,
                {},
                QStringLiteral("The print spooler did not list the jobs of %1 (error %2)").arg(printerId).arg(error)};
    call->mark();
    SpoolerJobs found{true, {}, {}};
    const auto *jobs = reinterpret_cast<const JOB_INFO_1W *>(buffer.data());
    for (DWORD index = 0; index < count && buffer.size() * sizeof(quint64) >= (index + 1) * sizeof(JOB_INFO_1W);
         ++index)
        if (titles.contains(fromWide(jobs[index].pDocument)))
            found.jobs.push_back(spoolerJob(jobs[index]));
    return found;
}

// A job the spooler no longer lists (ERROR_INVALID_PARAMETER) has nothing left to release.
SpoolerAnswer releaseOnSpooler(QString printerId, qint64 jobId, std::shared_ptr<PrinterCall> call)
{
    if (!isJobId(jobId))
        return {false, QStringLiteral("%1 is not a job id of the print spooler").arg(jobId)};
    OpenedPrinter printer(printerId);
    if (!printer.handle())
        return {false, notOpened(printerId)};
    call->mark();
    if (::SetJobW(printer.handle(), DWORD(jobId), 0, nullptr, spoolerjob::kControlRelease))
        return {true, {}};
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_PARAMETER)
        return {true, {}};
    return {false, QStringLiteral("The print spooler did not release job %1 (error %2)").arg(jobId).arg(error)};
}

SpoolerJobs statesOnSpooler(QString printerId, QList<qint64> jobIds, std::shared_ptr<PrinterCall> call)
{
    OpenedPrinter printer(printerId);
    if (!printer.handle())
        return {false, {}, notOpened(printerId)};
    SpoolerJobs states{true, {}, {}};
    for (const qint64 id : jobIds) {
        SpoolerJob job;
        job.id = id;
        job.state = SpoolerJob::State::Gone;
        std::vector<quint64> buffer;
        const DWORD error = isJobId(id)
                                ? readInto(buffer,
                                           [&](LPBYTE data, DWORD size, DWORD *needed) {
                                               return ::GetJobW(printer.handle(), DWORD(id), 1, data, size, needed);
                                           })
                                : ERROR_INVALID_PARAMETER;
        call->mark();
        if (error == ERROR_SUCCESS && buffer.size() * sizeof(quint64) >= sizeof(JOB_INFO_1W))
            job = spoolerJob(*reinterpret_cast<const JOB_INFO_1W *>(buffer.data()));
        // ERROR_INVALID_PARAMETER: the spooler lists no such job (any more).
        else if (error != ERROR_INVALID_PARAMETER)
            return {false,
                    {},
                    QStringLiteral("The print spooler did not say how job %1 stands (error %2)").arg(id).arg(error)};
        states.jobs.push_back(std::move(job));
    }
    return states;
}

// The spool folder is the local print server's (OpenPrinter with no name), where this PC's spooler keeps every job it
// takes, a printer shared from another PC's included; its disk is asked what this user may still write there.
qint64 spoolFreeOnSpooler(std::shared_ptr<PrinterCall> call)
{
    HANDLE server = nullptr;
    if (!::OpenPrinterW(nullptr, &server, nullptr))
        return -1;
    call->mark();
    std::vector<wchar_t> folder(MAX_PATH + 1, L'\0');
    DWORD type = 0;
    DWORD needed = 0;
    std::wstring valueName = L"DefaultSpoolDirectory"; // SPLREG_DEFAULT_SPOOL_DIRECTORY
    DWORD result = ::GetPrinterDataW(server, valueName.data(), &type, reinterpret_cast<LPBYTE>(folder.data()),
                                     DWORD(folder.size() * sizeof(wchar_t)), &needed);
    if (result == ERROR_MORE_DATA && needed > 0) {
        folder.assign(needed / sizeof(wchar_t) + 1, L'\0');
        result = ::GetPrinterDataW(server, valueName.data(), &type, reinterpret_cast<LPBYTE>(folder.data()),
                                   DWORD(folder.size() * sizeof(wchar_t)), &needed);
    }
    ::ClosePrinter(server);
    call->mark();
    if (result != ERROR_SUCCESS || type != REG_SZ || folder.front() == L'\0')
        return -1;
    folder.back() = L'\0';
    // The folder may be given as a UNC path, which GetDiskFreeSpaceEx takes only with a trailing backslash; a local
    // folder takes one too.
    std::wstring path(folder.data());
    if (path.back() != L'\\')
        path += L'\\';
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
        return -1;
    return available.QuadPart > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                            : qint64(available.QuadPart);
}

} // namespace

SpoolerPrinterBackend::SpoolerPrinterBackend()
{
    _spooler.setMaxThreadCount(1);
    _jobs.setMaxThreadCount(kJobThreads);
}

SpoolerPrinterBackend::~SpoolerPrinterBackend() = default;

QCoro::Task<PrinterList> SpoolerPrinterBackend::listPrinters(std::shared_ptr<PrinterCall>)
{
    co_return co_await QtConcurrent::run(&_spooler, &listOnSpooler);
}

QCoro::Task<PrintOutcome> SpoolerPrinterBackend::print(PrinterRecord printer, QString documentName,
                                                       DocumentSource document, PageFormat format,
                                                       PrintSettings settings, std::shared_ptr<PrinterCall> call)
{
    QByteArray pdf = document ? document(format) : QByteArray();
    if (pdf.isEmpty())
        co_return PrintOutcome{false, QStringLiteral("The document to print is empty")};
    co_return co_await QtConcurrent::run(&_spooler, &printOnSpooler, printer.id, documentName, std::move(pdf), settings,
                                         call);
}

QCoro::Task<PrinterStatus> SpoolerPrinterBackend::printerStatus(PrinterRecord printer, std::shared_ptr<PrinterCall>)
{
    co_return co_await QtConcurrent::run(&_spooler, &readSpoolerPrinterStatus, printer.id);
}

QCoro::Task<SpoolerAnswer> SpoolerPrinterBackend::cancelJob(PrinterRecord printer, qint64 spoolerJobId,
                                                            std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&_jobs, &cancelOnSpooler, printer.id, spoolerJobId, call);
}

QCoro::Task<SpoolerJobs> SpoolerPrinterBackend::findJobs(PrinterRecord printer, QStringList titles, QDateTime,
                                                         std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&_jobs, &findOnSpooler, printer.id, titles, call);
}

QCoro::Task<SpoolerJobs> SpoolerPrinterBackend::jobStates(PrinterRecord printer, QList<qint64> spoolerJobIds,
                                                          std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&_jobs, &statesOnSpooler, printer.id, spoolerJobIds, call);
}

QCoro::Task<SpoolerAnswer> SpoolerPrinterBackend::releaseJob(PrinterRecord printer, qint64 spoolerJobId,
                                                             std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&_jobs, &releaseOnSpooler, printer.id, spoolerJobId, call);
}

QCoro::Task<qint64> SpoolerPrinterBackend::spoolFreeBytes(PrinterRecord, std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&_jobs, &spoolFreeOnSpooler, call);
}

SpoolerPrinterBackend::JobSettings SpoolerPrinterBackend::jobSettings(const QString &printerName, bool colourJob)
{
    OpenedPrinter printer(printerName);
    if (!printer.handle())
        return {{}, false, QStringLiteral("Printer not found: %1").arg(printerName)};
    const SpoolerQueue queue = readSpoolerQueue(printer.handle()).value_or(SpoolerQueue{});
    return makeJobDeviceMode(printer, queue.port, colourJob).settings;
}

} // namespace zelmora

namespace zelmora {

qint64 SpoolerPrinterBackend::enhancedMetafileBytes(const QByteArray &pdf, int index, const DeviceGeometry &device,
                                                    bool takesJpeg, QString *error)
{
    const OutputPages pages(pdf);
    if (!pages.error().isEmpty()) {
        *error = pages.error();
        return -1;
    }
    PreparedPage prepared = preparePage(&pages, index, device);
    if (!prepared.error.isEmpty()) {
        *error = prepared.error;
        return -1;
    }
    // The picture's frame: the sheet, in hundredths of a millimetre.
    const RECT frame{0, 0, LONG(std::lround(device.sheetWidth * 2540.0 / device.dpiX)),
                     LONG(std::lround(device.sheetHeight * 2540.0 / device.dpiY))};
    HDC metafile = ::CreateEnhMetaFileW(nullptr, nullptr, &frame, nullptr);
    if (!metafile) {
        *error = QStringLiteral("No enhanced metafile (%1)").arg(lastError());
        return -1;
    }
    *error = drawPrepared(metafile, device, prepared, index, takesJpeg);
    HENHMETAFILE recorded = ::CloseEnhMetaFile(metafile);
    if (!recorded) {
        *error = QStringLiteral("The enhanced metafile was not closed (%1)").arg(lastError());
        return -1;
    }
    const UINT bytes = ::GetEnhMetaFileBits(recorded, 0, nullptr);
    ::DeleteEnhMetaFile(recorded);
    return error->isEmpty() ? qint64(bytes) : -1;
}

} // namespace zelmora
