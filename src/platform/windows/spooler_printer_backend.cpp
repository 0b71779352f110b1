#include "platform/windows/spooler_printer_backend.h"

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

DeviceModeSettings readDeviceMode(const DEVMODEW &mode)
{
    DeviceModeSettings settings;
    settings.fields = mode.dmFields;
    settings.orientation = mode.dmOrientation;
    settings.paperSize = mode.dmPaperSize;
    settings.paperLength = mode.dmPaperLength;
    settings.paperWidth = mode.dmPaperWidth;
    settings.scale = mode.dmScale;
    settings.copies = mode.dmCopies;
    settings.printQuality = mode.dmPrintQuality;
    settings.color = mode.dmColor;
    settings.duplex = mode.dmDuplex;
    settings.collate = mode.dmCollate;
    settings.nup = mode.dmNup;
    return settings;
}

void writeDeviceMode(DEVMODEW &mode, const DeviceModeSettings &settings)
{
    mode.dmFields = settings.fields;
    mode.dmOrientation = settings.orientation;
    mode.dmPaperSize = settings.paperSize;
    mode.dmPaperLength = settings.paperLength;
    mode.dmPaperWidth = settings.paperWidth;
    mode.dmScale = settings.scale;
    mode.dmCopies = settings.copies;
    mode.dmPrintQuality = settings.printQuality;
    mode.dmColor = settings.color;
    mode.dmDuplex = settings.duplex;
    mode.dmCollate = settings.collate;
    mode.dmNup = settings.nup;
    if (!(settings.fields & DM_FORMNAME))
        mode.dmFormName[0] = L'\0';
}

// A device mode with the driver's private part after the public one: its size is the driver's to say.
class DeviceMode
{
public:
    explicit DeviceMode(size_t size = 0) : _bytes((std::max(size, sizeof(DEVMODEW)) + 7) / 8) {}
    DEVMODEW *get() { return reinterpret_cast<DEVMODEW *>(_bytes.data()); }

private:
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
    writeDeviceMode(*saved.get(), jobDeviceMode(readDeviceMode(*saved.get()), colourJob, job.settings.driverHasColour));
    job.mode = DeviceMode(size_t(size));
    if (::DocumentPropertiesW(nullptr, printer.handle(), printer.name().data(), job.mode.get(), saved.get(),
                              DM_IN_BUFFER | DM_OUT_BUFFER) != IDOK) {
        job.settings.error = QStringLiteral("The printer driver refused the job's settings (%1)").arg(lastError());
        return job;
    }
    job.settings.settings = readDeviceMode(*job.mode.get());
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
    image = gray ? image.convertToFormat(QImage::Format_Grayscale8) : image.convertToFormat(QImage::Format_RGB32);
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

// Hands one rendered page to the driver; false when GDI refuses it.
bool drawPage(HDC dc, const QImage &image, const PagePlacement &placement)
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
    } else {
        info.header.biBitCount = 32; // QImage's RGB32 is B, G, R, unused in memory, as a 32-bit DIB
    }
    // QImage rows are 4-byte aligned, as a DIB's must be.
    if (image.bytesPerLine() != ((image.width() * info.header.biBitCount + 31) / 32) * 4)
        return false;
    if (placement.stretched()) {
        // Only a page past the pixel budget is enlarged, by a whole factor; halftoning keeps fine lines.
        ::SetStretchBltMode(dc, HALFTONE);
        ::SetBrushOrgEx(dc, 0, 0, nullptr);
    }
    const QRect &to = placement.destination;
    const int lines =
        ::StretchDIBits(dc, to.x(), to.y(), to.width(), to.height(), 0, 0, image.width(), image.height(),
                        image.constBits(), reinterpret_cast<const BITMAPINFO *>(&info), DIB_RGB_COLORS, SRCCOPY);
    return lines != 0 && lines != int(GDI_ERROR);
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
    const std::unique_ptr<Poppler::Document> document = openDocument(pdf);
    if (!document)
        return {false, QStringLiteral("The document to print is not a readable PDF")};
    const int pages = document->numPages();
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
    std::vector<PagePlacement> placements;
    placements.reserve(size_t(pages));
    for (int index = 0; index < pages; ++index) {
        const std::unique_ptr<Poppler::Page> page(document->page(index));
        if (!page)
            return {false, QStringLiteral("Cannot open page %1 of the document").arg(index + 1)};
        placements.push_back(placePage(page->pageSizeF(), device));
        if (!placements.back().valid)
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
    call->setSpoolerJobId(jobId);
    call->mark();

    const bool gray = !settings.color;
    PrintOutcome outcome;
    outcome.spoolerJobId = jobId;
    QFuture<RenderedPage> next = QtConcurrent::run(&renderPage, document.get(), 0, placements[0], gray);
    for (int index = 0; index < pages && outcome.error.isEmpty(); ++index) {
        const RenderedPage page = next.result();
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
            next = QtConcurrent::run(&renderPage, document.get(), index + 1, placements[size_t(index) + 1], gray);
        if (::StartPage(dc.get()) <= 0)
            outcome.error = QStringLiteral("The print spooler refused page %1 (%2)").arg(index + 1).arg(lastError());
        else if (!drawPage(dc.get(), page.image, placements[size_t(index)]))
            outcome.error =
                QStringLiteral("The printer driver did not take page %1 (%2)").arg(index + 1).arg(lastError());
        else if (::EndPage(dc.get()) <= 0)
            outcome.error = QStringLiteral("The print spooler refused page %1 (%2)").arg(index + 1).arg(lastError());
        else
            call->mark();
    }
    // A render still under way uses the document, which goes when the call returns.
    next.waitForFinished();
    if (!outcome.error.isEmpty()) {
        ::AbortDoc(dc.get());
        return outcome;
    }
    if (call->isAbandoned()) {
        ::AbortDoc(dc.get());
        return {false, givenUp(), jobId};
    }
    if (::EndDoc(dc.get()) <= 0)
        return {false, QStringLiteral("The print spooler did not take the whole job (%1)").arg(lastError()), jobId};
    outcome.accepted = true;
    return outcome;
}

// Job ids are DWORDs; 0 names no job.
bool isJobId(qint64 id)
{
    return id > 0 && id <= qint64(std::numeric_limits<DWORD>::max());
}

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
    return job;
}

std::optional<QString> currentUser()
{
    DWORD size = 0;
    ::GetUserNameW(nullptr, &size);
    if (size == 0)
        return std::nullopt;
    std::wstring name(size, L'\0');
    if (!::GetUserNameW(name.data(), &size))
        return std::nullopt;
    return fromWide(name.c_str());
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

SpoolerJobs findOnSpooler(QString printerId, QStringList titles, QDateTime since, std::shared_ptr<PrinterCall> call)
{
    const std::optional<QString> user = currentUser();
    if (!user)
        return {false, {}, QStringLiteral("Cannot tell which user the agent runs as (%1)").arg(lastError())};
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
         ++index) {
        const JOB_INFO_1W &info = jobs[index];
        if (!titles.contains(fromWide(info.pDocument)) ||
            fromWide(info.pUserName).compare(*user, Qt::CaseInsensitive) != 0)
            continue;
        SpoolerJob job = spoolerJob(info);
        // A job the spooler gives no time for may be one of the attempt's: better found than sent a second time.
        if (job.created.isValid() && since.isValid() && job.created < since)
            continue;
        found.jobs.push_back(std::move(job));
    }
    return found;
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

QCoro::Task<SpoolerJobs> SpoolerPrinterBackend::findJobs(PrinterRecord printer, QStringList titles, QDateTime since,
                                                         std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&_jobs, &findOnSpooler, printer.id, titles, since, call);
}

QCoro::Task<SpoolerJobs> SpoolerPrinterBackend::jobStates(PrinterRecord printer, QList<qint64> spoolerJobIds,
                                                          std::shared_ptr<PrinterCall> call)
{
    co_return co_await QtConcurrent::run(&_jobs, &statesOnSpooler, printer.id, spoolerJobIds, call);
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
