#pragma once
#include <QMap>
#include <QString>

// "releaseinfo.dat" beside "versioninfo.dat": the release number last installed per catalogue year,
// so the start-up can refuse an older signed release. Format: docs/release-statement.md.
QString releaseRecordPath(const QString& installationFolder);

// The highest number recorded for any year; 0 when none is (no file, no readable line). Release
// numbers grow from release to release across years, so this is the floor for every year's release.
quint64 highestInstalledRelease(const QString& installationFolder);

// The number recorded for the catalogue year; 0 when none is.
quint64 recordedRelease(const QString& installationFolder, int year);

// The record's new content with the number for the year, keeping the other years' lines. The
// installation writes it (writeReleaseRecord, install/versionrecord.h).
QByteArray releaseRecordWith(const QString& installationFolder, int year, quint64 release);

// Every readable line: the release number per catalogue year.
QMap<int, quint64> recordedReleases(const QString& installationFolder);
// The record's content for these lines.
QByteArray releaseRecordText(const QMap<int, quint64>& releases);
