// Checks the Win32 lock of FileLock against a real Windows API, across processes: this program
// and children of it. Plain C++ without Qt, so it builds with the cross tool chain alone. Exit
// status 0 when all pass.
#include "core/filelockapi_win.h"

#include <cstdio>
#include <string>

namespace {

// Failed checks so far; wmain returns exit status 1 unless this is still zero.
int failures = 0;

// A failure is printed and counted but does not stop the run, so the later checks still execute.
void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok)
        ++failures;
}

// Exit codes with which a child reports its lock result. They differ from 0 (childAttempt could
// not start it), 2 (arguments not understood) and 9 (terminated by the parent), so those cases
// cannot pass for a result.
enum ChildExit : DWORD { ChildLocked = 10, ChildBusy = 11, ChildUnavailable = 12 };

std::wstring self()
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

// Runs this same executable with the given arguments. On success the caller owns both handles in
// process and hands them to waitForChild, which closes them.
bool startChild(const std::wstring& arguments, bool inheritHandles, PROCESS_INFORMATION* process)
{
    std::wstring commandLine = L"\"" + self() + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    *process = {};
    // CreateProcessW may write into its command line, hence the pointer into a mutable local
    // string.
    return CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &startup,
                          process);
}

DWORD waitForChild(PROCESS_INFORMATION& process)
{
    // If the child is still running after a minute, the code read below is STILL_ACTIVE (259),
    // which matches no ChildExit value.
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// A child's one attempt at the lock, as its exit code.
DWORD childAttempt(const std::wstring& path)
{
    PROCESS_INFORMATION process;
    if (!startChild(L"try \"" + path + L"\"", false, &process))
        return 0;
    return waitForChild(process);
}

filelockapi::Result tryLock(const std::wstring& path, HANDLE* handle)
{
    DWORD error = 0;
    return filelockapi::tryLock(path, handle, &error);
}

int child(int argc, wchar_t** argv)
{
    const std::wstring mode = argv[1];
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (mode == L"try" && argc == 3) {
        switch (tryLock(argv[2], &handle)) {
        case filelockapi::Result::Locked:
            return ChildLocked;
        case filelockapi::Result::Busy:
            return ChildBusy;
        case filelockapi::Result::Unavailable:
            return ChildUnavailable;
        }
    }
    // Signals the named event only once the lock is taken, then sleeps until the parent terminates
    // it; the handle is never closed here.
    if (mode == L"hold" && argc == 4) {
        if (tryLock(argv[2], &handle) != filelockapi::Result::Locked)
            return ChildBusy;
        HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
        SetEvent(held);
        Sleep(INFINITE);
    }
    if (mode == L"sleep") {
        Sleep(INFINITE);
    }
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1)
        return child(argc, argv);

    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"kv_filelock_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\kv_updater_2.lock";

    HANDLE held = INVALID_HANDLE_VALUE;
    check(tryLock(path, &held) == filelockapi::Result::Locked, "the first holder gets the lock and makes the file");
    check(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, "the lock file exists");
    check(childAttempt(path) == ChildBusy, "another process is refused while it is held");
    HANDLE second = INVALID_HANDLE_VALUE;
    check(tryLock(path, &second) == filelockapi::Result::Busy, "a second lock in the same process is refused too");
    CloseHandle(held);
    check(childAttempt(path) == ChildLocked, "closing the handle releases the lock");

    // A program started while the lock is held must not keep it after this process lets go.
    check(tryLock(path, &held) == filelockapi::Result::Locked, "locked again");
    PROCESS_INFORMATION sleeper;
    // Inheritance is switched on, so an inheritable lock handle would be copied into the sleeper,
    // and the lock would outlive the CloseHandle below.
    check(startChild(L"sleep", true, &sleeper), "a child inheriting handles is started");
    CloseHandle(held);
    check(tryLock(path, &held) == filelockapi::Result::Locked, "the child did not inherit the lock");
    CloseHandle(held);
    TerminateProcess(sleeper.hProcess, 9);
    waitForChild(sleeper);

    // A holder that is killed leaves the file but not the lock.
    const std::wstring eventName = L"Local\\kv_filelock_held_" + std::to_wstring(GetCurrentProcessId());
    // Manual-reset and unsignalled at first. It must exist before the holder starts, because the
    // child only opens it by name.
    HANDLE heldEvent = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    PROCESS_INFORMATION holder;
    check(startChild(L"hold \"" + path + L"\" " + eventName, false, &holder), "a holder is started");
    check(WaitForSingleObject(heldEvent, 60000) == WAIT_OBJECT_0, "the holder has the lock");
    check(tryLock(path, &held) == filelockapi::Result::Busy, "refused while the holder lives");
    TerminateProcess(holder.hProcess, 9);
    // TerminateProcess only starts the ending; without this wait the next attempt could still meet
    // the holder's lock.
    waitForChild(holder);
    check(tryLock(path, &held) == filelockapi::Result::Locked, "the system released the killed holder's lock");
    CloseHandle(held);
    CloseHandle(heldEvent);

    // Starts at zero so that a nonzero value shows tryLock stored an error. The folder "missing"
    // is never made.
    DWORD error = 0;
    check(filelockapi::tryLock(folder + L"\\missing\\run.lock", &held, &error) == filelockapi::Result::Unavailable
              && error != 0,
          "a lock file that cannot be made is unavailable, with the system's error");

    // RemoveDirectoryW only removes an empty folder, so the file goes first.
    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
