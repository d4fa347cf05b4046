// Holds the lock of one file for the suites that need a second run on an installation: prints
// "locked" (or "busy") once the attempt is made, then holds it until its standard input closes or
// it is killed.
#include "core/filelock.h"

#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: kv_lockholder <file>\n", stderr);
        return 2;
    }
    FileLock lock;
    QString errorText;
    const FileLock::Result result = lock.tryLock(QString::fromLocal8Bit(argv[1]), &errorText);
    if (result == FileLock::Result::Unavailable) {
        std::fprintf(stderr, "%s\n", errorText.toLocal8Bit().constData());
        return 1;
    }
    std::puts(result == FileLock::Result::Locked ? "locked" : "busy");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
