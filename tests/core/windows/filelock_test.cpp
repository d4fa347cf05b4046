// Checks the Win32 lock of FileLock against a real Windows API, across processes: this program
// and children of it. Plain C++ without Qt, so it builds with the cross tool chain alone. Exit
// status 0 when all pass.
// KV_LOCK_FIXTURE names a folder that run_filelock_test.sh prepared from the Linux side (Wine
// cannot create links): filelink\kv_updater_2.lock -> ..\target.txt and
// dirlink\kv_updater_2.lock -> ..\linked (a folder holding inside.txt).
#include "core/filelockapi_win.h"

#include <aclapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok)
        ++failures;
}

enum ChildExit : DWORD { ChildLocked = 10, ChildBusy = 11, ChildUnavailable = 12, ChildRefused = 13 };

std::wstring self()
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

bool startChild(const std::wstring& arguments, bool inheritHandles, PROCESS_INFORMATION* process)
{
    std::wstring commandLine = L"\"" + self() + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    *process = {};
    return CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &startup,
                          process);
}

DWORD waitForChild(PROCESS_INFORMATION& process)
{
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

std::vector<BYTE> tokenUser()
{
    std::vector<BYTE> buffer;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return buffer;
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    buffer.resize(needed);
    if (needed == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed))
        buffer.clear();
    CloseHandle(token);
    return buffer;
}

// Every grant of the file's ACL is for Administrators, SYSTEM or this account: no other user can
// open it, for reading neither. A file without an ACL grants everyone.
bool onlyTrustedGrants(const std::wstring& path)
{
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size);
    size = sizeof system;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size);
    const std::vector<BYTE> user = tokenUser();
    if (user.empty())
        return false;
    const PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    bool trusted = acl != nullptr && acl->AceCount > 0;
    for (DWORD i = 0; trusted && i < acl->AceCount; ++i) {
        void* entry = nullptr;
        GetAce(acl, i, &entry);
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const PSID sid = PSID(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart);
        trusted = EqualSid(sid, PSID(administrators)) || EqualSid(sid, PSID(system)) || EqualSid(sid, self);
    }
    LocalFree(descriptor);
    return trusted;
}

std::string readAll(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "(missing)";
    char buffer[256];
    DWORD read = 0;
    ReadFile(file, buffer, sizeof buffer, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
}

void makePlainFile(const std::wstring& path)
{
    // The system's default security, as an updater before the lock's own ACL made it.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(file);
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
        case filelockapi::Result::Refused:
            return ChildRefused;
        }
    }
    // Another user's way in: the file opened for reading only, and that handle locked.
    if (mode == L"holdread" && argc == 4) {
        handle = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at = {};
        if (handle == INVALID_HANDLE_VALUE
            || !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return ChildUnavailable;
        HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
        SetEvent(held);
        Sleep(INFINITE);
    }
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
    check(startChild(L"sleep", true, &sleeper), "a child inheriting handles is started");
    CloseHandle(held);
    check(tryLock(path, &held) == filelockapi::Result::Locked, "the child did not inherit the lock");
    CloseHandle(held);
    TerminateProcess(sleeper.hProcess, 9);
    waitForChild(sleeper);

    // A holder that is killed leaves the file but not the lock.
    const std::wstring eventName = L"Local\\kv_filelock_held_" + std::to_wstring(GetCurrentProcessId());
    HANDLE heldEvent = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    PROCESS_INFORMATION holder;
    check(startChild(L"hold \"" + path + L"\" " + eventName, false, &holder), "a holder is started");
    check(WaitForSingleObject(heldEvent, 60000) == WAIT_OBJECT_0, "the holder has the lock");
    check(tryLock(path, &held) == filelockapi::Result::Busy, "refused while the holder lives");
    TerminateProcess(holder.hProcess, 9);
    waitForChild(holder);
    check(tryLock(path, &held) == filelockapi::Result::Locked, "the system released the killed holder's lock");
    CloseHandle(held);
    CloseHandle(heldEvent);

    DWORD error = 0;
    check(filelockapi::tryLock(folder + L"\\missing\\run.lock", &held, &error) == filelockapi::Result::Unavailable
              && error != 0,
          "a lock file that cannot be made is unavailable, with the system's error");

    check(onlyTrustedGrants(path), "the lock file grants Administrators, SYSTEM and this account only");

    // A lock file of an older updater, with the folder's rights: another user holds it through a
    // handle for reading. It cannot be moved over while that handle is open, so the run is refused
    // with the name; once that holder is gone it is replaced by one only this account can take.
    const std::wstring legacy = folder + L"\\legacy.lock";
    makePlainFile(legacy);
    check(!onlyTrustedGrants(legacy), "a file made with the default security grants others too");
    const std::wstring readerEvent = L"Local\\kv_filelock_reader_" + std::to_wstring(GetCurrentProcessId());
    HANDLE readerHeld = CreateEventW(nullptr, TRUE, FALSE, readerEvent.c_str());
    PROCESS_INFORMATION reader;
    check(startChild(L"holdread \"" + legacy + L"\" " + readerEvent, false, &reader), "a reader is started");
    check(WaitForSingleObject(readerHeld, 60000) == WAIT_OBJECT_0, "the reader locks the file through its read handle");
    std::wstring errorPath;
    error = 0;
    const filelockapi::Result whileRead = filelockapi::tryLock(legacy, &held, &error, &errorPath);
    check(whileRead == filelockapi::Result::Refused && error != 0 && errorPath == legacy,
          "a lock that another user holds for reading is refused, naming it, and not waited for");
    TerminateProcess(reader.hProcess, 9);
    waitForChild(reader);
    CloseHandle(readerHeld);
    check(tryLock(legacy, &held) == filelockapi::Result::Locked, "without the reader it is replaced and locked");
    check(onlyTrustedGrants(legacy), "the replacement grants Administrators, SYSTEM and this account only");
    check(GetFileAttributesW((legacy + L".kvnew").c_str()) == INVALID_FILE_ATTRIBUTES, "nothing is left beside it");
    CloseHandle(held);
    DeleteFileW(legacy.c_str());

    // A folder at the name stays as it is, and the run is refused: it never goes on unlocked.
    const std::wstring asFolder = folder + L"\\folder.lock";
    CreateDirectoryW(asFolder.c_str(), nullptr);
    makePlainFile(asFolder + L"\\inside.txt");
    error = 0;
    check(filelockapi::tryLock(asFolder, &held, &error, &errorPath) == filelockapi::Result::Refused && error != 0,
          "a folder at the lock's name is refused");
    check(GetFileAttributesW((asFolder + L"\\inside.txt").c_str()) != INVALID_FILE_ATTRIBUTES,
          "the folder is left as it was");
    DeleteFileW((asFolder + L"\\inside.txt").c_str());
    RemoveDirectoryW(asFolder.c_str());

    wchar_t fixture[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"KV_LOCK_FIXTURE", fixture, MAX_PATH)) {
        const std::wstring root = fixture;
        // Wine shows a link to a file as that file: replaced all the same, the target unchanged.
        const std::wstring fileLink = root + L"\\filelink\\kv_updater_2.lock";
        check(tryLock(fileLink, &held) == filelockapi::Result::Locked, "a link to a file at the name is replaced");
        check(onlyTrustedGrants(fileLink), "what now stands there grants only the trusted accounts");
        CloseHandle(held);
        check(readAll(root + L"\\target.txt") == "target\n", "the link's target is unchanged");
        // A link to a folder: replaced where the system removes the link itself, refused where it
        // cannot (Wine); never locked through, never passed over.
        const std::wstring folderLink = root + L"\\dirlink\\kv_updater_2.lock";
        const filelockapi::Result throughFolderLink = filelockapi::tryLock(folderLink, &held, &error, &errorPath);
        check(throughFolderLink == filelockapi::Result::Locked || throughFolderLink == filelockapi::Result::Refused,
              "a link to a folder at the name is replaced or refused");
        if (throughFolderLink == filelockapi::Result::Locked)
            CloseHandle(held);
        check(readAll(root + L"\\linked\\inside.txt") == "inside\n", "the linked folder is unchanged");
    } else {
        check(false, "KV_LOCK_FIXTURE names the links prepared on the Linux side");
    }

    DeleteFileW(path.c_str());
    RemoveDirectoryW(folder.c_str());
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
