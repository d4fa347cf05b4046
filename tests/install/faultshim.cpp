// Preloaded into a test process: the operations named in KV_FAULT_OPS ("rename", "unlink",
// "times") fail with EACCES for every path that contains the text of KV_FAULT_MARKER, so tests can
// make a rename, a removal or a time change fail whatever rights the test runs with.
// Without the variables nothing changes.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

int refuse()
{
    errno = EACCES;
    return -1;
}

} // namespace

#define NEXT(name) (reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name)))

extern "C" {

int rename(const char* from, const char* to)
{
    if (marked("rename", from) || marked("rename", to))
        return refuse();
    return NEXT(rename)(from, to);
}

int renameat(int fromFd, const char* from, int toFd, const char* to)
{
    if (marked("rename", from) || marked("rename", to))
        return refuse();
    return NEXT(renameat)(fromFd, from, toFd, to);
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned int flags)
{
    if (marked("rename", from) || marked("rename", to))
        return refuse();
    return NEXT(renameat2)(fromFd, from, toFd, to, flags);
}

int unlink(const char* path)
{
    if (marked("unlink", path))
        return refuse();
    return NEXT(unlink)(path);
}

int futimens(int fd, const struct timespec times[2])
{
    if (markedDescriptor("times", fd))
        return refuse();
    return NEXT(futimens)(fd, times);
}

int utimensat(int dirFd, const char* path, const struct timespec times[2], int flags)
{
    if (marked("times", path))
        return refuse();
    return NEXT(utimensat)(dirFd, path, times, flags);
}

} // extern "C"
