#include "core/filemap.h"

#include <QFile>

#include <io.h>
#include <windows.h>

// Qt maps a file by the handle it opened itself; a QFile opened on a C run-time descriptor has no
// such handle, so the view is made here from the descriptor's own handle.
FileMap::FileMap(QFile& file, qint64 offset, qint64 size)
    : file(file)
{
    if (size <= 0 || offset < 0 || file.handle() < 0)
        return;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    if (handle == INVALID_HANDLE_VALUE)
        return;
    const bool writable = file.openMode() & QIODevice::WriteOnly;
    const quint64 end = quint64(offset) + quint64(size);
    if (qint64(end) > file.size())
        return; // a map past the end would grow the file or fail on the first touch
    const HANDLE mapping = CreateFileMappingW(handle, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                              DWORD(end >> 32), DWORD(end & 0xffffffffu), nullptr);
    if (!mapping)
        return;
    // A view begins at a multiple of the allocation granularity.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const quint64 start = quint64(offset) - quint64(offset) % system.dwAllocationGranularity;
    view = MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, DWORD(start >> 32),
                         DWORD(start & 0xffffffffu), SIZE_T(end - start));
    CloseHandle(mapping); // the view keeps the mapping alive
    if (view)
        bytes = static_cast<char*>(view) + (quint64(offset) - start);
}

FileMap::~FileMap()
{
    if (view)
        UnmapViewOfFile(view);
}
