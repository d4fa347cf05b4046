#include "core/filelock.h"

#include <QDir>

#include <windows.h>

namespace {

QString systemErrorText(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    const QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed()
                                : QStringLiteral("Unknown Error %1").arg(code);
    LocalFree(buffer);
    return text;
}

// Shared for reading, writing and deletion: only the lock excludes. The handle is not inherited
// by programs this process starts.
HANDLE openLockFile(const std::wstring& path, DWORD access)
{
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       access == GENERIC_READ ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

FileLock::~FileLock()
{
    unlock();
}

FileLock::Result FileLock::tryLock(const QString& path, QString* errorText)
{
    unlock();
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    HANDLE file = openLockFile(native, GENERIC_READ | GENERIC_WRITE);
    // LockFileEx needs read or write access: a file that an earlier run with more rights made
    // serves too.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = openLockFile(native, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        if (errorText)
            *errorText = systemErrorText(GetLastError());
        return Result::Unavailable;
    }
    // One byte at offset 0; a range beyond the end of the (empty) file may be locked.
    OVERLAPPED at = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        handle = reinterpret_cast<qintptr>(file);
        return Result::Locked;
    }
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return Result::Busy;
    if (errorText)
        *errorText = systemErrorText(error);
    return Result::Unavailable;
}

void FileLock::unlock()
{
    if (handle == invalidHandle)
        return;
    // Closing the handle releases its locks; the system does the same when the process ends.
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = invalidHandle;
}
