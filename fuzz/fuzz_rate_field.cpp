// The settings screen's rate fields: what readRate makes of any text, and the round trips the screen relies on.
#include "fuzz_support.h"
#include "services/wire_format.h"
#include "ui/settings_screen.h"

#include <cmath>
#include <cstring>

namespace {

using zelmora::ui::SettingsScreen;

bool sameDouble(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

QByteArray describe(double value)
{
    return QByteArray::number(value, 'g', 17);
}

void checkRoundTrips(double rate)
{
    // The pricing push sends wire::formatRate's text; a field showing that text must read back the very same rate.
    const QString wire = zelmora::wire::formatRate(rate);
    if (!sameDouble(SettingsScreen::readRate(wire, 7.25), rate))
        zelmora::fuzz::fail("readRate(wire::formatRate(x)) != x", wire.toUtf8());

    // The screen opens with formatRate's text; saving it unchanged must push the rate as shown, that is off by no more
    // than the rounding to two decimals. (Whether a rate that rounds to zero shows as "-0.00" or "0.00" is Qt's
    // choice, so the text itself is not compared.)
    const QString shown = SettingsScreen::formatRate(rate);
    const double reread = SettingsScreen::readRate(shown, 7.25);
    const bool close =
        std::isfinite(rate) ? std::abs(reread - rate) <= 0.005 + std::abs(rate) * 1e-15 : sameDouble(reread, rate);
    if (!close)
        zelmora::fuzz::fail("readRate(formatRate(x)) is not x to two decimals", shown.toUtf8() + " " + describe(rate));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    checkRoundTrips(SettingsScreen::readRate(text, 2.0));
    // Any bit pattern as a rate, so every double (subnormals, both zeros, NaN payloads) goes through the round trips.
    if (size >= sizeof(double)) {
        double rate;
        std::memcpy(&rate, data, sizeof rate);
        checkRoundTrips(rate);
    }
    return 0;
}
