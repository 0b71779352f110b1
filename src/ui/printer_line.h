#pragma once

#include "services/printer_watch.h"

#include <QColor>
#include <QString>

namespace zelmora::ui {

// How a printer in use reads on the dashboard: its state in the shop owner's words, as a line starts ("Out of paper"),
// and the colour that weighs it: green when ready, amber when it prints but says something the shop should see (a
// warning, a report), red when jobs do not print (not ready, not there, refusing jobs), grey when not known.
struct PrinterLineLook
{
    QString text;
    QColor color;

    bool operator==(const PrinterLineLook &) const = default;
};

PrinterLineLook printerLineLook(const PrinterInUse &printer);

} // namespace zelmora::ui
