#pragma once
#include "check/payloadstaging.h"

#include <QVector>

struct FetchResult;

// What one file entry's body can be rebuilt from: the deltas the entry lists and the installed file.
struct DeltaSource {
    QVector<CatalogueDelta> deltas;
    QString installedHash;   // SHA-256 text of the installed file, as the search read it
};

// The size the catalogue lists for a delta from the installed body, or -1 when there is none to
// use: no installed file, no delta from its hash, or one listed larger than maxSize (the bound of
// the full payload, which then costs less). The delta's download is bounded by its size.
qint64 usableDeltaSize(const DeltaSource& source, qint64 maxSize);
// The delta payload's name: the one from the installed body to the body with hash sha.
QString usableDeltaName(const DeltaSource& source, const QString& sha);

// Rebuilds the body from the fetched delta and the installed file and stages it as a full
// payload is staged. false without a log line when anything fails (the debug output says why):
// the caller then stages the full payload.
bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const EntryTarget& target);
