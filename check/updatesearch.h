#pragma once
#include "check/updaterstate.h"

#include <QList>

class UpdateUi;

// How far a search goes with the files that differ from the catalogue.
struct SearchOptions {
    // Staged: fetched and staged for the installation, as the window needs them. Compared only:
    // nothing is fetched; the report says what an update would fetch, by the catalogue's sizes.
    enum class Bodies { Staged, ComparedOnly };
    Bodies bodies = Bodies::Staged;
};

// One file whose installed content differs from the catalogue (or is missing).
struct DifferingFile {
    QString targetPath;
    qint64 bodyBytes = 0;   // the body's size as the catalogue gives it
    qint64 deltaBytes = -1; // the catalogue's size of a delta from the installed body; -1: none
    bool inHand = false;    // its body was staged before (offline archive, earlier search): no fetch
};

// What a search found, for callers that report it (the unattended run).
struct SearchReport {
    QList<DifferingFile> files; // in the order of the walk
};

// "Nach Updates suchen": compares the checked components with the installation, stages every body
// that differs (from the offline archive or the update server) and records the selection snapshot.
void runSearch(UpdaterState& state, UpdateUi& ui);
// The same; with Bodies::ComparedOnly nothing is fetched or staged, and the result counts the
// differing files with the catalogue's sizes. report, when given, lists the differing files.
void runSearch(UpdaterState& state, UpdateUi& ui, const SearchOptions& options, SearchReport* report);
