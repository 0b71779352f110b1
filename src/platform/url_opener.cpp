#include "platform/url_opener.h"

#include <QDesktopServices>

namespace zelmora {

bool UrlOpener::canOpen(const QUrl &url) const
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == "http" || scheme == "https");
}

bool DesktopUrlOpener::open(const QUrl &url)
{
    return canOpen(url) && QDesktopServices::openUrl(url);
}

} // namespace zelmora
