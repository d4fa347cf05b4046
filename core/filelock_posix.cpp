#include "core/filelock.h"

#include "core/descriptor_posix.h"
#include "core/pathutil.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lock file's name and who may own it.
struct LockName {
    QByteArray path;
    QByteArray replacement; // where a new lock file is made before it takes the name
    uid_t folderOwner = uid_t(-1);

    explicit LockName(const QString& lockPath)
        : path(QFile::encodeName(lockPath)), replacement(path + temporaryFileSuffix)
    {
        struct stat folder;
        if (::stat(QFile::encodeName(QFileInfo(lockPath).path()).constData(), &folder) == 0)
            folderOwner = folder.st_uid;
    }

    // A regular file no other user may open, of this account or of the folder's owner (who may
    // replace the folder's entries anyway): a run of either locks it without replacing it.
    bool isSound(const struct stat& status) const
    {
        return S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0
            && (status.st_uid == ::geteuid() || status.st_uid == folderOwner);
    }
};

enum class Found { Sound, Unsound, Failed };

// A sound lock file at `path`, created when missing. Anything else there is not opened at all (a
// device or a FIFO is never opened), and one put there since is neither followed nor waited for.
Found openLockFile(const LockName& name, const QByteArray& path, Descriptor& fd, int* error)
{
    struct stat status;
    if (::lstat(path.constData(), &status) == 0 && !name.isSound(status))
        return Found::Unsound;
    // Close-on-exec: a program this process starts must not hold the lock after it ends.
    fd.reset(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.isOpen()) {
        *error = errno;
        return *error == ELOOP || *error == EISDIR || *error == ENXIO ? Found::Unsound : Found::Failed;
    }
    if (::fstat(fd.get(), &status) != 0 || !name.isSound(status)) {
        fd.reset();
        return Found::Unsound;
    }
    return Found::Sound;
}

bool sameFile(const QByteArray& path, int fd)
{
    struct stat named;
    struct stat held;
    return ::lstat(path.constData(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev
        && named.st_ino == held.st_ino;
}

struct Outcome {
    FileLock::Result result = FileLock::Result::Busy;
    bool again = false; // the name changed meanwhile: another round
    int fd = -1;
    QString errorText;
};

Outcome locked(Descriptor& fd)
{
    Outcome outcome;
    outcome.result = FileLock::Result::Locked;
    outcome.fd = fd.release();
    return outcome;
}

Outcome again()
{
    Outcome outcome;
    outcome.again = true;
    return outcome;
}

// No rights or no folder: a run without them cannot write the installation either. Anything
// else refuses the lock.
Outcome failed(int error, const QByteArray& path)
{
    Outcome outcome;
    const bool rights = error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
    outcome.result = rights ? FileLock::Result::Unavailable : FileLock::Result::Refused;
    outcome.errorText = QString::fromLocal8Bit(std::strerror(error));
    if (!rights)
        outcome.errorText = QFile::decodeName(path) + QLatin1String(": ") + outcome.errorText;
    return outcome;
}

// Busy, or the system's error.
bool takeLock(int fd, int* error)
{
    int status = 0;
    do {
        status = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    *error = status == 0 ? 0 : errno;
    return status == 0;
}

Outcome notTaken(int error, const QByteArray& path)
{
    return error == EWOULDBLOCK ? Outcome() : failed(error, path);
}

// A new lock file takes the name. It is made and locked under its own name first, and only the
// holder of that lock puts it in place, after looking again: two runs that found the same
// unsound file never both replace it and then hold different files.
Outcome replaceAndLock(const LockName& name)
{
    Descriptor fd;
    int error = 0;
    Found found = openLockFile(name, name.replacement, fd, &error);
    if (found == Found::Unsound) {
        // Not this account's making (a link, another user's file): removed; a folder stays.
        if (::unlink(name.replacement.constData()) != 0 && errno != ENOENT)
            return failed(errno, name.replacement);
        found = openLockFile(name, name.replacement, fd, &error);
        if (found == Found::Unsound)
            return failed(EEXIST, name.replacement);
    }
    if (found == Found::Failed)
        return failed(error, name.replacement);
    if (!takeLock(fd.get(), &error))
        return notTaken(error, name.replacement); // busy: another run is replacing it now
    if (sameFile(name.path, fd.get()))
        return locked(fd); // an earlier run put this very file in place and has ended
    if (!sameFile(name.replacement, fd.get()))
        return again();
    struct stat status;
    if (::lstat(name.path.constData(), &status) == 0 && name.isSound(status)) {
        // Another run has just replaced it; this file is not needed.
        ::unlink(name.replacement.constData());
        return again();
    }
    // The rename replaces a link, a FIFO or a file at the name, never what a link points to.
    if (::rename(name.replacement.constData(), name.path.constData()) != 0) {
        error = errno;
        ::unlink(name.replacement.constData());
        return failed(error, name.path);
    }
    return locked(fd);
}

Outcome lockOnce(const LockName& name)
{
    Descriptor fd;
    int error = 0;
    switch (openLockFile(name, name.path, fd, &error)) {
    case Found::Failed:
        return failed(error, name.path);
    case Found::Unsound:
        return replaceAndLock(name);
    case Found::Sound:
        break;
    }
    if (!takeLock(fd.get(), &error))
        return notTaken(error, name.path);
    // A run that replaced the file between the open and the lock holds the new one: take that.
    if (!sameFile(name.path, fd.get()))
        return again();
    return locked(fd);
}

} // namespace

FileLock::~FileLock()
{
    unlock();
}

FileLock::Result FileLock::tryLock(const QString& path, QString* errorText)
{
    unlock();
    const LockName name(path);
    // A few rounds for names that change under it; a name that keeps changing counts as busy.
    for (int round = 0; round < 4; ++round) {
        const Outcome outcome = lockOnce(name);
        if (outcome.again)
            continue;
        if (outcome.result == Result::Locked)
            handle = outcome.fd;
        if (errorText)
            *errorText = outcome.errorText;
        return outcome.result;
    }
    return Result::Busy;
}

void FileLock::unlock()
{
    if (handle == invalidHandle)
        return;
    // Closing the only descriptor of the open file releases its lock.
    ::close(int(handle));
    handle = invalidHandle;
}
