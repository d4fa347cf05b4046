#pragma once
#include "install/filetime.h"

#include <cstdint>
#include <string>
#include <vector>

// The Windows system calls behind winhelpers.h, with wide strings, integers and descriptors only
// (no Qt), so that this layer builds with a bare Windows tool chain and is tested on its own.
namespace winapi {

// FormatMessageW text of the code (0: GetLastError), trimmed; "Unknown Error <code>" when none.
std::wstring errorText(std::uint32_t code);

// The process token reports elevation; false when the token cannot be queried.
bool isProcessElevated();

// SetFileTime with file times as 64-bit values; 0 leaves that time unchanged.
// By path: opened without sharing, folders with backup semantics, closed again.
bool setFileTimesOfPath(const std::wstring& path, bool isFolder,
                        std::int64_t created, std::int64_t accessed, std::int64_t modified);
// Through a C run-time descriptor; its handle stays owned by whoever opened it.
bool setFileTimesOfDescriptor(int descriptor,
                              std::int64_t created, std::int64_t accessed, std::int64_t modified);

// SetFileTime through a Windows handle (a HANDLE); it stays owned by whoever opened it.
bool setFileTimesOfHandle(void* handle, std::int64_t created, std::int64_t accessed, std::int64_t modified);

// Puts source in target's place in one rename (MoveFileExW, replacing an existing target, on the
// disk before it returns). A link at target's name is replaced itself, never followed.
bool replaceEntry(const std::wstring& source, const std::wstring& target);

// Clears the read-only attribute of a file, which a rename could not replace otherwise. A reparse
// point at that name (a link) is left as it is, and so is what it leads to. true when the file is
// missing or not read-only.
bool clearReadOnlyOfFile(const std::wstring& path);

// A top-level window (hidden ones included) is owned by the process. Not reentrant.
bool processHasWindow(std::uint32_t pid);

// A running process and the full path of its program, as the system gives it.
struct ProcessImage {
    std::uint32_t pid = 0;
    std::wstring path;
};
// Every process whose program path can be read (this one included); others are left out.
std::vector<ProcessImage> runningProcessImages();

// _wchmod with owner read and write, which clears the read-only attribute.
void makeWritable(const std::wstring& path);

// The arguments as one parameter text that CommandLineToArgvW (and the C run time) splits back into
// exactly these values: an argument with a blank or a quote, or an empty one, stands in double
// quotes, with quotes and the backslashes before them escaped.
std::wstring commandLineText(const std::vector<std::wstring>& arguments);

// ShellExecuteW with "runas"; true when the shell reports success (a value above 32).
bool startElevated(const std::wstring& executable, const std::wstring& parameters);

} // namespace winapi
