#pragma once

#include "platform/url_opener.h"

#include <QList>
#include <QUrl>

// Records what it was asked to open instead of starting a browser, and answers as told.
class RecordingUrlOpener : public zelmora::UrlOpener
{
public:
    bool open(const QUrl &url) override
    {
        opened.append(url);
        return succeeds;
    }

    QList<QUrl> opened;
    bool succeeds = true;
};
