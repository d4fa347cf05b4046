#include "flow/filetimes.h"

#include "core/regularfile.h"

#include <QDateTime>
#include <QFileInfo>

qint64 comparedModificationTime(const QString& path, qint64 modifiedMSecs)
{
    // Qt gives no local time of a file time of 0, keeps the standard offset before the epoch, and
    // from 2038 on takes a year of the same calendar.
    constexpr qint64 first = 1000;
    constexpr qint64 last = 2145916800000; // 2038-01-01T00:00:00Z
    if (modifiedMSecs == unknownFileTime || modifiedMSecs < first || modifiedMSecs >= last)
        return QFileInfo(path).lastModified().toMSecsSinceEpoch();
    return modifiedMSecs;
}
