/*
 * Puts the Windows lock behind the FileLock class: filelockapi does the locking and reports a
 * result, and this code keeps the handle or turns the error code into text. The open handle is the
 * lock, so whoever closes it gives the lock up.
 */
#include "core/filelock.h"

#include "core/filelockapi_win.h"
#include "core/win32path.h"

#include <QDir>

namespace {

QString systemErrorText(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    const QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed()
                                : QStringLiteral("Unknown Error %1").arg(code);
    // The system allocated the buffer; after a failure it is still null, which LocalFree accepts.
    LocalFree(buffer);
    return text;
}

} // namespace

FileLock::~FileLock()
{
    unlock();
}

FileLock::Result FileLock::tryLock(const QString& path, QString* errorText)
{
    // A lock already held is given up first, even if the new attempt then fails.
    unlock();
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    std::wstring errorPath;
    Result result = Result::Unavailable;
    switch (filelockapi::tryLock(win32WidePath(path), &file, &error, &errorPath)) {
    case filelockapi::Result::Locked:
        handle = reinterpret_cast<qintptr>(file);
        return Result::Locked;
    case filelockapi::Result::Busy:
        return Result::Busy;
    case filelockapi::Result::Unavailable:
        break;
    case filelockapi::Result::Refused:
        result = Result::Refused;
        break;
    }
    // Reached only for Unavailable and Refused; Locked and Busy leave errorText untouched.
    if (errorText) {
        *errorText = systemErrorText(error);
        // The path may be that of the replacement file, not the one asked for.
        if (result == Result::Refused)
            *errorText = QString::fromStdWString(errorPath) + QLatin1String(": ") + *errorText;
    }
    return result;
}

void FileLock::unlock()
{
    if (handle == invalidHandle)
        return;
    // Closing the handle releases its locks; the system does the same when the process ends.
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    handle = invalidHandle;
}
