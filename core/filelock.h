#pragma once
#include <QString>

// An exclusive lock on one file, held until unlock() or the object goes. The system drops it
// when the holding process ends in any way, killed or crashed included, so nothing is left that
// would block the next run. The lock belongs to this object's open file, not to the process:
// two objects of one process on the same file exclude each other too.
//
// Only this account's rights can take it: the file is made so that no other user may open it
// (POSIX 0600; Windows a protected ACL for Administrators, SYSTEM and this account), because any
// open file, one opened for reading included, could be locked. Whatever else stands at its name
// (a link, a folder, a FIFO, a file others may open) is replaced by such a file, never followed.
class FileLock
{
public:
    enum class Result {
        Locked,      // this object holds the lock now
        Busy,        // another holder has it
        Unavailable, // no rights to make or open it, or no folder for it: errorText says why
        Refused,     // what stands at the name is no lock file of this account and cannot be
                     // replaced (a folder, a file another process keeps in place); errorText says why
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // One attempt, without waiting. Creates the file when it is missing and replaces what is no
    // sound lock file (see above).
    Result tryLock(const QString& path, QString* errorText = nullptr);
    bool isLocked() const { return handle != invalidHandle; }
    void unlock();

private:
    // A file descriptor on POSIX, a HANDLE on Windows.
    static constexpr qintptr invalidHandle = -1;
    qintptr handle = invalidHandle;
};

// Who holds the lock of a file, where the system can tell (Linux: /proc/locks); pid 0 when it
// cannot. program and user are empty where the system does not show them.
struct FileLockHolder {
    qint64 pid = 0;
    QString program;
    QString user;
};
FileLockHolder fileLockHolder(const QString& path);
