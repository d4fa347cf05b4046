#include "packages/mappedpages.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

void releaseMappedPages(const void* start, qint64 size)
{
    if (!start || size <= 0)
        return;
    // The map itself starts on a page boundary, so the page holding start belongs to it.
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = std::uintptr_t(start) & ~(page - 1);
    const std::uintptr_t end = std::uintptr_t(start) + std::uintptr_t(size);
    // For file-backed shared or clean private pages this only drops the process's view of them.
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}
