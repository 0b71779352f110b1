#include "platform/bundled_fonts.h"

#include <QDir>
#include <QFontDatabase>

namespace zelmora {

int registerBundledFonts(const QString &folder)
{
    int taken = 0;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files)) {
        if (QFontDatabase::addApplicationFont(dir.filePath(name)) >= 0)
            ++taken;
    }
    return taken;
}

} // namespace zelmora
