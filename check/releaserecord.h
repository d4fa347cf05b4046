#pragma once
#include <QString>

// "releaseinfo.dat" beside "versioninfo.dat": the release number last installed per catalogue year,
// so the start-up can refuse an older signed release. Format: docs/release-statement.md.
QString releaseRecordPath(const QString& installationFolder);

// The highest number recorded for any year; 0 when none is (no file, no readable line). Release
// numbers grow from release to release across years, so this is the floor for every year's release.
quint64 highestInstalledRelease(const QString& installationFolder);

// Records the number for the year, keeping the other years' lines; the file is replaced as a whole.
// On failure appends one error line to logText and returns false.
bool recordInstalledRelease(const QString& installationFolder, int year, quint64 release, QString& logText);
