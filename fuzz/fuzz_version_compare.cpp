// The update check's version comparison: "CURRENT\nLATEST", each as UTF-8.
#include "fuzz_support.h"
#include "services/update_service.h"

#include <stdexcept>

namespace {

using zelmora::UpdateService;

// True or false, or none when either side is refused (the one documented failure).
std::optional<bool> newer(const QString &current, const QString &latest)
{
    try {
        return UpdateService::_isNewerVersion(current, latest);
    } catch (const std::invalid_argument &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [currentBytes, latestBytes] = zelmora::fuzz::splitAtNewline(data, size);
    const QString current = QString::fromUtf8(currentBytes);
    const QString latest = QString::fromUtf8(latestBytes);

    const std::optional<bool> forward = newer(current, latest);
    const std::optional<bool> backward = newer(latest, current);
    const std::optional<bool> currentSelf = newer(current, current);
    const std::optional<bool> latestSelf = newer(latest, latest);
    const QByteArray detail = currentBytes + " | " + latestBytes;

    // Refusal depends on each text alone, whichever side it is on.
    if (forward.has_value() != (currentSelf.has_value() && latestSelf.has_value()) ||
        backward.has_value() != forward.has_value())
        zelmora::fuzz::fail("refusal depends on the other version or the order", detail);
    // An ordering: nothing is newer than itself, and two versions are never each newer than the other, or the agent
    // could offer an update back and forth.
    if (currentSelf.value_or(false) || latestSelf.value_or(false))
        zelmora::fuzz::fail("a version is newer than itself", detail);
    if (forward.value_or(false) && backward.value_or(false))
        zelmora::fuzz::fail("each version is newer than the other", detail);
    return 0;
}
