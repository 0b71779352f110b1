#pragma once

#include <QString>

namespace zelmora {

// The shop's printers by the kind of work, by the printer's id; empty for the system's default printer.
struct ShopPrinters
{
    QString gray;
    QString color;

    const QString &forJob(bool isColor) const { return isColor ? color : gray; }
    bool operator==(const ShopPrinters &) const = default;
};

} // namespace zelmora
