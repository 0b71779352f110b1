#include "platform/printer_backend.h"

#ifdef Q_OS_WIN
#include "platform/windows/spooler_printer_backend.h"
#else
#include "platform/unix/cups_printer_backend.h"
#endif

#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace zelmora {

QCoro::Task<PrinterStatus> PrinterBackend::printerStatus(PrinterRecord)
{
    co_return PrinterStatus{};
}

std::optional<PrinterRecord> chooseDefaultPrinter(const std::vector<PrinterRecord> &printers)
{
    for (const PrinterRecord &printer : printers)
        if (printer.isDefault)
            return printer;
    if (printers.empty())
        return std::nullopt;
    return printers.front();
}

std::unique_ptr<PrinterBackend> makePlatformPrinterBackend()
{
#ifdef Q_OS_WIN
    return std::make_unique<SpoolerPrinterBackend>();
#else
    return std::make_unique<CupsPrinterBackend>();
#endif
}

namespace {

// One call of the wrapped backend, shared by whoever waits for it and by the call's own end.
template <typename T> struct PendingCall
{
    PendingCall()
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [this] { wake(); });
    }

    // Resumes the one waiting, if any, once: at the call's end or when its time is up, whichever comes first.
    void wake()
    {
        timer.stop();
        if (const std::coroutine_handle<> resumed = std::exchange(waiter, nullptr))
            resumed.resume();
    }

    std::optional<T> result;
    QString error; // what the call threw, when it did
    bool ended = false;
    std::coroutine_handle<> waiter;
    QTimer timer;
};

// Waits until the call has ended or `wait` has passed.
template <typename T> class EndOrTimeUp
{
public:
    EndOrTimeUp(PendingCall<T> &pending, std::chrono::milliseconds wait) : _pending(pending), _wait(wait) {}

    bool await_ready() const noexcept { return _pending.ended; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        _pending.waiter = waiter;
        _pending.timer.start(_wait);
    }
    void await_resume() const noexcept {}

private:
    PendingCall<T> &_pending;
    std::chrono::milliseconds _wait;
};

// Follows the call to its end, whether or not anyone still waits, holding what the call may still use.
template <typename T>
QCoro::Task<void> follow(QCoro::Task<T> call, std::shared_ptr<PendingCall<T>> pending,
                         std::shared_ptr<PrinterBackend> backend, DocumentSource document)
{
    try {
        pending->result = co_await call;
    } catch (const std::exception &error) {
        pending->error = QString::fromUtf8(error.what());
    } catch (...) {
        pending->error = QStringLiteral("unknown error");
    }
    // The call is over: only now may the backend and the document's bytes go.
    backend.reset();
    document = nullptr;
    pending->ended = true;
    pending->wake();
}

// How a call came out within the limit: its result, or the error it threw; neither when it did not end in time.
template <typename T> struct Settled
{
    std::optional<T> result;
    QString error;
};

template <typename T>
QCoro::Task<Settled<T>> awaitWithin(QCoro::Task<T> call, std::shared_ptr<PrinterBackend> backend,
                                    DocumentSource document, std::chrono::milliseconds limit)
{
    using Clock = PrintProgress::Clock;
    const std::shared_ptr<PrintProgress> progress = backend->progress();
    const Clock::time_point started = Clock::now();
    auto pending = std::make_shared<PendingCall<T>>();
    // Not awaited: it runs to the call's end on its own, however long that takes.
    follow(std::move(call), pending, std::move(backend), std::move(document));
    while (!pending->ended) {
        const Clock::duration silent = Clock::now() - std::max(started, progress->last());
        if (silent >= limit)
            co_return Settled<T>{};
        co_await EndOrTimeUp<T>(*pending, std::chrono::ceil<std::chrono::milliseconds>(limit - silent));
    }
    co_return Settled<T>{std::move(pending->result), pending->error};
}

QString seconds(std::chrono::milliseconds limit)
{
    return QString::number(std::chrono::duration<double>(limit).count());
}

} // namespace

BoundedPrinterBackend::BoundedPrinterBackend(std::unique_ptr<PrinterBackend> backend, std::chrono::milliseconds limit)
    : _backend(std::move(backend)), _limit(limit)
{}

QCoro::Task<PrinterList> BoundedPrinterBackend::listPrinters()
{
    Settled<PrinterList> list = co_await awaitWithin(_backend->listPrinters(), _backend, nullptr, _limit);
    if (list.result)
        co_return std::move(*list.result);
    if (list.error.isEmpty())
        list.error = QStringLiteral("Listing printers made no progress for %1 s").arg(seconds(_limit));
    co_return PrinterList{{}, list.error};
}

QCoro::Task<PrintOutcome> BoundedPrinterBackend::print(PrinterRecord printer, QString documentName,
                                                       DocumentSource document, PageFormat format,
                                                       PrintSettings settings)
{
    Settled<PrintOutcome> outcome = co_await awaitWithin(
        _backend->print(printer, documentName, document, format, settings), _backend, document, _limit);
    if (outcome.result)
        co_return std::move(*outcome.result);
    if (outcome.error.isEmpty())
        outcome.error = QStringLiteral("Printing made no progress for %1 s").arg(seconds(_limit));
    co_return PrintOutcome{false, outcome.error};
}

QCoro::Task<PrinterStatus> BoundedPrinterBackend::printerStatus(PrinterRecord printer)
{
    Settled<PrinterStatus> status = co_await awaitWithin(_backend->printerStatus(printer), _backend, nullptr, _limit);
    co_return status.result ? std::move(*status.result) : PrinterStatus{};
}

} // namespace zelmora
