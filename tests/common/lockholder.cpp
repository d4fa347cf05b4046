// Holds the lock of one file for the suites that need a second run on an installation: prints
// "locked" (or "busy") once the attempt is made, then holds it until its standard input closes or
// it is killed.
//   kv_lockholder <file>                     as the updater takes it (FileLock)
//   kv_lockholder --read-only-as <uid> <file> as another user would try (POSIX, run as root): that
//       user's rights only, the file opened for reading and that descriptor locked; prints
//       "locked", "busy" or "unavailable: <reason>"
#include "core/filelock.h"

#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

void holdUntilInputEnds()
{
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
}

#ifndef _WIN32
int lockReadOnlyAs(const char* uidText, const char* path)
{
    const uid_t uid = uid_t(std::strtoul(uidText, nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0) {
        std::fprintf(stderr, "cannot become user %s: %s\n", uidText, std::strerror(errno));
        return 1;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("unavailable: %s\n", std::strerror(errno));
    } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::puts("locked");
    } else {
        std::puts(errno == EWOULDBLOCK ? "busy" : "unavailable: flock");
    }
    holdUntilInputEnds();
    return 0;
}
#endif

} // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    if (argc == 4 && std::string(argv[1]) == "--read-only-as")
        return lockReadOnlyAs(argv[2], argv[3]);
#endif
    if (argc != 2) {
        std::fputs("usage: kv_lockholder [--read-only-as <uid>] <file>\n", stderr);
        return 2;
    }
    FileLock lock;
    QString errorText;
    const FileLock::Result result = lock.tryLock(QString::fromLocal8Bit(argv[1]), &errorText);
    if (result == FileLock::Result::Unavailable || result == FileLock::Result::Refused) {
        std::fprintf(stderr, "%s\n", errorText.toLocal8Bit().constData());
        return 1;
    }
    std::puts(result == FileLock::Result::Locked ? "locked" : "busy");
    holdUntilInputEnds();
    return 0;
}
