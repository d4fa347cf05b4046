// Preloaded into a test process: the first close of a descriptor of the file KV_FLIP_FROM turns
// the link KV_FLIP_LINK to KV_FLIP_TO. A reader that checks a file through one open and reads it
// through another then meets another file, every time; one that keeps its open never does.
// Without the variables nothing changes.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool flipped = false;

bool isFlipSource(int fd)
{
    const char* from = getenv("KV_FLIP_FROM");
    if (flipped || !from || !*from)
        return false;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0)
        return false;
    path[length] = '\0';
    return strcmp(path, from) == 0;
}

void flip()
{
    const char* linkPath = getenv("KV_FLIP_LINK");
    const char* to = getenv("KV_FLIP_TO");
    if (!linkPath || !to)
        return;
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.flip", linkPath);
    unlink(temporary);
    if (symlink(to, temporary) == 0 && rename(temporary, linkPath) == 0)
        flipped = true;
}

} // namespace

extern "C" int close(int fd)
{
    using Close = int (*)(int);
    static Close realClose = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    const bool source = isFlipSource(fd);
    const int result = realClose(fd);
    if (source)
        flip();
    return result;
}
