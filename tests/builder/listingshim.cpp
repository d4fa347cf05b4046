// Preloaded into a build: opendir fails with EACCES for every folder whose path contains the text
// of KV_LISTING_FAULT, so a folder that cannot be listed can be had whatever rights the test runs
// with (mode 000 does not stop root). Without the variable nothing changes.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" DIR* opendir(const char* path)
{
    const char* marker = getenv("KV_LISTING_FAULT");
    if (marker && *marker && strstr(path, marker)) {
        errno = EACCES;
        return nullptr;
    }
    return reinterpret_cast<decltype(&opendir)>(dlsym(RTLD_NEXT, "opendir"))(path);
}
