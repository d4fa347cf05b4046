#include "core/regularfile.h"

#include "core/coretexts.h"
#include "core/descriptor_posix.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RegularFileStatus openRegularFile(QFile& file, const QString& path, QString* errorText)
{
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting for one.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        if (errorText)
            *errorText = qt_error_string(error);
        return error == ENOENT || error == ENOTDIR ? RegularFileStatus::Missing : RegularFileStatus::Unreadable;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        if (errorText)
            *errorText = CoreTexts::tr("Keine reguläre Datei.");
        return RegularFileStatus::NotRegular;
    }
    // Reads of a regular file never block; the flag is cleared only so that nothing later sees it.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags != -1)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (errorText)
            *errorText = file.errorString();
        ::close(descriptor);
        return RegularFileStatus::Unreadable;
    }
    return RegularFileStatus::Opened;
}

RegularFileStatus openRegularFileForAppending(QFile& file, const QString& path, QString* errorText)
{
    // O_NOFOLLOW: a link at the name, which whoever may write the folder can put there, is not
    // written through. O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting.
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENXIO || error == EISDIR) {
            if (errorText)
                *errorText = error == ELOOP ? CoreTexts::tr("Keine reguläre Datei (eine Verknüpfung).")
                                            : CoreTexts::tr("Keine reguläre Datei.");
            return RegularFileStatus::NotRegular;
        }
        if (errorText)
            *errorText = qt_error_string(error);
        return error == ENOENT || error == ENOTDIR ? RegularFileStatus::Missing : RegularFileStatus::Unreadable;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        if (errorText)
            *errorText = CoreTexts::tr("Keine reguläre Datei.");
        return RegularFileStatus::NotRegular;
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags != -1)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    if (!file.open(descriptor, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                   QFileDevice::AutoCloseHandle)) {
        if (errorText)
            *errorText = file.errorString();
        ::close(descriptor);
        return RegularFileStatus::Unreadable;
    }
    return RegularFileStatus::Opened;
}

// On the descriptor itself, without QFile: for files of a few KB its open, its looks at the file
// and its buffer cost more than hashing them. Opened and checked as openRegularFile does.
bool readRegularFileInPieces(const QString& path, const FilePiece& piece, QString* errorText, qint64* modifiedMSecs)
{
    constexpr qint64 pieceSize = 1 << 20;
    constexpr qint64 smallFile = 64 << 10;
    if (modifiedMSecs)
        *modifiedMSecs = unknownFileTime;
    // O_NONBLOCK: a FIFO without a writer cannot hold the open; reads of a regular file ignore it.
    const Descriptor descriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!descriptor.isOpen()) {
        if (errorText)
            *errorText = qt_error_string(errno);
        return false;
    }
    struct stat status;
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        if (errorText)
            *errorText = CoreTexts::tr("Keine reguläre Datei.");
        return false;
    }
    if (modifiedMSecs)
        *modifiedMSecs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    qint64 remaining = status.st_size;
    char small[smallFile];
    QByteArray large;
    char* buffer = small;
    qint64 bufferSize = smallFile;
    if (remaining > smallFile) {
        large.resize(int(qMin(remaining, pieceSize)));
        buffer = large.data();
        bufferSize = large.size();
    }
    while (remaining > 0) {
        const ssize_t n = ::read(descriptor.get(), buffer, size_t(qMin(remaining, bufferSize)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errorText)
                *errorText = qt_error_string(errno);
            return false;
        }
        if (n == 0)
            break;
        if (!piece(buffer, n))
            return false;
        remaining -= n;
    }
    return true;
}
