#include "install/winhelpers.h"

#include "install/filetime.h"

#include <QDateTime>

qint64 toFileTime(const QDateTime& dateTime)
{
    // An invalid time must give 0, which tells the system to leave that time unchanged.
    if (!dateTime.isValid())
        return 0;
    return fileTimeFromUnixMsecs(dateTime.toMSecsSinceEpoch());
}
