#include "core/filelockapi_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace {

class Handle
{
public:
    explicit Handle(HANDLE value = INVALID_HANDLE_VALUE) : value(value) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE other = INVALID_HANDLE_VALUE)
    {
        if (value != INVALID_HANDLE_VALUE)
            CloseHandle(value);
        value = other;
    }
    HANDLE get() const { return value; }
    bool isOpen() const { return value != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        const HANDLE result = value;
        value = INVALID_HANDLE_VALUE;
        return result;
    }

private:
    HANDLE value;
};

// Who may hold the lock: Administrators, SYSTEM and this account.
class Trustees
{
public:
    Trustees()
    {
        DWORD size = sizeof administrators;
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size);
        size = sizeof system;
        CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size);
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            DWORD needed = 0;
            GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
            userBuffer.resize(needed);
            if (needed == 0 || !GetTokenInformation(token, TokenUser, userBuffer.data(), needed, &needed))
                userBuffer.clear();
            CloseHandle(token);
        }
    }

    PSID user() const
    {
        return userBuffer.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(userBuffer.data())->User.Sid;
    }

    bool trusted(PSID sid) const
    {
        return sid && IsValidSid(sid)
            && (EqualSid(sid, PSID(administrators)) || EqualSid(sid, PSID(system)) || (user() && EqualSid(sid, user())));
    }

    // The lock file's ACL, protected from what the folder passes on: full access for
    // Administrators and SYSTEM, and for this account where it is neither (an unelevated owner
    // of its own installation).
    std::wstring sddl() const
    {
        std::wstring text = L"D:P(A;;FA;;;BA)(A;;FA;;;SY)";
        BOOL administrator = FALSE;
        if (!user() || EqualSid(user(), PSID(system))
            || (CheckTokenMembership(nullptr, PSID(administrators), &administrator) && administrator))
            return text;
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(user(), &sid)) {
            text += L"(A;;FA;;;" + std::wstring(sid) + L")";
            LocalFree(sid);
        }
        return text;
    }

private:
    BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    BYTE system[SECURITY_MAX_SID_SIZE] = {};
    std::vector<BYTE> userBuffer;
};

// The owner and every grant of the file's ACL are trusted; a missing ACL grants everyone.
bool hasTrustedAcl(HANDLE file, const Trustees& trustees)
{
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &acl, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    bool trusted = acl && trustees.trusted(owner);
    ACL_SIZE_INFORMATION size = {};
    if (trusted && !GetAclInformation(acl, &size, sizeof size, AclSizeInformation))
        trusted = false;
    for (DWORD i = 0; trusted && i < size.AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(acl, i, &entry)) {
            trusted = false;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) || header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        // Any other kind of grant is not one this updater makes.
        trusted = header->AceType == ACCESS_ALLOWED_ACE_TYPE
               && trustees.trusted(PSID(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart));
    }
    LocalFree(descriptor);
    return trusted;
}

bool isSound(HANDLE file, const Trustees& trustees)
{
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information)
        && !(information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        && hasTrustedAcl(file, trustees);
}

bool isFolderOrLink(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// Any existing entry itself, never what a reparse point names; folders included.
Handle openEntry(const std::wstring& path, DWORD access)
{
    return Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool sameFile(const std::wstring& path, HANDLE held)
{
    const Handle named = openEntry(path, FILE_READ_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return named.isOpen() && GetFileInformationByHandle(named.get(), &a) && GetFileInformationByHandle(held, &b)
        && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh
        && a.nFileIndexLow == b.nFileIndexLow;
}

bool isSoundAt(const std::wstring& path, const Trustees& trustees)
{
    const Handle entry = openEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
    return entry.isOpen() && isSound(entry.get(), trustees);
}

// A reparse point at the name (a link, a junction) is removed itself, never what it names: a
// move over one to a folder is refused. Anything else there is left to the move.
bool removeReparsePoint(const std::wstring& path)
{
    const Handle entry = openEntry(path, DELETE | FILE_READ_ATTRIBUTES);
    if (!entry.isOpen())
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(entry.get(), &information))
        return false;
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

enum class Found { Sound, Unsound, Failed };

// A sound lock file at path, created with the lock's ACL when missing. A reparse point or a
// folder there is not opened. Shared for reading, writing and deletion: only the lock excludes.
// The handle is not inherited by programs this process starts.
Found openLockFile(const std::wstring& path, const Trustees& trustees, Handle& file, DWORD* error)
{
    if (isFolderOrLink(path))
        return Found::Unsound;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(trustees.sddl().c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        *error = GetLastError();
        return Found::Failed;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    file.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    *error = file.isOpen() ? 0 : GetLastError();
    LocalFree(descriptor);
    if (!file.isOpen())
        // A process that keeps the file open without sharing it: replaced, or refused naming it.
        return *error == ERROR_SHARING_VIOLATION || isFolderOrLink(path) ? Found::Unsound : Found::Failed;
    if (!isSound(file.get(), trustees)) {
        file.reset();
        return Found::Unsound;
    }
    return Found::Sound;
}

struct Outcome {
    filelockapi::Result result = filelockapi::Result::Busy;
    bool again = false; // the name changed meanwhile: another round
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    std::wstring errorPath;
};

Outcome locked(Handle& file)
{
    Outcome outcome;
    outcome.result = filelockapi::Result::Locked;
    outcome.handle = file.release();
    return outcome;
}

Outcome again()
{
    Outcome outcome;
    outcome.again = true;
    return outcome;
}

// No rights or no folder: a run without them cannot write the installation either. Anything else
// refuses the lock.
Outcome failed(DWORD error, const std::wstring& path, bool refused = false)
{
    Outcome outcome;
    const bool rights = error == ERROR_ACCESS_DENIED || error == ERROR_PATH_NOT_FOUND
        || error == ERROR_FILE_NOT_FOUND || error == ERROR_WRITE_PROTECT;
    outcome.result = rights && !refused ? filelockapi::Result::Unavailable : filelockapi::Result::Refused;
    outcome.error = error;
    outcome.errorPath = path;
    return outcome;
}

// One byte at offset 0; a range beyond the end of the (empty) file may be locked.
bool takeLock(HANDLE file, DWORD* error)
{
    OVERLAPPED at = {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return true;
    *error = GetLastError();
    return false;
}

Outcome notTaken(DWORD error, const std::wstring& path)
{
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Outcome() : failed(error, path);
}

// A new lock file takes the name. It is made and locked under its own name first, and only the
// holder of that lock moves it in place, after looking again: two runs that found the same
// unsound file never both replace it and then hold different files.
Outcome replaceAndLock(const std::wstring& path, const Trustees& trustees)
{
    const std::wstring replacement = path + L".kvnew";
    Handle file;
    DWORD error = 0;
    Found found = openLockFile(replacement, trustees, file, &error);
    if (found == Found::Unsound) {
        // Not this updater's making (a link, a file others may open): removed; a folder stays.
        if (!DeleteFileW(replacement.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            return failed(GetLastError(), replacement, true);
        found = openLockFile(replacement, trustees, file, &error);
        if (found == Found::Unsound)
            return failed(ERROR_ALREADY_EXISTS, replacement, true);
    }
    if (found == Found::Failed)
        return failed(error, replacement);
    if (!takeLock(file.get(), &error))
        return notTaken(error, replacement); // busy: another run is replacing it now
    if (sameFile(path, file.get()))
        return locked(file); // an earlier run moved this very file in place and has ended
    if (!sameFile(replacement, file.get()))
        return again();
    if (isSoundAt(path, trustees)) {
        // Another run has just replaced it; this file is not needed.
        DeleteFileW(replacement.c_str());
        return again();
    }
    // Having made the replacement, this run has the folder's rights: a failure here is refused,
    // not a missing right.
    if (!removeReparsePoint(path) || !MoveFileExW(replacement.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = GetLastError();
        DeleteFileW(replacement.c_str());
        return failed(error, path, true);
    }
    return locked(file);
}

Outcome lockOnce(const std::wstring& path, const Trustees& trustees)
{
    Handle file;
    DWORD error = 0;
    switch (openLockFile(path, trustees, file, &error)) {
    case Found::Failed:
        return failed(error, path);
    case Found::Unsound:
        return replaceAndLock(path, trustees);
    case Found::Sound:
        break;
    }
    if (!takeLock(file.get(), &error))
        return notTaken(error, path);
    // A run that replaced the file between the open and the lock holds the new one: take that.
    if (!sameFile(path, file.get()))
        return again();
    return locked(file);
}

} // namespace

namespace filelockapi {

Result tryLock(const std::wstring& path, HANDLE* handle, DWORD* error, std::wstring* errorPath)
{
    *handle = INVALID_HANDLE_VALUE;
    *error = 0;
    const Trustees trustees;
    // A few rounds for names that change under it; a name that keeps changing counts as busy.
    for (int round = 0; round < 4; ++round) {
        const Outcome outcome = lockOnce(path, trustees);
        if (outcome.again)
            continue;
        *handle = outcome.handle;
        *error = outcome.error;
        if (errorPath)
            *errorPath = outcome.errorPath;
        return outcome.result;
    }
    return Result::Busy;
}

bool isSoundLockFile(const std::wstring& path)
{
    return isSoundAt(path, Trustees());
}

} // namespace filelockapi
