#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Collects the log lines written while it lives, so tests can assert category, level and text.
struct LogLine
{
    QString category;
    QtMsgType type;
    QString message;
};

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Lines of one category ("zelmora.api"), or all of them.
    QList<LogLine> lines(const QString &category = {}) const;
    QStringList messages(const QString &category, QtMsgType type) const;
    void clear();
};
