// Preloaded into a test process: the operations named in KV_FAULT_OPS ("rename", "unlink",
// "times") fail with EACCES for every path that contains the text of KV_FAULT_MARKER, so tests can
// make a rename, a removal or a time change fail whatever rights the test runs with. With "kill",
// the process is killed (SIGKILL) at its first write to a file whose path contains the marker;
// with "dieonmove", at its first rename of one; with "dieaftermove", right after its first rename
// from or to such a path has succeeded.
// With "swap", the first open of (or time change in) the folder KV_SWAP_FOLDER puts a link to
// KV_SWAP_LINK in its place (the folder moves to "<folder>.moved"): the moment between a check of
// the path and the write, met every time.
// With "fifo", the first open of the file KV_FIFO_FILE puts a FIFO nobody writes to in its place
// (the file stays as "<file>.moved"): a file swapped between a look at it and its opening.
// With "shorten", the file KV_SHORTEN_FILE is cut to half its size when the process first maps a
// file for writing (a delta rebuild maps its delta and the staging file so): a file shortened by
// another program while the rebuild runs.
// With "fsync", fsync and fdatasync fail with EIO for every descriptor whose path contains the
// marker (an unnamed new file's path is its folder's); with "fsyncdir", only for folders.
// With "dieonsync", the process is killed right before its KV_FAULT_AT-th (default first) fsync or
// fdatasync of such a descriptor: what it has made durable so far is what a power cut at that
// moment leaves at the least, so a sweep over KV_FAULT_AT meets every point a run syncs at.
// "dieonmove" and "dieaftermove" count the same way, each on its own.
// With "nospace", statvfs and fstatvfs report KV_FAULT_FREE bytes free to the caller.
// With "mkdir", creating a folder fails with EACCES for every path that holds the marker, also
// where the folder exists already (as a file system that refuses creations may answer).
// Without the variables nothing changes.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

int marked(const char* operation, const char* path)
{
    const char* marker = getenv("KV_FAULT_MARKER");
    const char* operations = getenv("KV_FAULT_OPS");
    return marker && *marker && operations && strstr(operations, operation) && path
        && strstr(path, marker) != nullptr;
}

int markedDescriptor(const char* operation, int fd)
{
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0)
        return 0;
    path[length] = '\0';
    return marked(operation, path);
}

bool operationWanted(const char* operation)
{
    const char* operations = getenv("KV_FAULT_OPS");
    return operations && strstr(operations, operation);
}

// The full path of a name relative to a folder descriptor (or the working folder).
bool fullPath(int dirFd, const char* path, char* full, size_t size)
{
    if (!path)
        return false;
    if (path[0] == '/') {
        snprintf(full, size, "%s", path);
        return true;
    }
    char folder[4096];
    if (dirFd == AT_FDCWD) {
        if (!getcwd(folder, sizeof folder))
            return false;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
        const ssize_t length = readlink(link, folder, sizeof folder - 1);
        if (length < 0)
            return false;
        folder[length] = '\0';
    }
    snprintf(full, size, "%s/%s", folder, path);
    return true;
}

void swapIfInside(int dirFd, const char* path);

int refuse()
{
    errno = EACCES;
    return -1;
}

} // namespace

#define NEXT(name) (reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)))

namespace {

void swapIfInside(int dirFd, const char* path)
{
    const char* folder = getenv("KV_SWAP_FOLDER");
    const char* link = getenv("KV_SWAP_LINK");
    char full[8192];
    if (!operationWanted("swap") || !folder || !*folder || !link || !fullPath(dirFd, path, full, sizeof full))
        return;
    const size_t length = strlen(folder);
    if (strncmp(full, folder, length) != 0 || (full[length] != '\0' && full[length] != '/'))
        return;
    struct stat status;
    if (lstat(folder, &status) != 0 || !S_ISDIR(status.st_mode))
        return; // swapped already
    char moved[4096];
    snprintf(moved, sizeof moved, "%s.moved", folder);
    if (NEXT(rename)(folder, moved) == 0)
        symlink(link, folder);
}

void fifoIfNamed(int dirFd, const char* path)
{
    const char* named = getenv("KV_FIFO_FILE");
    char full[8192];
    if (!operationWanted("fifo") || !named || !*named || !fullPath(dirFd, path, full, sizeof full)
        || strcmp(full, named) != 0)
        return;
    struct stat status;
    if (lstat(named, &status) != 0 || !S_ISREG(status.st_mode))
        return; // swapped already
    // The file keeps a second name; the FIFO takes its place in one rename, so that no one in
    // between finds nothing there.
    char moved[4096];
    char fifo[4096];
    snprintf(moved, sizeof moved, "%s.moved", named);
    snprintf(fifo, sizeof fifo, "%s.fifo", named);
    if (link(named, moved) == 0 && mkfifo(fifo, 0600) == 0)
        NEXT(rename)(fifo, named);
}

// Once: the file named is cut to half its size at the first map of a file for writing.
void shortenOnWritableMap(int fd, int protection, int flags)
{
    static bool shortened = false;
    const char* named = getenv("KV_SHORTEN_FILE");
    if (shortened || !operationWanted("shorten") || !named || !*named || fd < 0 || (flags & MAP_ANONYMOUS)
        || !(flags & MAP_SHARED) || !(protection & PROT_WRITE))
        return;
    shortened = true;
    struct stat status;
    if (stat(named, &status) == 0)
        truncate(named, status.st_size / 2);
}

// Whether this is the KV_FAULT_AT-th time (default the first) the counter is asked.
bool countReached(int& counter)
{
    const char* at = getenv("KV_FAULT_AT");
    const int wanted = at && *at ? atoi(at) : 1;
    // Files are synced on several threads at once.
    return __atomic_add_fetch(&counter, 1, __ATOMIC_SEQ_CST) == wanted;
}

void dieIfMoving(int dirFd, const char* from)
{
    static int moves = 0;
    char full[8192];
    if (operationWanted("dieonmove") && fullPath(dirFd, from, full, sizeof full) && marked("dieonmove", full)
        && countReached(moves))
        raise(SIGKILL);
}

void dieIfSyncing(int fd)
{
    static int syncs = 0;
    if (operationWanted("dieonsync") && markedDescriptor("dieonsync", fd) && countReached(syncs))
        raise(SIGKILL);
}

// Returns the rename's result, unless the process is to die now that it has succeeded.
int dieIfMoved(int result, int fromFd, const char* from, int toFd, const char* to)
{
    static int moved = 0;
    char fullFrom[8192];
    char fullTo[8192];
    if (result == 0 && operationWanted("dieaftermove")
        && ((fullPath(fromFd, from, fullFrom, sizeof fullFrom) && marked("dieaftermove", fullFrom))
            || (fullPath(toFd, to, fullTo, sizeof fullTo) && marked("dieaftermove", fullTo)))
        && countReached(moved))
        raise(SIGKILL);
    return result;
}

// The mode argument of open and openat is there only when a file may be created.
bool takesMode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE;
}

// "fsync" fails every sync of a marked descriptor, "fsyncdir" only that of a marked folder.
bool failsSync(int fd)
{
    if (markedDescriptor("fsync", fd) && !strstr(getenv("KV_FAULT_OPS"), "fsyncdir"))
        return true;
    struct stat status;
    return markedDescriptor("fsyncdir", fd) && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

// The free space the shim reports, in blocks of the file system's fragment size.
void reportFreeSpace(struct statvfs* status)
{
    const char* free = getenv("KV_FAULT_FREE");
    if (!operationWanted("nospace") || !free || status->f_frsize == 0)
        return;
    status->f_bavail = fsblkcnt_t(strtoull(free, nullptr, 10) / status->f_frsize);
}

int failWith(int error)
{
    errno = error;
    return -1;
}

} // namespace

extern "C" {

int mkdir(const char* path, mode_t mode)
{
    if (marked("mkdir", path))
        return refuse();
    return NEXT(mkdir)(path, mode);
}

int mkdirat(int dirFd, const char* path, mode_t mode)
{
    char full[8192];
    if (operationWanted("mkdir") && fullPath(dirFd, path, full, sizeof full) && marked("mkdir", full))
        return refuse();
    return NEXT(mkdirat)(dirFd, path, mode);
}

int rename(const char* from, const char* to)
{
    dieIfMoving(AT_FDCWD, from);
    if (marked("rename", from) || marked("rename", to))
        return refuse();
    return dieIfMoved(NEXT(rename)(from, to), AT_FDCWD, from, AT_FDCWD, to);
}

int renameat(int fromFd, const char* from, int toFd, const char* to)
{
    dieIfMoving(fromFd, from);
    if (marked("rename", from) || marked("rename", to))
        return refuse();
    return dieIfMoved(NEXT(renameat)(fromFd, from, toFd, to), fromFd, from, toFd, to);
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned int flags)
{
    dieIfMoving(fromFd, from);
    if (marked("rename", from) || marked("rename", to))
        return refuse();
    return dieIfMoved(NEXT(renameat2)(fromFd, from, toFd, to, flags), fromFd, from, toFd, to);
}

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    swapIfInside(AT_FDCWD, path);
    fifoIfNamed(AT_FDCWD, path);
    return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    swapIfInside(AT_FDCWD, path);
    fifoIfNamed(AT_FDCWD, path);
    return NEXT(open64)(path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    swapIfInside(dirFd, path);
    fifoIfNamed(dirFd, path);
    return NEXT(openat)(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (takesMode(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = mode_t(va_arg(arguments, int));
        va_end(arguments);
    }
    swapIfInside(dirFd, path);
    fifoIfNamed(dirFd, path);
    return NEXT(openat64)(dirFd, path, flags, mode);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    shortenOnWritableMap(fd, protection, flags);
    return NEXT(mmap)(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset)
{
    shortenOnWritableMap(fd, protection, flags);
    return NEXT(mmap64)(address, length, protection, flags, fd, offset);
}

ssize_t write(int fd, const void* data, size_t size)
{
    if (operationWanted("kill") && markedDescriptor("kill", fd))
        raise(SIGKILL);
    return NEXT(write)(fd, data, size);
}

int unlink(const char* path)
{
    if (marked("unlink", path))
        return refuse();
    return NEXT(unlink)(path);
}

int fsync(int fd)
{
    dieIfSyncing(fd);
    if (failsSync(fd))
        return failWith(EIO);
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    dieIfSyncing(fd);
    if (failsSync(fd))
        return failWith(EIO);
    return NEXT(fdatasync)(fd);
}

int statvfs(const char* path, struct statvfs* status)
{
    const int result = NEXT(statvfs)(path, status);
    if (result == 0)
        reportFreeSpace(status);
    return result;
}

int fstatvfs(int fd, struct statvfs* status)
{
    const int result = NEXT(fstatvfs)(fd, status);
    if (result == 0)
        reportFreeSpace(status);
    return result;
}

int futimens(int fd, const struct timespec times[2])
{
    if (markedDescriptor("times", fd))
        return refuse();
    return NEXT(futimens)(fd, times);
}

int utimensat(int dirFd, const char* path, const struct timespec times[2], int flags)
{
    swapIfInside(dirFd, path);
    if (marked("times", path))
        return refuse();
    return NEXT(utimensat)(dirFd, path, times, flags);
}

} // extern "C"
