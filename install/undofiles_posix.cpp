/*
 * Works on entries below an installation folder with system calls relative to open folder
 * descriptors, so a folder renamed after it was opened does not redirect the operation. A path
 * goes through openPlace, which splits off the last part and has openFolder walk the rest; the
 * caller then acts on that name inside the open folder. System errors become text in fail, so
 * errno must still be the failed call's at that point. Copies and appended records are flushed
 * before success is reported, while links, renames and removals are not flushed here.
 */
#include "install/undofiles.h"

#include "core/descriptor_posix.h"
#include "core/pathutil.h"
#include "install/targetwrite.h"
#include "install/winhelpers.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Reads the current errno, so nothing that may change it can come between the failed call and this
// one. A null errorText is allowed. The constant false lets callers return the result directly.
bool fail(QString* errorText)
{
    if (errorText)
        *errorText = lastErrorText();
    return false;
}

// Tells a link apart from other reasons an open failed. It answers false for a missing name too,
// and may overwrite errno.
bool isLink(int folder, const char* name)
{
    struct stat status;
    return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Opens the folder (relative, link free) from the installation folder down, each part on its own
// and none through a link.
bool openFolder(const QString& root, const QString& relative, Descriptor& folder, QString* errorText)
{
    QString path = root;
    // The root has to end with "/", since its last character is dropped unseen.
    path.chop(1); // a trailing "/" would follow a link in the last part
    folder.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen())
        return fail(errorText);
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(part);
        Descriptor below(::openat(folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below.isOpen()) {
            // isLink makes a system call of its own, so the open's error is kept for the text and
            // for callers that look at errno.
            const int openError = errno;
            if (isLink(folder.get(), name.constData())) {
                if (errorText)
                    *errorText = linkOnTheWayText(path);
                return false;
            }
            errno = openError;
            return fail(errorText);
        }
        // The descriptor moves one level down: for "a/b" it stands for the root, then "a", then
        // "b", and the next name is looked up in it.
        folder.reset(below.release());
    }
    return true;
}

// The folder of a path opened, and the path's last part.
struct Place {
    Descriptor folder;
    QByteArray name; // empty: the path is the installation folder itself
};

// For "a/b/c" the folder is "a/b" and the name "c"; for an empty path the folder is the root and
// the name stays empty. The folder has to exist, none is created. inspectUndoEntry and
// readUndoFile look at errno after a failure, to tell a missing folder from other errors.
bool openPlace(const QString& root, const QString& path, Place& place, QString* errorText)
{
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty())
        place.name = QFile::encodeName(parts.takeLast());
    return openFolder(root, parts.join(QLatin1Char('/')), place.folder, errorText);
}

qint64 nanoseconds(const timespec& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The inverse of nanoseconds(), with the unset value turned into a request to leave that time
// alone.
timespec toTimespec(qint64 value)
{
    timespec time;
    if (value == undoTimeUnset) {
        time.tv_sec = 0;
        time.tv_nsec = UTIME_OMIT;
        return time;
    }
    time.tv_sec = time_t(value / 1000000000);
    time.tv_nsec = long(value % 1000000000);
    // Division rounds toward zero, so times before 1970 give a negative remainder, which the
    // system calls do not accept. For -1 the parts are 0 and -1, corrected to -1 seconds and
    // 999999999 nanoseconds.
    if (time.tv_nsec < 0) {
        time.tv_nsec += 1000000000;
        time.tv_sec -= 1;
    }
    return time;
}

// The mode has to come from a status call that does not follow links, or a link is reported as the
// kind of its target.
UndoEntryKind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return UndoEntryKind::File;
    if (S_ISDIR(mode))
        return UndoEntryKind::Folder;
    if (S_ISLNK(mode))
        return UndoEntryKind::Link;
    return UndoEntryKind::Other;
}

// A write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the
// remaining 4. An interrupted call is repeated, and a call that takes nothing counts as failure so
// that the loop cannot spin forever.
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

// Only an interruption by a signal is retried; another error is left in errno for the caller.
bool syncDescriptor(int descriptor)
{
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Everything below an open folder, then the folder's entries themselves.
bool removeBelow(int folder, QString* errorText)
{
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // caller's folder stays usable for the calls below.
    const int listed = ::dup(folder);
    if (listed < 0)
        return fail(errorText);
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return fail(errorText);
    }
    // The names are collected before anything is removed, because removing entries during readdir
    // leaves it open which ones are still returned. It also frees the listing before the recursion
    // goes deeper.
    QList<QByteArray> names;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(listing);
    for (const QByteArray& name : qAsConst(names)) {
        struct stat status;
        if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is already in the wanted state.
            if (errno == ENOENT)
                continue;
            return fail(errorText);
        }
        if (S_ISDIR(status.st_mode)) {
            Descriptor below(::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // A failed recursion has set errorText itself; only a failed open still needs its text
            // made from errno.
            if (!below.isOpen() || !removeBelow(below.get(), errorText))
                return below.isOpen() ? false : fail(errorText);
            if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return fail(errorText);
        } else if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT) {
            return fail(errorText);
        }
    }
    return true;
}

} // namespace

bool inspectUndoEntry(const QString& root, const QString& path, UndoEntryState* state, QString* errorText)
{
    *state = UndoEntryState();
    Place place;
    if (!openPlace(root, path, place, errorText)) {
        // A folder on the way missing, or a file there: nothing stands at the path.
        return errno == ENOENT || errno == ENOTDIR;
    }
    struct stat status;
    // With an empty name there is nothing to look up, so the open root folder is asked about
    // itself.
    const int result = place.name.isEmpty() ? ::fstat(place.folder.get(), &status)
                                            : ::fstatat(place.folder.get(), place.name.constData(), &status,
                                                        AT_SYMLINK_NOFOLLOW);
    if (result != 0)
        return errno == ENOENT ? true : fail(errorText);
    state->kind = kindOf(status.st_mode);
    state->times.modified = nanoseconds(status.st_mtim);
    state->times.accessed = nanoseconds(status.st_atim);
    // The mask drops the file type, which kind already holds: 0100644 becomes 0644. The
    // set-user-ID, set-group-ID and sticky bits are kept.
    state->attributes = quint32(status.st_mode & 07777);
    state->size = status.st_size;
    state->volume = quint64(status.st_dev);
    state->index = quint64(status.st_ino);
    return true;
}

UndoLink linkUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText)
{
    Place source;
    Place target;
    if (!openPlace(root, from, source, errorText) || !openPlace(root, to, target, errorText))
        return UndoLink::Failed;
    // Flags 0: a symbolic link gets a second name itself, it is not followed.
    if (::linkat(source.folder.get(), source.name.constData(), target.folder.get(), target.name.constData(), 0) == 0)
        return UndoLink::Linked;
    // Taken before the text is made, since the choice between Impossible and Failed depends on it.
    // errorText is filled for Impossible as well.
    const int linkError = errno;
    fail(errorText);
    // EPERM also where the system protects hard links of files of other users.
    return linkError == EXDEV || linkError == EPERM || linkError == EOPNOTSUPP || linkError == EMLINK
            || linkError == ENOSYS
        ? UndoLink::Impossible
        : UndoLink::Failed;
}

bool copyUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText)
{
    Place source;
    Place target;
    if (!openPlace(root, from, source, errorText) || !openPlace(root, to, target, errorText))
        return false;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular
    // file could refuse it.
    Descriptor input(::openat(source.folder.get(), source.name.constData(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!input.isOpen() || ::fstat(input.get(), &status) != 0)
        return fail(errorText);
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return fail(errorText);
    }
    // A copy a killed run left under the store's name is the store's own.
    ::unlinkat(target.folder.get(), target.name.constData(), 0);
    // O_EXCL guarantees a new file, never one that appeared after the removal above. Mode 0600
    // keeps the content from other users until the source's permissions are set at the end. A copy
    // that fails midway stays under this name until the next attempt removes it.
    Descriptor output(::openat(target.folder.get(), target.name.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output.isOpen())
        return fail(errorText);
    QByteArray piece(int(targetWritePieceSize), Qt::Uninitialized);
    for (;;) {
        const ssize_t size = ::read(input.get(), piece.data(), size_t(piece.size()));
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0)
            return fail(errorText);
        if (size == 0)
            break;
        if (!writeAll(output.get(), piece.constData(), size))
            return fail(errorText);
    }
    // The times follow the last write, which would otherwise change the modification time again.
    // fchmod is not subject to the umask, so the bits arrive exactly. The flush comes last to
    // cover content, permissions and times.
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::fchmod(output.get(), status.st_mode & 07777) != 0 || ::futimens(output.get(), times) != 0
        || !syncDescriptor(output.get()))
        return fail(errorText);
    return true;
}

bool moveUndoEntry(const QString& root, const QString& from, const QString& to, QString* errorText)
{
    Place source;
    Place target;
    if (!openPlace(root, from, source, errorText) || !openPlace(root, to, target, errorText))
        return false;
    // Both names have to be on one file system, as nothing is copied when the rename fails with
    // EXDEV. If they are already hard links of the same file, rename reports success and leaves
    // both in place.
    if (::renameat(source.folder.get(), source.name.constData(), target.folder.get(), target.name.constData()) != 0)
        return fail(errorText);
    return true;
}

bool removeUndoEntry(const QString& root, const QString& path, UndoEntryKind kind, QString* errorText,
                     bool* notEmpty)
{
    if (notEmpty)
        *notEmpty = false;
    Place place;
    if (!openPlace(root, path, place, errorText))
        return false;
    const int flags = kind == UndoEntryKind::Folder ? AT_REMOVEDIR : 0;
    if (::unlinkat(place.folder.get(), place.name.constData(), flags) != 0 && errno != ENOENT) {
        // Systems may report a folder that still has entries with either code.
        if (notEmpty)
            *notEmpty = errno == ENOTEMPTY || errno == EEXIST;
        return fail(errorText);
    }
    return true;
}

bool removeUndoTree(const QString& root, const QString& path, QString* errorText)
{
    UndoEntryState state;
    if (!inspectUndoEntry(root, path, &state, errorText))
        return false;
    if (state.kind == UndoEntryKind::Missing)
        return true;
    // A link is removed here as a name, so the walk below starts only from a real folder.
    if (state.kind != UndoEntryKind::Folder)
        return removeUndoEntry(root, path, state.kind, errorText);
    Descriptor folder;
    if (!openFolder(root, path, folder, errorText) || !removeBelow(folder.get(), errorText))
        return false;
    return removeUndoEntry(root, path, UndoEntryKind::Folder, errorText);
}

bool setUndoEntryTimes(const QString& root, const QString& path, const UndoTimes& times, QString* errorText)
{
    // The creation time is not looked at: if it is the only one set, nothing is done and the path
    // is not even opened.
    if (times.modified == undoTimeUnset && times.accessed == undoTimeUnset)
        return true;
    Place place;
    if (!openPlace(root, path, place, errorText))
        return false;
    // The system calls expect the access time first.
    const timespec values[2] = {toTimespec(times.accessed), toTimespec(times.modified)};
    const int result = place.name.isEmpty()
        ? ::futimens(place.folder.get(), values)
        : ::utimensat(place.folder.get(), place.name.constData(), values, AT_SYMLINK_NOFOLLOW);
    return result == 0 || fail(errorText);
}

bool setUndoEntryAttributes(const QString&, const QString&, quint32, QString*)
{
    return true;
}

qint64 undoFreeBytes(const QString& root)
{
    Descriptor folder;
    struct statvfs status;
    if (!openFolder(root, QString(), folder, nullptr) || ::fstatvfs(folder.get(), &status) != 0)
        return -1;
    // f_bavail leaves out blocks reserved for the superuser, and it counts in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4096000.
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

bool undoVolumeHasHardLinks(const QString& root)
{
    Descriptor folder;
    struct statfs status;
    // When the question cannot be answered, links are assumed possible; linkUndoEntry still
    // reports Impossible for an entry that cannot have one.
    if (!openFolder(root, QString(), folder, nullptr) || ::fstatfs(folder.get(), &status) != 0)
        return true;
    // vfat and msdos, exFAT
    return status.f_type != 0x4d44 && status.f_type != 0x2011BAB0;
}

// Case matters here, so "A" and "a" stay two keys.
QString undoPathKey(const QString& path)
{
    return path;
}

QString undoWriterLeftOver(const QString& path)
{
    // A backslash is an ordinary character in a POSIX name, so this is a file beside the path, not
    // one inside it.
    return path + QLatin1Char('\\') + QLatin1String(temporaryFileSuffix);
}

bool readUndoFile(const QString& root, const QString& path, qint64 maxBytes, QByteArray* bytes, QString* errorText)
{
    // An empty text after false is how callers recognise a missing file, so an older message must
    // not remain.
    if (errorText)
        errorText->clear();
    Place place;
    if (!openPlace(root, path, place, errorText)) {
        if (errno == ENOENT && errorText)
            errorText->clear(); // no folder, no file
        return false;
    }
    Descriptor file(::openat(place.folder.get(), place.name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen())
        return errno == ENOENT ? false : fail(errorText);
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        return fail(errorText);
    if (!S_ISREG(status.st_mode) || status.st_size > maxBytes) {
        errno = !S_ISREG(status.st_mode) ? EINVAL : EFBIG;
        return fail(errorText);
    }
    // QByteArray sizes are int here, so maxBytes has to stay within that range.
    bytes->resize(int(status.st_size));
    qint64 done = 0;
    // Reads at most the size seen by fstat, so growth in the meantime is ignored. If the file
    // shrank, the loop ends early and the buffer is cut to what was read.
    while (done < status.st_size) {
        const ssize_t size = ::read(file.get(), bytes->data() + done, size_t(status.st_size - done));
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0)
            return fail(errorText);
        if (size == 0)
            break;
        done += size;
    }
    bytes->resize(int(done));
    return true;
}

struct UndoAppendFile::Handle {
    Descriptor descriptor;
};

// Defaulted here rather than in the class, because unique_ptr needs the complete Handle to destroy
// it.
UndoAppendFile::UndoAppendFile() = default;
UndoAppendFile::~UndoAppendFile() = default;

bool UndoAppendFile::open(const QString& root, const QString& path, qint64 keepBytes, QString* errorText)
{
    Place place;
    if (!openPlace(root, path, place, errorText))
        return false;
    auto opened = std::make_unique<Handle>();
    // O_APPEND puts every write at the current end, so after a cut the next record follows the
    // kept bytes directly.
    opened->descriptor.reset(::openat(place.folder.get(), place.name.constData(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!opened->descriptor.isOpen())
        return fail(errorText);
    struct stat status;
    if (::fstat(opened->descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return fail(errorText);
    }
    // With keepBytes 100 a file of 120 bytes is cut to 100, while one of 80 stays as it is. The
    // cut is flushed before any record can follow it.
    if (keepBytes >= 0 && status.st_size > keepBytes
        && (::ftruncate(opened->descriptor.get(), keepBytes) != 0 || !syncDescriptor(opened->descriptor.get())))
        return fail(errorText);
    // Replaced only after every step succeeded, so a failed open leaves a previously opened file
    // in use.
    handle = std::move(opened);
    return true;
}

// A failure may leave part of the record in the file; nothing is rolled back here. Reopening with
// keepBytes at the end of the last whole record removes it.
bool UndoAppendFile::append(const QByteArray& bytes, QString* errorText)
{
    if (!handle) {
        errno = EBADF;
        return fail(errorText);
    }
    if (!writeAll(handle->descriptor.get(), bytes.constData(), bytes.size()) || !syncDescriptor(handle->descriptor.get()))
        return fail(errorText);
    return true;
}

bool UndoAppendFile::isOpen() const
{
    return handle != nullptr;
}

// No flush is needed, as append has flushed each record it reported as written. Closing twice does
// no harm, and a later append fails with EBADF.
void UndoAppendFile::close()
{
    handle.reset();
}
