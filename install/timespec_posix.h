#pragma once
#include <QDateTime>

#include <sys/stat.h>

// A time for utimensat/futimens at millisecond resolution; an invalid time leaves that time
// unchanged (UTIME_OMIT). POSIX builds only.
timespec toTimespec(const QDateTime& dateTime);
