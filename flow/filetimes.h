#pragma once
#include <QString>

// The modification time of an installed file as the search compares it with the catalogue's, in
// milliseconds since the epoch: the time the hashing's open found (readRegularFileInPieces), which
// is what QFileInfo's local time gives back (lastModified().toMSecsSinceEpoch()) without a look at
// the time zone per file (on Linux a stat of /etc/localtime each). The two differ only where the
// local time is ambiguous without daylight saving time (a zone that moved its offset, such as
// Moscow in 2014): there the round trip gives back either instant, as earlier conversions in the
// process happen to leave the C library's guess. With unknownFileTime, a time before the epoch's
// first second or from 2038 on, where Qt's local time takes other ways, it is QFileInfo's own.
qint64 comparedModificationTime(const QString& path, qint64 modifiedMSecs);
