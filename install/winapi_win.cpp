#include "install/winapi_win.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <io.h>
#include <sys/stat.h>

namespace winapi {
namespace {

// Splits the value into its two 32-bit halves: 0x0000000100000002 gives low 2 and high 1, and 0
// gives zero in both.
FILETIME toFILETIME(std::int64_t value)
{
    const auto bits = static_cast<std::uint64_t>(value);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(bits & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(bits >> 32);
    return time;
}

// The times come as created, accessed, modified, the order SetFileTime takes. All three have one
// type, so a swapped pair would still compile.
bool setTimes(HANDLE handle, std::int64_t created, std::int64_t accessed, std::int64_t modified)
{
    const FILETIME creation = toFILETIME(created);
    const FILETIME lastAccess = toFILETIME(accessed);
    const FILETIME lastWrite = toFILETIME(modified);
    return SetFileTime(handle, &creation, &lastAccess, &lastWrite) != FALSE;
}

// For "ab\r\n" first is 0 and last is 1, so two characters remain. Text of nothing but blanks
// returns early, because npos is no usable start for substr.
std::wstring trimmed(const std::wstring& text)
{
    const wchar_t* const space = L" \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::wstring::npos)
        return std::wstring();
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The enumeration callback has no context of its own beyond the parameter, hence process-wide.
bool windowFound = false;

BOOL CALLBACK matchWindowProcess(HWND window, LPARAM pid)
{
    DWORD owner = 0;
    // A window that went away meanwhile reports no owner; it must not count as process 0's.
    if (GetWindowThreadProcessId(window, &owner) != 0 && owner == static_cast<DWORD>(pid)) {
        windowFound = true;
        // Ends the enumeration at the first match. EnumWindows then returns FALSE too, as it does
        // on an error, so the answer travels in windowFound.
        return FALSE;
    }
    return TRUE;
}

} // namespace

std::wstring errorText(std::uint32_t code)
{
    if (code == 0)
        code = GetLastError();
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the cast of the
    // pointer's address. IGNORE_INSERTS leaves placeholders such as %1 in the text, since no
    // values for them are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer)
        text = trimmed(std::wstring(buffer, length));
    if (text.empty())
        text = L"Unknown Error " + std::to_wstring(code);
    // The text was copied above, so the system's buffer can go; a null pointer does no harm here.
    LocalFree(buffer);
    return text;
}

bool isProcessElevated()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

bool setFileTimesOfPath(const std::wstring& path, bool isFolder,
                        std::int64_t created, std::int64_t accessed, std::int64_t modified)
{
    // CreateFileW opens a folder only with backup semantics.
    const DWORD flags = isFolder ? (FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL)
                                 : FILE_ATTRIBUTE_NORMAL;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = setTimes(handle, created, accessed, modified);
    // Closing must not hide the reason of a failed SetFileTime from errorText(0).
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return ok;
}

bool setFileTimesOfDescriptor(int descriptor,
                              std::int64_t created, std::int64_t accessed, std::int64_t modified)
{
    // The run time's invalid-parameter handler would end the process on a negative descriptor.
    if (descriptor < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    return setTimes(handle, created, accessed, modified);
}

bool setFileTimesOfHandle(void* handle, std::int64_t created, std::int64_t accessed, std::int64_t modified)
{
    return setTimes(static_cast<HANDLE>(handle), created, accessed, modified);
}

bool replaceEntry(const std::wstring& source, const std::wstring& target)
{
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool clearReadOnlyOfFile(const std::wstring& path)
{
    // Without delete sharing the name cannot be swapped for a link while the handle is open.
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    FILE_BASIC_INFO information = {};
    bool ok = GetFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information) != FALSE;
    // Asked by path as well: Wine reports a link as a reparse point only there, and its handle is
    // the file the link leads to.
    const DWORD byPath = GetFileAttributesW(path.c_str());
    const bool link = (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        || (byPath != INVALID_FILE_ATTRIBUTES && (byPath & FILE_ATTRIBUTE_REPARSE_POINT));
    if (ok && !link && (information.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        information.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
        if (information.FileAttributes == 0)
            information.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        // Zero times leave the file's times as they are.
        information.CreationTime.QuadPart = 0;
        information.LastAccessTime.QuadPart = 0;
        information.LastWriteTime.QuadPart = 0;
        information.ChangeTime.QuadPart = 0;
        ok = SetFileInformationByHandle(handle, FileBasicInfo, &information, sizeof information) != FALSE;
    }
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return ok;
}

bool processHasWindow(std::uint32_t pid)
{
    // A match from an earlier call would otherwise still stand.
    windowFound = false;
    EnumWindows(matchWindowProcess, static_cast<LPARAM>(pid));
    return windowFound;
}

namespace {
std::wstring imagePath(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::wstring();
    // Room for 4 * 260 = 1040 characters; a longer path makes the query fail and yields an empty
    // text.
    std::wstring path(MAX_PATH * 4, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, &path[0], &size))
        size = 0;
    CloseHandle(process);
    // The query replaced the buffer size with the path's length, without the closing null, so this
    // cuts off the unused rest.
    path.resize(size);
    return path;
}
} // namespace

std::vector<ProcessImage> runningProcessImages()
{
    std::vector<ProcessImage> images;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return images;
    PROCESSENTRY32W entry;
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // A process may have ended since the snapshot or refuse to be opened; its path is then
        // empty and it is left out.
        std::wstring path = imagePath(entry.th32ProcessID);
        if (!path.empty())
            images.push_back(ProcessImage{entry.th32ProcessID, std::move(path)});
    }
    CloseHandle(snapshot);
    return images;
}

void makeWritable(const std::wstring& path)
{
    _wchmod(path.c_str(), _S_IREAD | _S_IWRITE);
}

std::wstring commandLineText(const std::vector<std::wstring>& arguments)
{
    std::wstring text;
    for (const std::wstring& argument : arguments) {
        if (!text.empty())
            text += L' ';
        // Without quotes around it, an argument such as C:\dir keeps its backslashes as they are.
        if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            text += argument;
            continue;
        }
        text += L'"';
        // Length of the current run of backslashes, held back until the next character shows how
        // many to write. One backslash before a quote becomes 2 * 1 + 1 = 3 and then the quote;
        // one at the end of a quoted argument becomes 2.
        std::size_t backslashes = 0;
        for (const wchar_t c : argument) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes count as escapes only before a quote: double them there.
            text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
            backslashes = 0;
            text += c;
        }
        // ... and before the closing quote.
        text.append(2 * backslashes, L'\\');
        text += L'"';
    }
    return text;
}

bool startElevated(const std::wstring& executable, const std::wstring& parameters)
{
    const HINSTANCE result = ShellExecuteW(nullptr, L"runas", executable.c_str(),
                                           parameters.c_str(), nullptr, SW_SHOWNORMAL);
    // The result is a number in the guise of a handle and is never released. A declined elevation
    // prompt also gives a value of 32 or below.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

} // namespace winapi
