#pragma once
#include "flow/updaterstate.h"
#include "core/logline.h"

class UpdateUi;

// What the signed statements and the administrator's policy said of the releases a loading met.
struct LoadingVerdict {
    bool statementRefused = false; // a catalogue, its rollout or the archive was refused by its signed statement
    bool heldByPolicy = false;     // a release was found that the administrator's policy holds back
    QStringList policyLines;       // what the policy held back: years skipped, releases held
    QMap<quint64, quint64> rolloutSequences; // release -> sequence of every rollout file accepted
};

// Loads the catalogue from the update server: next year's folder, then this year's.
// Sets catalogue and catalogueYear; returns whether the catalogue is missing, with the
// last attempt's log lines in logText (every attempt's when a release was refused).
// verdict, when given, receives what was refused or held on every server and year tried.
bool loadServerCatalogue(UpdaterState& state, UpdateUi& ui, LogText& logText, LoadingVerdict* verdict = nullptr);

// How reading an offline archive went.
struct OfflineArchiveLoad {
    bool allStaged = true; // every record the archive's catalogue names was staged
    bool damaged = false;  // a notice said that it could not be opened, was no archive, that its
                           // statement was not accepted, or that its stream failed
    bool refused = false;  // its signed statement was not accepted
};

// Reads the offline archive at path into the staged files, shows the boxes of
// its failure outcomes and replaces the catalogue. catalogueMissing is updated as the archive
// decides; a record that cannot be staged adds a red line to logText.
OfflineArchiveLoad loadOfflineArchive(UpdaterState& state, UpdateUi& ui, const QString& path, bool& catalogueMissing,
                                      LogText& logText);
