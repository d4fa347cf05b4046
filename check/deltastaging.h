#pragma once
#include "check/payloadstaging.h"

#include <QJsonArray>

// What one file entry's body can be rebuilt from: the entry's "deltas" and the installed file.
struct DeltaSource {
    QJsonArray deltas;       // the entry's "deltas": [{"from": <old sha>, "size": <bytes>}]
    QString installedHash;   // SHA-256 text of the installed file, as the search read it
    qint64 bodySize = 0;     // the entry's "size": the rebuilt body must have exactly this many bytes
};

// When the entry has a delta from the installed file's body, fetches "<sha>.from.<old sha>.bin",
// rebuilds the body from the installed file and stages it as stagePayload does. false without a
// log line when there is no such delta or anything fails (the debug output says why): the caller
// then stages the full payload.
bool stageFromDelta(UpdaterState& state, UpdateUi& ui, SearchRun& run, const DeltaSource& source, const QString& sha,
                    const QString& fullPath, int componentIndex, int fileIndex);
