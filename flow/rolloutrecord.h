#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>

// "rolloutinfo.dat" beside "releaseinfo.dat": the highest sequence number of a rollout file this
// installation has seen, per release, so that an older share of a release cannot be played back
// to it. Text, one line per release, "<release number> <sequence>" in decimal, lines ending with LF,
// sorted by release number; at most the newest rolloutRecordReleases releases. Written by the
// start-up (install/rolloutseen.h), never by a check.
QString rolloutRecordPath(const QString& installationFolder);

constexpr int rolloutRecordReleases = 32;

// release number -> highest sequence; empty when there is no record (no file, no readable line).
QMap<quint64, quint64> readRolloutRecord(const QString& installationFolder);

// The record's content with the sequences given merged in (the higher of two counts).
QByteArray rolloutRecordWith(const QMap<quint64, quint64>& recorded, const QMap<quint64, quint64>& seen);
