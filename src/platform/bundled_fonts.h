#pragma once

#include <QString>

namespace zelmora {

// Makes the fonts in `folder` (.ttf, .otf) known to the window toolkit for this process, so that text is drawn with
// them where the system lacks them: Windows has no Helvetica stand-in and no Noto faces, so the installer puts them in
// a "fonts" folder beside the program. Returns how many were taken; a missing folder gives 0.
int registerBundledFonts(const QString &folder);

} // namespace zelmora
