#include "fuzz_support.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

namespace zelmora::fuzz {

namespace {

void dropMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Fatal messages still end the process (Qt aborts after the handler); say why first.
    if (type == QtFatalMsg)
        std::fprintf(stderr, "qFatal: %s\n", qPrintable(message));
}

} // namespace

void startApplication(bool gui)
{
    if (QCoreApplication::instance())
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(dropMessage);
    // Qt keeps references to argc and argv for the application's lifetime, and must not see libFuzzer's flags.
    static int argc = 1;
    static char name[] = "zelmora-fuzz";
    static char *argv[] = {name, nullptr};
    // Never destroyed: libFuzzer ends the process with exit(), when tearing Qt down from a static destructor would
    // race its own globals. QCoreApplication::instance() keeps it reachable, so LeakSanitizer does not count it.
    if (gui)
        new QGuiApplication(argc, argv);
    else
        new QCoreApplication(argc, argv);
}

std::pair<QByteArray, QByteArray> splitAtNewline(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    if (newline < 0)
        return {QByteArray(), input};
    return {input.left(newline), input.mid(newline + 1)};
}

void fail(const char *what, const QByteArray &detail)
{
    std::fprintf(stderr, "property broken: %s\n%s\n", what, detail.constData());
    std::abort();
}

} // namespace zelmora::fuzz
