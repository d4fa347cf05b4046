#include "core/filemap.h"

#include <QFile>

FileMap::FileMap(QFile& file, qint64 offset, qint64 size)
    : file(file)
{
    // A map past the end would fault on the first touch of the missing pages.
    if (size > 0 && offset >= 0 && offset + size <= file.size()) {
        view = file.map(offset, size);
        bytes = static_cast<char*>(view);
    }
}

FileMap::~FileMap()
{
    if (view)
        file.unmap(static_cast<uchar*>(view));
}
