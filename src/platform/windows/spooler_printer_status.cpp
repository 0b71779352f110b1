#include "platform/windows/spooler_printer_status.h"

#include "platform/printer_status.h"

#include <windows.h>
#include <winspool.h>

#include <string>
#include <vector>

namespace zelmora {

// The mapping is built everywhere from its own copy of winspool's values; they must be the spooler's.
static_assert(spooler::kStatusPaused == PRINTER_STATUS_PAUSED);
static_assert(spooler::kStatusError == PRINTER_STATUS_ERROR);
static_assert(spooler::kStatusPaperJam == PRINTER_STATUS_PAPER_JAM);
static_assert(spooler::kStatusPaperOut == PRINTER_STATUS_PAPER_OUT);
static_assert(spooler::kStatusPaperProblem == PRINTER_STATUS_PAPER_PROBLEM);
static_assert(spooler::kStatusOffline == PRINTER_STATUS_OFFLINE);
static_assert(spooler::kStatusOutputBinFull == PRINTER_STATUS_OUTPUT_BIN_FULL);
static_assert(spooler::kStatusNotAvailable == PRINTER_STATUS_NOT_AVAILABLE);
static_assert(spooler::kStatusNoToner == PRINTER_STATUS_NO_TONER);
static_assert(spooler::kStatusUserIntervention == PRINTER_STATUS_USER_INTERVENTION);
static_assert(spooler::kStatusOutOfMemory == PRINTER_STATUS_OUT_OF_MEMORY);
static_assert(spooler::kStatusDoorOpen == PRINTER_STATUS_DOOR_OPEN);
#ifdef PRINTER_STATUS_SERVER_OFFLINE
static_assert(spooler::kStatusServerOffline == PRINTER_STATUS_SERVER_OFFLINE);
#endif
static_assert(spooler::kAttributeWorkOffline == PRINTER_ATTRIBUTE_WORK_OFFLINE);

std::optional<SpoolerQueue> readSpoolerQueue(void *printer)
{
    // The first call only asks how large the answer is.
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    if (needed < sizeof(PRINTER_INFO_2W))
        return std::nullopt;
    // Whole PRINTER_INFO_2W units keep the buffer aligned for the structure at its start; its strings follow it.
    std::vector<PRINTER_INFO_2W> buffer((needed + sizeof(PRINTER_INFO_2W) - 1) / sizeof(PRINTER_INFO_2W));
    if (!GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(buffer.data()),
                     DWORD(buffer.size() * sizeof(PRINTER_INFO_2W)), &needed))
        return std::nullopt;
    const PRINTER_INFO_2W &info = buffer.front();
    auto text = [](const wchar_t *value) { return value ? QString::fromWCharArray(value) : QString(); };
    return SpoolerQueue{text(info.pDriverName), text(info.pPortName), text(info.pLocation),
                        text(info.pComment),    info.Status,          info.Attributes};
}

PrinterStatus readSpoolerPrinterStatus(const QString &printerName)
{
    std::wstring name = printerName.toStdWString();
    PRINTER_DEFAULTSW access{nullptr, nullptr, PRINTER_ACCESS_USE};
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, &access))
        return {};
    const std::optional<SpoolerQueue> queue = readSpoolerQueue(printer);
    ClosePrinter(printer);
    return queue ? spoolerPrinterStatus(queue->status, queue->attributes) : PrinterStatus{};
}

} // namespace zelmora
