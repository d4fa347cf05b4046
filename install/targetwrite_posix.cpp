#include "install/targetwrite.h"

#include "install/timespec_posix.h"
#include "install/winhelpers.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An open descriptor, closed with its owner.
class Descriptor
{
public:
    explicit Descriptor(int descriptor = -1) : value(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(-1); }
    void reset(int descriptor)
    {
        if (value >= 0)
            ::close(value);
        value = descriptor;
    }
    int get() const { return value; }
    int release()
    {
        const int released = value;
        value = -1;
        return released;
    }
    bool isOpen() const { return value >= 0; }

private:
    int value;
};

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

// Opens a folder below another one without following a link, creating it where missing.
TargetStep openFolderBelow(int parent, const QString& name, Descriptor& folder)
{
    const QByteArray encoded = QFile::encodeName(name);
    if (::mkdirat(parent, encoded.constData(), 0777) != 0 && errno != EEXIST)
        return TargetStep::Folder;
    folder.reset(::openat(parent, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.isOpen())
        return TargetStep::None;
    const int openError = errno;
    const bool link = isLink(parent, encoded.constData());
    errno = openError;
    return link ? TargetStep::LinkOnTheWay : TargetStep::Folder;
}

// Walks from the installation folder down through the given folders, each opened on its own.
TargetStep openFolderPath(const QString& installationFolder, const QStringList& folders, Descriptor& folder)
{
    QString root = installationFolder;
    root.chop(1); // a trailing "/" would follow a link in the last part
    folder.reset(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen())
        return isLink(AT_FDCWD, QFile::encodeName(root).constData()) ? TargetStep::LinkOnTheWay : TargetStep::Folder;
    for (const QString& name : folders) {
        Descriptor below;
        const TargetStep step = openFolderBelow(folder.get(), name, below);
        if (step != TargetStep::None)
            return step;
        folder.reset(below.release());
    }
    return TargetStep::None;
}

bool writeAll(int descriptor, const QByteArray& body)
{
    const char* data = body.constData();
    qint64 left = body.size();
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

// One fixed name per target: a file a killed run left under it is taken over by the next write of
// that target rather than staying behind for good.
QByteArray temporaryName(const QByteArray& name)
{
    return name + ".kvnew";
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
            if (errno != EEXIST || !removeLeftOver(candidate))
                return false;
        }
        return false;
    }

    int get() const { return descriptor.get(); }

    // Takes the target's place in one rename, which replaces a link there rather than following it.
    bool replaceTarget()
    {
        ::fsync(descriptor.get()); // as far as the file system supports it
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
            if (errno != EEXIST || !removeLeftOver(candidate))
                return false;
        }
        return false;
    }

    // Removes the entry itself (a link is not followed); a folder of that name stays and fails the write.
    bool removeLeftOver(const QByteArray& candidate) { return ::unlinkat(folder, candidate.constData(), 0) == 0; }

    const int folder;
    const QByteArray target;
    Descriptor descriptor;
    QByteArray name; // the file's name while it has one that is not the target's
};

// The permissions of a file being replaced, plus the owner's write bit; nothing for a link or none.
void takeOverPermissions(int folder, const QByteArray& target, int descriptor)
{
    struct stat status;
    if (::fstatat(folder, target.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
        ::fchmod(descriptor, (status.st_mode & 0777) | S_IWUSR);
}

} // namespace

TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  const QByteArray& body, const TargetTimes& times)
{
    QStringList folders = linkFreePath.split(QLatin1Char('/'));
    const QByteArray name = QFile::encodeName(folders.takeLast());
    Descriptor folder;
    const TargetStep opened = openFolderPath(installationFolder, folders, folder);
    if (opened != TargetStep::None)
        return failure(opened);
    NewFile file(folder.get(), name);
    if (!file.create())
        return failure(TargetStep::Open);
    if (!writeAll(file.get(), body))
        return failure(TargetStep::Write);
    takeOverPermissions(folder.get(), name, file.get());
    TargetWriteResult result;
    setTimes(file.get(), times, result);
    if (!file.replaceTarget())
        return failure(TargetStep::Replace);
    return result;
}

TargetWriteResult makeTargetFolder(const QString& installationFolder, const QString& linkFreePath,
                                   const TargetTimes& times)
{
    Descriptor folder;
    const TargetStep opened = openFolderPath(installationFolder, linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts), folder);
    if (opened != TargetStep::None)
        return failure(opened);
    TargetWriteResult result;
    setTimes(folder.get(), times, result);
    return result;
}
