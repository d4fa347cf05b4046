// Checks the Windows system-call layer of the platform helpers against a real Windows API.
// Plain C++ without Qt, so it builds with the cross tool chain alone. Exit status 0 when all pass.
#include "install/winapi_win.h"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs a set of checks over the winapi functions and prints one PASS or FAIL line per check. The
// main entry builds a scratch folder named after the process id and hands it to the test functions
// that need files; a shared counter collects the failures and decides the exit status. The same
// executable also plays the child process: started again with a special first argument, it idles
// or writes a report instead of testing. Parent and child exchange answers through report files in
// the scratch folder, which the parent polls for.
int failures = 0;

// Records a result and carries on, so one failed check does not hide the later ones. It prints,
// and any call may change the thread's last error, so callers that test an error code read
// GetLastError before they come here.
void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok)
        ++failures;
}

// Wine keeps file times in a Linux file system, which has no settable creation time.
bool runsOnWine()
{
    // GetModuleHandleW adds no reference to the module, so there is nothing to release. The export
    // looked up here exists in Wine's ntdll and not in the one Windows ships.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// For console output only: each character from 128 upwards becomes a question mark, so "für"
// prints as "f?r". Comparisons use the wide text instead.
std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += (c < 128) ? char(c) : '?';
    return out;
}

std::int64_t value(const FILETIME& time)
{
    // The high half is widened to 64 bits before the shift; a 32-bit value cannot be shifted by
    // 32. High 1 and low 5 give 4294967301.
    return std::int64_t((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Lets Windows itself convert a UTC calendar time, as a second opinion on fileTimeFromUnixMsecs. A
// refused date gives -1, which equals none of the expected values, so the check using it fails.
std::int64_t systemFileTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                            WORD msecs)
{
    SYSTEMTIME system = {};
    system.wYear = year;
    system.wMonth = month;
    system.wDay = day;
    system.wHour = hour;
    system.wMinute = minute;
    system.wSecond = second;
    system.wMilliseconds = msecs;
    FILETIME file = {};
    if (!SystemTimeToFileTime(&system, &file))
        return -1;
    return value(file);
}

struct Times {
    // In file time units of 100 nanoseconds since 1601. The -1 marks a time that was not read; 0
    // would not do, since it is a real file time and also means "leave as it is" to the setters.
    std::int64_t created = -1, accessed = -1, modified = -1;
};

void printTimes(const char* label, const Times& times)
{
    // The casts match %lld whatever type std::int64_t stands for on the tool chain.
    std::printf("  %s: created %lld accessed %lld modified %lld\n", label, (long long)times.created,
                (long long)times.accessed, (long long)times.modified);
}

// Access and modification time must match; the creation time too, except on Wine, where the
// difference is only reported.
bool sameTimes(const Times& actual, const Times& wanted)
{
    // On Wine a mismatch falls through to the return below, so access and modification time still
    // decide the result.
    if (actual.created != wanted.created) {
        printTimes("wanted", wanted);
        printTimes("actual", actual);
        if (!runsOnWine())
            return false;
        std::printf("  NOTE: Wine does not keep the creation time that was set\n");
    }
    return actual.accessed == wanted.accessed && actual.modified == wanted.modified;
}

// Reads the times by path, without a handle of its own to open and close. If the file cannot be
// queried, the three values stay at -1 and the comparison with real times fails.
Times timesOf(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    Times times;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        times.created = value(data.ftCreationTime);
        times.accessed = value(data.ftLastAccessTime);
        times.modified = value(data.ftLastWriteTime);
    }
    return times;
}

// Replaces an existing file and writes the content up to, but without, its terminating zero. The
// handle is closed even when the write fails, because it shares nothing and would block later
// opens of the same path.
bool createFile(const std::wstring& path, const char* content)
{
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(handle, content, DWORD(std::strlen(content)), &written, nullptr);
    CloseHandle(handle);
    return ok;
}

// Path of the running program, used both to start copies of it and as the path expected in the
// process list.
std::wstring ownExecutable()
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

// Catalogue-like times: 2017-03-04 05:06:07.089 UTC and two neighbours.
const std::int64_t kCreated = fileTimeFromUnixMsecs(1488603967089LL - 86400000LL);
// In file time units this is 131330775670890000. The creation time lies one day before it and the
// access time one hour after it, so three distinct values reveal a setter that mixes up its
// arguments.
const std::int64_t kModified = fileTimeFromUnixMsecs(1488603967089LL);
const std::int64_t kAccessed = fileTimeFromUnixMsecs(1488603967089LL + 3600000LL);

void testErrorText(const std::wstring& folder)
{
    // A folder cannot be opened as a file: access denied, also for a process with all rights.
    const HANDLE handle = CreateFileW(folder.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    // The text is fetched straight after the failing open, because errorText(0) goes by the
    // thread's last error. GetLastError comes second, so the check below also requires that
    // errorText leaves that error in place.
    const std::wstring text = winapi::errorText(0);
    const DWORD error = GetLastError();
    check(handle == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED,
          "opening a folder without backup semantics fails with error 5");
    std::printf("  error 5 text: \"%s\"\n", narrow(text).c_str());
    check(text == winapi::errorText(5), "errorText(0) right after the failure is the text of error 5");
    check(!text.empty() && text.compare(0, 14, L"Unknown Error ") != 0, "error 5 has a system text");
    // An empty text fails here too: its size minus one wraps round to npos, which is also what
    // find_last_of returns when it finds nothing.
    check(text.find_last_of(L"\r\n ") != text.size() - 1, "the text has no trailing line break");

    // In decimal this is 536870912 + 4660 = 536875572, the number expected in the text below.
    const std::uint32_t unknown = 0x20001234u;   // customer bit set: never a system code
    check(winapi::errorText(unknown) == L"Unknown Error 536875572", "an unknown code gives \"Unknown Error <decimal>\"");
}

void testFileTimeConversion()
{
    check(fileTimeFromUnixMsecs(-kMsecsFrom1601To1970) == 0, "1601-01-01 00:00:00 UTC is file time 0");
    // 11644473600000 milliseconds lie between 1601 and 1970; times 10000 units each, that is the
    // number here.
    check(fileTimeFromUnixMsecs(0) == 116444736000000000LL, "1970-01-01 00:00:00 UTC is 116444736000000000");
    check(systemFileTime(1601, 1, 1, 0, 0, 0, 0) == 0, "the system agrees on 1601-01-01");
    check(systemFileTime(1970, 1, 1, 0, 0, 0, 0) == 116444736000000000LL, "the system agrees on 1970-01-01");
    check(systemFileTime(2017, 3, 4, 5, 6, 7, 89) == kModified, "the system agrees on 2017-03-04 05:06:07.089");
}

// Covers the path, descriptor and folder variants of setting times, then the failures. The steps
// on times.txt build on each other: each compares with what the previous one left.
void testSetFileTimes(const std::wstring& folder)
{
    const std::wstring file = folder + L"\\times.txt";
    check(createFile(file, "content"), "test file created");
    check(winapi::setFileTimesOfPath(file, false, kCreated, kAccessed, kModified), "setting times by path succeeds");
    const Times byPath = timesOf(file);
    check(sameTimes(byPath, Times{kCreated, kAccessed, kModified}), "all three times read back exactly");

    check(winapi::setFileTimesOfPath(file, false, 0, 0, 0), "all times 0 succeeds");
    const Times unchanged = timesOf(file);
    // Compared with the times read back before, not with the constants, so a creation time that
    // Wine did not take over still counts as unchanged.
    check(sameTimes(unchanged, byPath), "all times 0 leave the times as they were");

    // 10000000 units are one second, enough to tell the new modification time from the old one.
    check(winapi::setFileTimesOfPath(file, false, 0, 0, kModified + 10000000LL), "only the modification time");
    const Times partly = timesOf(file);
    check(sameTimes(partly, Times{byPath.created, byPath.accessed, kModified + 10000000LL}),
          "a single time is set, the 0 ones stay");

    const std::wstring opened = folder + L"\\opened.txt";
    const int descriptor = _wopen(opened.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
    check(descriptor >= 0, "file opened through the C run time");
    // The body goes in before the times are set, since a write would itself move the modification
    // time.
    check(_write(descriptor, "body", 4) == 4, "body written through the descriptor");
    check(winapi::setFileTimesOfDescriptor(descriptor, kCreated, kAccessed, kModified),
          "setting times through the descriptor succeeds");
    // Closed before reading back, because the point is that closing the descriptor does not
    // replace the times with the current one.
    _close(descriptor);
    const Times byDescriptor = timesOf(opened);
    check(sameTimes(byDescriptor, Times{kCreated, kAccessed, kModified}),
          "times set through the descriptor survive closing");
    check(!winapi::setFileTimesOfDescriptor(-1, kCreated, kAccessed, kModified), "a bad descriptor fails");

    const std::wstring subfolder = folder + L"\\sub";
    CreateDirectoryW(subfolder.c_str(), nullptr);
    // The outcome is only printed, not checked. Windows opens a folder handle only with backup
    // semantics, which the next check asks for through the second argument.
    const bool withoutBackup = winapi::setFileTimesOfPath(subfolder, false, kCreated, kAccessed, kModified);
    std::printf("  folder opened without backup semantics: %s (error %lu)\n",
                withoutBackup ? "succeeded" : "failed", withoutBackup ? 0ul : GetLastError());
    check(winapi::setFileTimesOfPath(subfolder, true, kCreated, kAccessed, kModified),
          "a folder opened with backup semantics takes its times");
    const Times ofFolder = timesOf(subfolder);
    check(sameTimes(ofFolder, Times{kCreated, kAccessed, kModified}), "the folder's times read back exactly");

    // Share mode 0 keeps others from opening the file while this handle lives; it provides the
    // sharing violation expected below.
    const HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    check(holder != INVALID_HANDLE_VALUE, "file held open without sharing");
    const bool shared = winapi::setFileTimesOfPath(file, false, kCreated, kAccessed, kModified);
    // Saved at once, since both the check and the printing that follow may change the last error.
    const DWORD error = GetLastError();
    check(!shared && error == ERROR_SHARING_VIOLATION, "a file held without sharing fails with error 32");
    std::printf("  sharing violation text: \"%s\"\n", narrow(winapi::errorText(error)).c_str());
    CloseHandle(holder);

    check(!winapi::setFileTimesOfPath(folder + L"\\missing.txt", false, kCreated, kAccessed, kModified),
          "a missing file fails");
}

void testMakeWritable(const std::wstring& folder)
{
    const std::wstring file = folder + L"\\locked.txt";
    createFile(file, "x");
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    // Proves the starting state; without it the check after makeWritable could pass on a file that
    // was never read-only.
    check((GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY) != 0, "file is read-only");
    winapi::makeWritable(file);
    check((GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY) == 0, "makeWritable clears the read-only attribute");
}

// Reads the whole file in pieces of up to 256 bytes; a successful read of 0 bytes marks the end. A
// file that cannot be opened gives an empty string, the same as an empty file, so callers compare
// with text that is not empty.
std::string contentOf(const std::wstring& path)
{
    std::string content;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return content;
    char buffer[256];
    DWORD read = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read > 0)
        content.append(buffer, read);
    CloseHandle(handle);
    return content;
}

// The writer's last step: a read-only target made replaceable, then replaced in one rename.
void testReplaceEntry(const std::wstring& folder)
{
    const std::wstring target = folder + L"\\program.dll";
    const std::wstring fresh = folder + L"\\program.dll.new";
    createFile(target, "old");
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
    createFile(fresh, "new");
    // Windows refuses to rename over a read-only file (Wine does not).
    check(winapi::clearReadOnlyOfFile(target) && (GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY) == 0,
          "clearReadOnlyOfFile clears the read-only attribute");
    check(winapi::replaceEntry(fresh, target), "replaceEntry succeeds");
    // Checks both halves of a rename: the new content is under the target's name, and the source
    // name is gone. A mere copy would fail the second half.
    check(contentOf(target) == "new" && GetFileAttributesW(fresh.c_str()) == INVALID_FILE_ATTRIBUTES,
          "the new file is in the target's place, under the target's name only");
    // A missing file counts as success, so a caller can clear the attribute without first asking
    // whether the target exists.
    check(winapi::clearReadOnlyOfFile(folder + L"\\missing.dll"), "nothing to clear for a missing file");
    createFile(fresh, "newer");
    check(winapi::replaceEntry(fresh, folder + L"\\added.dll") && contentOf(folder + L"\\added.dll") == "newer",
          "replaceEntry puts a file where there was none");
}

// Starts this program again with one argument. On success the caller owns both handles in the
// process structure and must close them; an idle child must also be terminated, as it does not end
// by itself.
bool startChild(const wchar_t* argument, PROCESS_INFORMATION& process)
{
    // The quotes keep a program path with blanks in one piece, as no separate application name is
    // passed. The string is a local, writable one because CreateProcessW may modify the command
    // line it is given.
    std::wstring commandLine = L"\"" + ownExecutable() + L"\" " + argument;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    return CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process) != FALSE;
}

bool samePath(const std::wstring& a, const std::wstring& b)
{
    // Ignores upper and lower case, as Windows paths do, so a different spelling of the drive
    // letter or a folder does not count as another program.
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// This process and an idle child of the same program are listed with the program's path.
void testRunningProcessImages()
{
    PROCESS_INFORMATION child = {};
    check(startChild(L"--idle", child), "an idle child started");
    WaitForInputIdle(child.hProcess, 2000);
    bool ownListed = false;
    bool childListed = false;
    for (const winapi::ProcessImage& image : winapi::runningProcessImages()) {
        if (image.pid == GetCurrentProcessId())
            ownListed = samePath(image.path, ownExecutable());
        if (image.pid == child.dwProcessId)
            childListed = samePath(image.path, ownExecutable());
    }
    check(ownListed, "this process is listed with its program's path");
    check(childListed, "a running child is listed with its program's path");
    TerminateProcess(child.hProcess, 0);
    // TerminateProcess only starts the ending. Without this wait the second listing could still
    // contain the child.
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    bool endedListed = false;
    for (const winapi::ProcessImage& image : winapi::runningProcessImages())
        endedListed = endedListed || image.pid == child.dwProcessId;
    check(!endedListed, "an ended child is no longer listed");
}

void testProcessHasWindow()
{
    check(!winapi::processHasWindow(0), "process 0 has no window");

    PROCESS_INFORMATION child = {};
    check(startChild(L"--idle", child), "a child without windows started");
    // The child only sleeps; give the system the moment it needs to set the process up.
    WaitForInputIdle(child.hProcess, 5000);
    check(!winapi::processHasWindow(child.dwProcessId), "a process without windows has none");
    TerminateProcess(child.hProcess, 0);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);

    // STATIC is a class the system already provides, so no window class has to be registered.
    // Without the visible style the window stays hidden, and having no parent makes it top-level.
    const HWND window = CreateWindowExW(0, L"STATIC", L"hidden", WS_OVERLAPPED, 0, 0, 10, 10,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    check(window != nullptr, "a hidden top-level window created");
    check(window && !IsWindowVisible(window), "the window is hidden");
    check(winapi::processHasWindow(GetCurrentProcessId()), "a process whose only window is hidden has a window");
    if (window)
        DestroyWindow(window);
}

void testElevation(const std::wstring& folder)
{
    // Printed but not checked, since the test may be started with or without elevated rights.
    const bool elevated = winapi::isProcessElevated();
    std::printf("  isProcessElevated: %s\n", elevated ? "true" : "false");

    // The started copy writes "1" or "0" to this file. It appears under this name only once
    // complete, so its existence is the signal; the loop below waits up to 600 times 100 ms, about
    // a minute.
    const std::wstring report = folder + L"\\elevation.txt";
    const std::wstring parameters = L"--report-elevation \"" + report + L"\"";
    check(winapi::startElevated(ownExecutable(), parameters), "startElevated starts the executable");
    // ShellExecuteW gives no process handle to wait on; the child writes its answer and ends.
    for (int i = 0; i < 600 && GetFileAttributesW(report.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(100);
    Sleep(200);
    // Stays a question mark when no report arrives, which fails the check just as "0" does.
    char answer = '?';
    if (FILE* in = _wfopen(report.c_str(), L"rb")) {
        answer = char(std::fgetc(in));
        std::fclose(in);
    }
    std::printf("  isProcessElevated in the started process: %c\n", answer);
    check(answer == '1', "the process started through startElevated is elevated");

    check(!winapi::startElevated(folder + L"\\missing.exe", L""), "startElevated of a missing file fails");
    std::printf("  its reason: \"%s\"\n", narrow(winapi::errorText(0)).c_str());
}

// Values a Windows file name can hold and values it cannot: each must come back as one argument.
const std::vector<std::wstring> awkwardArguments{
    L"--product", L"3", L"--offline", L"C:\\Kontovia Updates\\offline 2027.dat", L"--", L"",
    L"a \"quoted\" --mode 1 --conf evil.xml", L"trailing\\", L"space then backslash \\", L"\\\"", L"tab\there"};

// Takes a parameter text apart with the system's own parser, as the counterpart of
// commandLineText. The loop skips the placeholder program name and yields nothing if parsing
// failed.
std::vector<std::wstring> splitLikeTheShell(const std::wstring& parameters)
{
    int count = 0;
    // The first value is the program name, which follows rules of its own.
    LPWSTR* values = CommandLineToArgvW((L"program " + parameters).c_str(), &count);
    std::vector<std::wstring> result;
    for (int i = 1; values && i < count; ++i)
        result.push_back(values[i]);
    // The array and its strings are one allocation, so they are freed together, after the values
    // have been copied. LocalFree accepts null.
    LocalFree(values);
    return result;
}

void testCommandLineText()
{
    check(winapi::commandLineText({L"--product", L"3"}) == L"--product 3", "plain arguments stay unquoted");
    check(winapi::commandLineText({L"--offline", L"C:\\Eigene Dateien\\update.dat"})
              == L"--offline \"C:\\Eigene Dateien\\update.dat\"",
          "a path with a blank stands in double quotes");
    // The round trip matters more than the exact quoting: an empty value, embedded quotes and
    // backslashes before a closing quote must each come back as the same single argument.
    check(splitLikeTheShell(winapi::commandLineText(awkwardArguments)) == awkwardArguments,
          "CommandLineToArgvW splits the text back into the same arguments");
}

void testStartElevatedArguments(const std::wstring& folder)
{
    const std::wstring report = folder + L"\\arguments.txt";
    // The first two entries are for the child's own use, the mode and the report path; the awkward
    // values follow from its third argument on.
    std::vector<std::wstring> arguments{L"--report-arguments", report};
    arguments.insert(arguments.end(), awkwardArguments.begin(), awkwardArguments.end());
    check(winapi::startElevated(ownExecutable(), winapi::commandLineText(arguments)),
          "startElevated starts the executable with a list of arguments");
    for (int i = 0; i < 600 && GetFileAttributesW(report.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(100);
    Sleep(200);
    std::wstring received;
    if (FILE* in = _wfopen(report.c_str(), L"rb")) {
        wchar_t buffer[4096] = {};
        // fread counts in wide characters here, so its result is the length of the text. Reading
        // 4095 leaves the buffer's last element zero.
        received.assign(buffer, std::fread(buffer, sizeof(wchar_t), 4095, in));
        std::fclose(in);
    }
    std::wstring expected;
    // Rebuilds the child's report: each argument followed by a line feed. None of the values
    // contains a line feed, so the borders stay clear, and an empty argument shows up as a bare
    // line feed.
    for (const std::wstring& argument : awkwardArguments)
        expected += argument + L'\n';
    check(received == expected, "the started process receives exactly these arguments");
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // The child modes are handled before any test runs. A child that fell through to the tests
    // would start children of its own. This one sleeps until the parent terminates it.
    if (argc >= 2 && std::wstring(argv[1]) == L"--idle") {
        Sleep(INFINITE);
        return 0;
    }
    if (argc >= 3 && std::wstring(argv[1]) == L"--report-elevation") {
        // Written under a temporary name and then renamed, so the polling parent cannot find a
        // report that is still empty.
        const std::wstring temporary = std::wstring(argv[2]) + L".part";
        createFile(temporary, winapi::isProcessElevated() ? "1" : "0");
        MoveFileW(temporary.c_str(), argv[2]);
        return 0;
    }

    if (argc >= 3 && std::wstring(argv[1]) == L"--report-arguments") {
        const std::wstring temporary = std::wstring(argv[2]) + L".part";
        // Binary mode keeps the wide characters as they are; text mode would insert a carriage
        // return before each line feed byte.
        if (FILE* out = _wfopen(temporary.c_str(), L"wb")) {
            for (int i = 3; i < argc; ++i) {
                const std::wstring line = std::wstring(argv[i]) + L'\n';
                std::fwrite(line.data(), sizeof(wchar_t), line.size(), out);
            }
            std::fclose(out);
        }
        MoveFileW(temporary.c_str(), argv[2]);
        return 0;
    }

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so the name can be appended directly. The
    // process id keeps runs at the same time in separate folders.
    const std::wstring folder = std::wstring(temp) + L"winapi_test_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);

    testErrorText(folder);
    testFileTimeConversion();
    testSetFileTimes(folder);
    testMakeWritable(folder);
    testReplaceEntry(folder);
    testProcessHasWindow();
    testRunningProcessImages();
    testElevation(folder);
    testCommandLineText();
    testStartElevatedArguments(folder);

    std::printf("%d failure(s)\n", failures);
    // The counter becomes 0 or 1 rather than the exit status itself, so the result stays plain
    // pass or fail whatever the number of failures.
    return failures == 0 ? 0 : 1;
}
