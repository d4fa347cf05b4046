#include "install/targetwrite.h"

#include "core/descriptor_posix.h"
#include "core/pathutil.h"
#include "install/timespec_posix.h"
#include "install/winhelpers.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TargetWriteResult failure(TargetStep step)
{
    TargetWriteResult result;
    result.failed = step;
    result.errorText = lastErrorText();
    return result;
}


// There is no settable creation time here; it is skipped.
void setTimes(int descriptor, const TargetTimes& times, TargetWriteResult& result)
{
    if (!times.modified.isValid() && !times.accessed.isValid())
        return;
    const timespec values[2] = {toTimespec(times.accessed), toTimespec(times.modified)};
    if (::futimens(descriptor, values) != 0) {
        result.timesSet = false;
        result.timesErrorText = lastErrorText();
    }
}

bool isLink(int folder, const char* name)
{
    struct stat status;
    return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Opens a folder below another one without following a link, creating it where missing. An
// existing folder (every file's but the first in it) is opened at once: no creation is tried for it.
TargetStep openFolderBelow(int parent, const QString& name, Descriptor& folder)
{
    const QByteArray encoded = QFile::encodeName(name);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    folder.reset(::openat(parent, encoded.constData(), flags));
    if (folder.isOpen())
        return TargetStep::None;
    if (errno == ENOENT) {
        if (::mkdirat(parent, encoded.constData(), 0777) != 0 && errno != EEXIST)
            return TargetStep::Folder;
        folder.reset(::openat(parent, encoded.constData(), flags));
    }
    if (folder.isOpen())
        return TargetStep::None;
    const int openError = errno;
    const bool link = isLink(parent, encoded.constData());
    errno = openError;
    return link ? TargetStep::LinkOnTheWay : TargetStep::Folder;
}

// Walks from the installation folder down through the given folders, each opened on its own. On
// failure, path is the folder that failed.
TargetStep openFolderPath(const QString& installationFolder, const QStringList& folders, Descriptor& folder,
                          QString& path)
{
    path = installationFolder;
    path.chop(1); // a trailing "/" would follow a link in the last part
    folder.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen())
        return isLink(AT_FDCWD, QFile::encodeName(path).constData()) ? TargetStep::LinkOnTheWay : TargetStep::Folder;
    for (const QString& name : folders) {
        path += QLatin1Char('/') + name;
        Descriptor below;
        const TargetStep step = openFolderBelow(folder.get(), name, below);
        if (step != TargetStep::None)
            return step;
        folder.reset(below.release());
    }
    return TargetStep::None;
}

// The failure of a folder on the way; a link there is named.
TargetWriteResult folderFailure(TargetStep step, const QString& path)
{
    TargetWriteResult result = failure(step);
    if (step == TargetStep::LinkOnTheWay)
        result.errorText = linkOnTheWayText(path);
    return result;
}

bool writeAll(int descriptor, const char* data, qint64 left)
{
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

// The body piece by piece through one buffer, so the memory it takes does not grow with its size.
bool copyBody(int descriptor, TargetBody& body)
{
    const qint64 hint = body.sizeHint();
    QByteArray piece(int(hint >= 0 ? qBound<qint64>(1, hint, targetWritePieceSize) : targetWritePieceSize),
                     Qt::Uninitialized);
    for (;;) {
        const qint64 size = body.read(piece.data(), piece.size());
        if (size <= 0)
            return true;
        if (!writeAll(descriptor, piece.constData(), size))
            return false;
    }
}

// One fixed name per target: a file a killed run left under it is taken over by the next write of
// that target rather than staying behind for good. The backslash before the reserved suffix is a
// character no catalogue entry can hold (and no Windows name), so a file of that name is the
// writer's own; a user's "<target>.kvnew" is never touched.
QByteArray temporaryName(const QByteArray& name)
{
    return name + '\\' + temporaryFileSuffix;
}

// Removes a left-over of the writer's own, a plain file; a link or folder of that name is left as it
// is (and makes the write fail).
bool removeOwnLeftOver(int folder, const QByteArray& candidate)
{
    struct stat status;
    if (::fstatat(folder, candidate.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
        errno = EEXIST;
        return false;
    }
    return ::unlinkat(folder, candidate.constData(), 0) == 0;
}

// The new file, not yet in the target's place. An unnamed file where the system has them, so that a
// killed process leaves nothing behind; else a named one beside the target, created exclusively.
// Either way it has a name for a moment before the rename.
class NewFile
{
public:
    NewFile(int folder, const QByteArray& target) : folder(folder), target(target) {}
    ~NewFile()
    {
        if (!name.isEmpty())
            ::unlinkat(folder, name.constData(), 0);
    }

    bool create()
    {
#ifdef O_TMPFILE
        descriptor.reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (descriptor.isOpen())
            return true;
#endif
        const QByteArray candidate = temporaryName(target);
        for (int attempt = 0; attempt < 2; ++attempt) {
            descriptor.reset(::openat(folder, candidate.constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (descriptor.isOpen()) {
                name = candidate;
                return true;
            }
            if (errno != EEXIST || !takeOver(candidate))
                return false;
        }
        return false;
    }

    int get() const { return descriptor.get(); }

    // Its content on the disk; the caller fails the write otherwise.
    bool flush()
    {
        while (::fsync(descriptor.get()) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }

    // Takes the target's place in one rename, which replaces a link there rather than following it.
    bool replaceTarget()
    {
        if (name.isEmpty() && !giveName())
            return false;
        if (::renameat(folder, name.constData(), folder, target.constData()) != 0) {
            const int renameError = errno;
            ::unlinkat(folder, name.constData(), 0);
            name.clear();
            errno = renameError;
            return false;
        }
        name.clear();
        return true;
    }

    // The temporary name of an earlier write that was removed; empty when there was none.
    QByteArray removedLeftOver() const { return removed; }

private:
    bool giveName()
    {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(descriptor.get());
        const QByteArray candidate = temporaryName(target);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::linkat(AT_FDCWD, self.constData(), folder, candidate.constData(), AT_SYMLINK_FOLLOW) == 0) {
                name = candidate;
                return true;
            }
            if (errno != EEXIST || !takeOver(candidate))
                return false;
        }
        return false;
    }

    bool takeOver(const QByteArray& candidate)
    {
        if (!removeOwnLeftOver(folder, candidate))
            return false;
        removed = candidate;
        return true;
    }

    const int folder;
    const QByteArray target;
    Descriptor descriptor;
    QByteArray name;    // the file's name while it has one that is not the target's
    QByteArray removed; // a left-over taken over
};

// The permissions of a file being replaced, plus the owner's write bit; nothing for a link or none.
void takeOverPermissions(int folder, const QByteArray& target, int descriptor)
{
    struct stat status;
    if (::fstatat(folder, target.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
        ::fchmod(descriptor, (status.st_mode & 0777) | S_IWUSR);
}

QString leftOverPath(const QString& installationFolder, const QStringList& folders, const QByteArray& name)
{
    QString path = installationFolder;
    for (const QString& folder : folders)
        path += folder + QLatin1Char('/');
    return path + QFile::decodeName(name);
}

} // namespace

// The folder's descriptor is opened before the new file that refers to it and closed after it.
struct PreparedTargetFile::Platform {
    Platform(const QByteArray& name) : name(name) {}
    const QByteArray name;
    QStringList folders;
    QString installationFolder;
    Descriptor folder;
    std::unique_ptr<NewFile> file;

    TargetWriteResult withLeftOver(TargetWriteResult result) const
    {
        if (file && !file->removedLeftOver().isEmpty())
            result.removedLeftOver = leftOverPath(installationFolder, folders, file->removedLeftOver());
        return result;
    }
};

PreparedTargetFile::PreparedTargetFile() = default;
PreparedTargetFile::~PreparedTargetFile() = default;
PreparedTargetFile::PreparedTargetFile(PreparedTargetFile&&) noexcept = default;
PreparedTargetFile& PreparedTargetFile::operator=(PreparedTargetFile&&) noexcept = default;

PreparedTargetFile prepareTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                     TargetBody& body, const TargetTimes& times)
{
    PreparedTargetFile prepared;
    QStringList folders = linkFreePath.split(QLatin1Char('/'));
    prepared.platform = std::make_unique<PreparedTargetFile::Platform>(QFile::encodeName(folders.takeLast()));
    PreparedTargetFile::Platform& place = *prepared.platform;
    place.folders = folders;
    place.installationFolder = installationFolder;
    QString failedFolder;
    const TargetStep opened = openFolderPath(installationFolder, folders, place.folder, failedFolder);
    if (opened != TargetStep::None) {
        prepared.result = folderFailure(opened, failedFolder);
        return prepared;
    }
    place.file = std::make_unique<NewFile>(place.folder.get(), place.name);
    NewFile& file = *place.file;
    if (!file.create())
        prepared.result = place.withLeftOver(failure(TargetStep::Open));
    else if (!copyBody(file.get(), body))
        prepared.result = place.withLeftOver(failure(TargetStep::Write));
    else if (!body.accept())
        prepared.result.failed = TargetStep::Refused;
    if (prepared.result.failed != TargetStep::None) {
        prepared.result = place.withLeftOver(prepared.result);
        place.file.reset();
        return prepared;
    }
    takeOverPermissions(place.folder.get(), place.name, file.get());
    setTimes(file.get(), times, prepared.result);
    // The times are part of what must be on the disk.
    if (!file.flush()) {
        prepared.result = place.withLeftOver(failure(TargetStep::Write));
        place.file.reset();
    }
    return prepared;
}

TargetWriteResult placeTargetFile(PreparedTargetFile& prepared)
{
    if (prepared.result.failed != TargetStep::None || !prepared.platform || !prepared.platform->file)
        return prepared.result;
    PreparedTargetFile::Platform& place = *prepared.platform;
    if (!place.file->replaceTarget())
        return place.withLeftOver(failure(TargetStep::Replace));
    return place.withLeftOver(prepared.result);
}

TargetWriteResult makeTargetFolder(const QString& installationFolder, const QString& linkFreePath,
                                   const TargetTimes& times)
{
    Descriptor folder;
    QString failedFolder;
    const TargetStep opened = openFolderPath(installationFolder, linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts),
                                             folder, failedFolder);
    if (opened != TargetStep::None)
        return folderFailure(opened, failedFolder);
    TargetWriteResult result;
    setTimes(folder.get(), times, result);
    return result;
}

TargetWriteResult setTargetTimes(const QString& installationFolder, const QString& linkFreePath,
                                 const TargetTimes& times)
{
    QStringList folders = linkFreePath.split(QLatin1Char('/'));
    const QByteArray name = QFile::encodeName(folders.takeLast());
    Descriptor folder;
    QString failedFolder;
    const TargetStep opened = openFolderPath(installationFolder, folders, folder, failedFolder);
    if (opened != TargetStep::None)
        return folderFailure(opened, failedFolder);
    // Not through a link, and never waiting on a FIFO put in the file's place.
    Descriptor file(::openat(folder.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!file.isOpen())
        return failure(TargetStep::Open);
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return failure(TargetStep::Open);
    }
    TargetWriteResult result;
    setTimes(file.get(), times, result);
    while (result.timesSet && ::fsync(file.get()) != 0) {
        if (errno != EINTR)
            return failure(TargetStep::Sync);
    }
    return result;
}

TargetWriteResult syncTargetFolder(const QString& installationFolder, const QString& linkFreeFolder)
{
    Descriptor folder;
    QString failedFolder;
    const TargetStep opened = openFolderPath(installationFolder, linkFreeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts),
                                             folder, failedFolder);
    if (opened != TargetStep::None)
        return folderFailure(opened, failedFolder);
    while (::fsync(folder.get()) != 0) {
        if (errno != EINTR)
            return failure(TargetStep::Sync);
    }
    return TargetWriteResult();
}

TargetWriteResult removeTemporaryLeftOver(const QString& installationFolder, const QString& linkFreePath)
{
    QStringList folders = linkFreePath.split(QLatin1Char('/'));
    const QByteArray candidate = temporaryName(QFile::encodeName(folders.takeLast()));
    Descriptor folder;
    QString failedFolder;
    const TargetStep opened = openFolderPath(installationFolder, folders, folder, failedFolder);
    if (opened != TargetStep::None)
        return folderFailure(opened, failedFolder);
    TargetWriteResult result;
    struct stat status;
    if (::fstatat(folder.get(), candidate.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return result; // nothing left over
    if (!removeOwnLeftOver(folder.get(), candidate))
        return failure(TargetStep::Open);
    result.removedLeftOver = leftOverPath(installationFolder, folders, candidate);
    return result;
}
