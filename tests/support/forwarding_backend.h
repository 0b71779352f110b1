/*
 * Each override moves its by-value arguments into the wrapped backend's method of the same name
 * and returns the task that method made. None of them is a coroutine itself, so awaiting the
 * result awaits the wrapped backend's own task, and its answer comes back unchanged. A subclass
 * that overrides one call leaves the others on this direct path, and can do its own work before or
 * after going on through the protected accessor. The wrapper keeps no state but the backend it
 * owns.
 */
#pragma once

#include "platform/printer_backend.h"

#include <memory>
#include <utility>

// A printer backend that hands every call to another one: a test or probe overrides only the calls it watches, holds
// or breaks, and reaches the real backend through inner().
class ForwardingBackend : public zelmora::PrinterBackend
{
public:
    // Takes ownership. The pointer must not be null, since the calls below dereference it without
    // a check.
    explicit ForwardingBackend(std::unique_ptr<zelmora::PrinterBackend> inner) : _inner(std::move(inner)) {}

    QCoro::Task<zelmora::PrinterList> listPrinters(std::shared_ptr<zelmora::PrinterCall> call) override
    {
        return _inner->listPrinters(std::move(call));
    }
    QCoro::Task<zelmora::PrintOutcome> print(zelmora::PrinterRecord printer, QString documentName,
                                             zelmora::DocumentSource document, zelmora::PageFormat format,
                                             zelmora::PrintSettings settings,
                                             std::shared_ptr<zelmora::PrinterCall> call) override
    {
        // The by-value parameters are this call's own copies, so they can be moved on.
        return _inner->print(std::move(printer), std::move(documentName), std::move(document), format,
                             std::move(settings), std::move(call));
    }
    QCoro::Task<zelmora::PrinterStatus> printerStatus(zelmora::PrinterRecord printer,
                                                      std::shared_ptr<zelmora::PrinterCall> call) override
    {
        return _inner->printerStatus(std::move(printer), std::move(call));
    }
    QCoro::Task<zelmora::SpoolerAnswer> cancelJob(zelmora::PrinterRecord printer, qint64 spoolerJobId,
                                                  std::shared_ptr<zelmora::PrinterCall> call) override
    {
        return _inner->cancelJob(std::move(printer), spoolerJobId, std::move(call));
    }
    QCoro::Task<zelmora::SpoolerJobs> findJobs(zelmora::PrinterRecord printer, QStringList titles, QDateTime since,
                                               std::shared_ptr<zelmora::PrinterCall> call) override
    {
        return _inner->findJobs(std::move(printer), std::move(titles), std::move(since), std::move(call));
    }
    QCoro::Task<zelmora::SpoolerJobs> jobStates(zelmora::PrinterRecord printer, QList<qint64> spoolerJobIds,
                                                std::shared_ptr<zelmora::PrinterCall> call) override
    {
        return _inner->jobStates(std::move(printer), std::move(spoolerJobIds), std::move(call));
    }
    QCoro::Task<zelmora::SpoolerAnswer> releaseJob(zelmora::PrinterRecord printer, qint64 spoolerJobId,
                                                   std::shared_ptr<zelmora::PrinterCall> call) override
    {
        return _inner->releaseJob(std::move(printer), spoolerJobId, std::move(call));
    }

protected:
    // Const, yet it gives a mutable backend: a unique_ptr does not pass its constness on to what
    // it points at.
    zelmora::PrinterBackend &inner() const { return *_inner; }

private:
    // Lives exactly as long as the wrapper.
    std::unique_ptr<zelmora::PrinterBackend> _inner;
};
