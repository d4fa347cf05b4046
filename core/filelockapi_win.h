#pragma once
// The Win32 calls of FileLock, without Qt, so that the Windows test program builds with the cross
// tool chain alone.
#include <string>
#include <windows.h>

namespace filelockapi {

enum class Result { Locked, Busy, Unavailable, Refused };

// One attempt on the file. Locked: *handle holds the lock until it is closed or the process ends.
// Otherwise *error is the system's error code, and *errorPath the name it concerns (the lock's,
// or that of its replacement beside it).
//
// A missing file is created with a protected ACL that grants access to Administrators, SYSTEM
// and, when it is neither, this account only: no other user can open it, for reading neither,
// and so none can lock it. What stands at the name otherwise (a reparse point, a folder, a device,
// a file whose ACL lets others in) is replaced by such a file: it is made beside it under
// "<name>.kvnew", locked, and moved over the name. Refused: that move failed (a folder there, or a
// process keeps the old file open without allowing its deletion).
Result tryLock(const std::wstring& path, HANDLE* handle, DWORD* error, std::wstring* errorPath = nullptr);

// true when the file at path is a lock file as tryLock makes it: a disk file, no reparse point,
// its owner and every grant in its ACL for Administrators, SYSTEM or this account.
bool isSoundLockFile(const std::wstring& path);

} // namespace filelockapi
