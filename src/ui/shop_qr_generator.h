#pragma once

#include "ui/app_context.h"

#include <QByteArray>
#include <QString>

namespace zelmora::ui {

class ScreenStack;

// The poster a shop puts up at its counter: one A4 page with the heading, the shop's name, a QR code that opens the
// shop's upload page, a short link to type instead, four numbered steps and a footer line. The poster lives only in
// memory and is built anew from the same three values each time it is asked for.
class ShopQrGenerator
{
public:
    // The poster as the bytes of a one-page A4 PDF. Text is set in Helvetica (Nimbus Sans through fontconfig where
    // Helvetica itself is absent); characters Helvetica lacks (Devanagari, Tamil, Arabic, ...) come from the Noto
    // faces, which are embedded. The content keeps its sizes and gaps in proportion and is scaled down as a whole
    // until it fits the page.
    static QByteArray generateQrPdf(const QString &shopId, const QString &shopName, const QString &baseUrl);

    // Puts a preview of the poster for this shop over the current screen and returns at once.
    static void showPreviewAction(ScreenStack &stack, const QString &shopId, const QString &shopName,
                                  AppContext &context);

    // What the QR code holds: baseUrl + "/template.php?shop_id=" + the id escaped as a URL query component.
    static QString uploadUrl(const QString &baseUrl, const QString &shopId);
    // The link printed under the code: baseUrl + "/" + the slug of the shop name.
    static QString shortLink(const QString &baseUrl, const QString &shopName);
    // "Shop_QR_Code_" + id + ".pdf", the id keeping only ASCII letters, digits, "-" and "_": the print job's name and
    // the shared file's name.
    static QString fileName(const QString &shopId);

    // Lower case; only a-z, 0-9, white space and "-" kept; ends trimmed; each run of white space becomes one "-".
    static QString _slugify(const QString &name);
};

} // namespace zelmora::ui
