#pragma once
#include <QString>

// An exclusive lock on one file, held until unlock() or the object goes. The system drops it
// when the holding process ends in any way, killed or crashed included, so nothing is left that
// would block the next run. The lock belongs to this object's open file, not to the process:
// two objects of one process on the same file exclude each other too.
class FileLock
{
public:
    enum class Result {
        Locked,      // this object holds the lock now
        Busy,        // another holder has it
        Unavailable, // the file can neither be created nor opened; errorText says why
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // One attempt, without waiting. Creates the file when it is missing and may be created;
    // an existing file that may only be read is locked all the same.
    Result tryLock(const QString& path, QString* errorText = nullptr);
    bool isLocked() const { return handle != invalidHandle; }
    void unlock();

private:
    // A file descriptor on POSIX, a HANDLE on Windows.
    static constexpr qintptr invalidHandle = -1;
    qintptr handle = invalidHandle;
};
