/*
 * Puts a process-wide Qt message handler in place that stores each line in a file-level list,
 * which the query methods filter. List and previous handler are shared by all instances, so only
 * one may live at a time.
 */
#include "support/log_capture.h"

#include <QStringList>

namespace {
QList<LogLine> captured;
QtMessageHandler previous = nullptr;
} // namespace

LogCapture::LogCapture()
{
    captured.clear();
    // Lines are stored only, not passed on to the previous handler.
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        captured.append({QString::fromLatin1(context.category ? context.category : ""), type, message});
    });
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
    captured.clear();
}

QList<LogLine> LogCapture::lines(const QString &category) const
{
    QList<LogLine> out;
    for (const LogLine &line : captured)
        if (category.isEmpty() || line.category == category)
            out.append(line);
    return out;
}

QStringList LogCapture::messages(const QString &category, QtMsgType type) const
{
    QStringList out;
    for (const LogLine &line : lines(category))
        if (line.type == type)
            out.append(line.message);
    return out;
}

void LogCapture::clear()
{
    captured.clear();
}
