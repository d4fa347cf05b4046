#pragma once
#include "flow/updaterstate.h"
#include "core/logline.h"

#include <QList>

#include <functional>

class UpdateUi;

// How far a search goes with the files that differ from the catalogue.
struct SearchOptions {
    // Staged: fetched and staged for the installation, as the window needs them. Compared only:
    // nothing is fetched; the report says what an update would fetch, by the catalogue's sizes.
    enum class Bodies { Staged, ComparedOnly };
    Bodies bodies = Bodies::Staged;
    // Called when every chosen file proved current, before the result is shown; its lines join the
    // search's log. Runs that may write pass the release record's mend (install/currentrelease.h).
    std::function<void(LogText&)> whenCurrent;
    // Lines the search's log starts with (a server given up before it).
    LogText leadingLines;
};

// One file whose installed content differs from the catalogue (or is missing).
struct DifferingFile {
    QString targetPath;
    qint64 bodyBytes = 0;   // the body's size as the catalogue gives it
    qint64 deltaBytes = -1; // the catalogue's size of a delta from the installed body; -1: none
    bool inHand = false;    // its body was staged before (offline archive, earlier search): no fetch
    bool timesOnly = false; // its body is current, its times are not the catalogue's: no fetch
};

// What a search found, for callers that report it (the unattended run).
struct SearchReport {
    QList<DifferingFile> files; // in the order of the walk
};

// How a search ended, and what it found when it finished.
struct SearchResult {
    enum class Outcome {
        Finished,     // every chosen component compared; the result box was shown
        Stopped,      // a red line in the log says why; nothing may be installed
        TypeConflict, // two chosen components of one type; nothing was compared to the end
    };
    enum class StopReason {
        None,
        InvalidTargetPath, // an entry's target path leaves the installation
        ReadFailed,        // an installed file could not be read
        StagingFailed,     // a body could not be fetched, checked or staged
    };

    Outcome outcome = Outcome::Stopped;
    StopReason reason = StopReason::None;
    int count = 0;           // files to update
    qint64 bytes = 0;        // their bodies' bytes, as the result box counts them
    qint64 bytesToFetch = 0; // of those, the bytes this search asked the update server for
    bool heldAsUndone = false; // the release offered was taken back by --undo: nothing was compared
    QString heldRelease;       // then its number (unsigned: the catalogue's version)
    QStringList missingFolders; // the folders of the catalogue the installation lacks, as the walk found them

    bool updatesAvailable() const { return outcome == Outcome::Finished && count > 0; }
};

// "Nach Updates suchen": compares the checked components with the installation, stages every body
// that differs (from the offline archive or the update server) and records the selection snapshot.
SearchResult runSearch(UpdaterState& state, UpdateUi& ui);
// The same; with Bodies::ComparedOnly nothing is fetched or staged, and the result counts the
// differing files with the catalogue's sizes. report, when given, lists the differing files.
SearchResult runSearch(UpdaterState& state, UpdateUi& ui, const SearchOptions& options, SearchReport* report);

// The search on the update servers the administrator's policy lists, from the one that gave the
// catalogue on: a server whose payloads cannot all be fetched (a mirror missing files, or holding
// damaged ones) is followed by the next, whose payloads of the same names are the same bodies,
// and the log says so. Without such a list it is runSearch.
SearchResult runSearchOnServers(UpdaterState& state, UpdateUi& ui, SearchOptions options, SearchReport* report);
