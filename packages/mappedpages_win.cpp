#include "packages/mappedpages.h"

#include <windows.h>

void releaseMappedPages(const void* start, qint64 size)
{
    if (!start || size <= 0)
        return;
    // Unlocking pages that are not locked takes them out of the working set (the call reports
    // ERROR_NOT_LOCKED, which is expected); the pages stay in the file cache.
    VirtualUnlock(const_cast<void*>(start), SIZE_T(size));
}
