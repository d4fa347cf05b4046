#pragma once
#include "check/updaterstate.h"

class UpdateUi;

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

    bool updatesAvailable() const { return outcome == Outcome::Finished && count > 0; }
};

// "Nach Updates suchen": compares the checked components with the installation, stages every body
// that differs (from the offline archive or the update server) and records the selection snapshot.
SearchResult runSearch(UpdaterState& state, UpdateUi& ui);
