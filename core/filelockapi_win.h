#pragma once
// The Win32 calls of FileLock, without Qt, so that the Windows test program builds with the cross
// tool chain alone.
#include <string>
#include <windows.h>

namespace filelockapi {

enum class Result { Locked, Busy, Unavailable };

// One attempt on the file, created when missing and allowed. Locked: *handle holds the lock
// until it is closed or the process ends. Otherwise *error is the system's error code.
Result tryLock(const std::wstring& path, HANDLE* handle, DWORD* error);

} // namespace filelockapi
