/*
 * Answers both questions about links through the Windows API instead of Qt: one reads the
 * attributes of the entry itself, the other opens the path and asks the system where the handle
 * ended up.
 */
#include "builder/sourcelink.h"

#include <QDir>

#include <vector>
#include <windows.h>

namespace {

std::wstring nativePath(const QString& path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QDir(path).absolutePath())).toStdWString();
}

} // namespace

bool isFileSystemLink(const QFileInfo& entry)
{
    // The attributes are those of the link, not of its target, so a dangling link is still
    // recognised. The failure value has every bit set and would pass the reparse test on its own.
    const DWORD attributes = GetFileAttributesW(nativePath(entry.filePath()).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

QString finalPathOf(const QString& path)
{
    // Opening follows every reparse point; a folder needs backup semantics to be opened at all.
    const HANDLE handle = CreateFileW(nativePath(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QString();
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), VOLUME_NAME_DOS);
    // If the buffer is too small, the call returns the size it needs; otherwise it returns the
    // length without the terminating null.
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), VOLUME_NAME_DOS);
    }
    CloseHandle(handle);
    // Zero means failure. The path can also have grown between the two calls, and then the buffer
    // holds no usable result.
    if (length == 0 || length >= buffer.size())
        return QString();
    QString result = QString::fromWCharArray(buffer.data(), int(length));
    // "\\?\C:\..." and "\\?\UNC\server\share\...".
    if (result.startsWith(QLatin1String("\\\\?\\UNC\\")))
        result = QLatin1String("\\\\") + result.mid(8);
    else if (result.startsWith(QLatin1String("\\\\?\\")))
        result = result.mid(4);
    return QDir::fromNativeSeparators(result);
}
