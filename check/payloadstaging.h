#pragma once
#include "check/updaterstate.h"

#include <QString>

struct FetchResult;

// What one search collects while it runs: its HTML log lines and the bytes it will update.
struct SearchRun {
    QString logText;
    qint64 totalBytes = 0;
};

// One file entry whose body the search stages.
struct EntryTarget {
    QString sha;
    QString targetPath; // as the catalogue gives it
    QString fullPath;   // in the installation
    int componentIndex = 0;
    int fileIndex = 0;
};

// The payload's name on the server and the most its download may bring: the largest compressed
// form of the body size the catalogue gives the entry.
QString payloadName(const QString& sha);
qint64 payloadLimit(const UpdaterState& state, const EntryTarget& target);

// Decompresses and verifies the fetched payload "<sha>.bin", appends it to the staging file and
// records it as needed. false after its red log lines in run.logText; the search must stop then.
bool stageFetchedPayload(UpdaterState& state, SearchRun& run, const FetchResult& fetched, const EntryTarget& target);
