#include "platform/durable_file.h"

#include <QDir>

#include <windows.h>

namespace zelmora {

namespace {

QString lastError(const QString &what)
{
    const DWORD code = GetLastError();
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return what + QStringLiteral(": ") + message;
}

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

QString replaceFileDurably(const QString &path, const QByteArray &bytes)
{
    const QString temporary = path + QStringLiteral(".new");
    HANDLE file = CreateFileW(native(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastError(QStringLiteral("Cannot create %1").arg(QDir::toNativeSeparators(temporary)));
    DWORD written = 0;
    const bool wrote =
        WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) && written == DWORD(bytes.size());
    // The data must be on the disk before the move makes it the file's content.
    const bool flushed = wrote && FlushFileBuffers(file);
    QString error;
    if (!flushed)
        error = lastError(QStringLiteral("Cannot write %1").arg(QDir::toNativeSeparators(temporary)));
    CloseHandle(file);
    if (error.isEmpty() && !MoveFileExW(native(temporary).c_str(), native(path).c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = lastError(QStringLiteral("Cannot replace %1").arg(QDir::toNativeSeparators(path)));
    if (!error.isEmpty())
        DeleteFileW(native(temporary).c_str());
    return error;
}

} // namespace zelmora
