#pragma once

#include <QtGlobal>

#include <optional>

namespace zelmora {

// Windows 10 and later move the default printer to the last one used unless the user turned that off ("Let Windows
// manage my default printer"), which they record as LegacyDefaultPrinterMode under HKCU\Software\Microsoft\Windows
// NT\CurrentVersion\Windows: 0 or no value, Windows moves it; 1, the default stays where the user put it. Earlier
// versions never move it.
bool windowsMovesDefaultPrinter(std::optional<quint32> legacyDefaultPrinterMode, bool windows10OrLater);

// Whether this system moves the default printer on its own; false off Windows.
bool systemMovesDefaultPrinter();

} // namespace zelmora
