#pragma once

#include <QUrl>

namespace zelmora {

// Opens web pages in the user's default browser.
class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    // Only http and https: a URL named by a server must not reach whatever other protocol handlers the system has.
    virtual bool canOpen(const QUrl &url) const;
    virtual bool open(const QUrl &url) = 0;
};

class DesktopUrlOpener : public UrlOpener
{
public:
    bool open(const QUrl &url) override;
};

} // namespace zelmora
