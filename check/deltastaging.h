#pragma once
#include "check/payloadstaging.h"

#include <QJsonArray>

struct FetchResult;

// What one file entry's body can be rebuilt from: the entry's "deltas", its "method_deltas" and
// the installed file.
struct DeltaSource {
    QJsonArray deltas;       // the entry's "deltas": [{"from": <old sha>, "size": <bytes>}]
    QString installedHash;   // SHA-256 text of the installed file, as the search read it
    QJsonArray methodDeltas; // "method_deltas": [{"from", "method", "size"}]; unknown methods are skipped
};

// The size the catalogue lists for the smallest delta from the installed body of a method this
// updater knows, or -1 when there is none to use: no installed file, no such delta from its hash,
// or the one listed larger than maxSize (the bound of the full payload, which then costs less).
// The delta's download is bounded by its size.
qint64 usableDeltaSize(const DeltaSource& source, qint64 maxSize);
// That delta's file: "<sha>.from.<installed sha>.bin" or "<sha>.sadiff.<installed sha>.bin"
QString usableDeltaName(const DeltaSource& source, const QString& sha);

// Rebuilds the body from the fetched delta and the installed file and stages it as a full
// payload is staged. false without a log line when anything fails (the debug output says why):
// the caller then stages the full payload.
bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const EntryTarget& target);
