#include "core/filelock.h"

// Windows names no holder of a byte-range lock; the waiting line says nothing more there.
FileLockHolder fileLockHolder(const QString&)
{
    return FileLockHolder();
}
