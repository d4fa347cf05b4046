#pragma once
#include "check/updaterstate.h"

class UpdateUi;

#include <QString>

// What one search collects while it runs: its HTML log lines and the bytes it will update.
struct SearchRun {
    QString logText;
    qint64 totalBytes = 0;
};

// Fetches the payload "<sha>.bin" of one file entry from the update server of the catalogue year,
// decompresses and verifies it, appends it to the staging file and records it as needed.
// false after its red log lines in run.logText; the search must stop then.
bool stagePayload(UpdaterState& state, UpdateUi& ui, SearchRun& run, const QString& sha, const QString& targetPath,
                  const QString& fullPath, int componentIndex, int fileIndex);
