#include "core/filelock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Close-on-exec: a program this process starts must not hold the lock after it ends.
int openLockFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0 || (errno != EACCES && errno != EROFS && errno != EPERM))
        return fd;
    // flock needs no write access: a file that an earlier run with more rights made serves too.
    return ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

} // namespace

FileLock::~FileLock()
{
    unlock();
}

FileLock::Result FileLock::tryLock(const QString& path, QString* errorText)
{
    unlock();
    const int fd = openLockFile(QFile::encodeName(path));
    if (fd < 0) {
        if (errorText)
            *errorText = QString::fromLocal8Bit(std::strerror(errno));
        return Result::Unavailable;
    }
    int status = 0;
    do {
        status = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    if (status == 0) {
        handle = fd;
        return Result::Locked;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return Result::Busy;
    if (errorText)
        *errorText = QString::fromLocal8Bit(std::strerror(error));
    return Result::Unavailable;
}

void FileLock::unlock()
{
    if (handle == invalidHandle)
        return;
    // Closing the only descriptor of the open file releases its lock.
    ::close(int(handle));
    handle = invalidHandle;
}
