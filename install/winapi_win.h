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
