#include "core/filelockapi_win.h"

namespace {

// Shared for reading, writing and deletion: only the lock excludes. The handle is not inherited
// by programs this process starts.
HANDLE openLockFile(const std::wstring& path, DWORD access)
{
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       access == GENERIC_READ ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

namespace filelockapi {

Result tryLock(const std::wstring& path, HANDLE* handle, DWORD* error)
{
    *handle = INVALID_HANDLE_VALUE;
    *error = 0;
    HANDLE file = openLockFile(path, GENERIC_READ | GENERIC_WRITE);
    // LockFileEx needs read or write access: a file that an earlier run with more rights made
    // serves too.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = openLockFile(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return Result::Unavailable;
    }
    // One byte at offset 0; a range beyond the end of the (empty) file may be locked.
    OVERLAPPED at = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        *handle = file;
        return Result::Locked;
    }
    *error = GetLastError();
    CloseHandle(file);
    return *error == ERROR_LOCK_VIOLATION || *error == ERROR_IO_PENDING ? Result::Busy : Result::Unavailable;
}

} // namespace filelockapi
