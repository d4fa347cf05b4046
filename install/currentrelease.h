#pragma once
#include "flow/updaterstate.h"
#include "core/logline.h"

// What recordCurrentRelease did.
enum class CurrentReleaseRecord {
    AlreadyRecorded, // unsigned, or the record names this release (or a later one) for the year
    Recorded,        // the record was missing or older; the folders were synced, then it was written
    Failed,          // a folder could not be synced or the record not written; its red line is in the log
};

// For a search that found every chosen file current. The release record is written only once a
// run's files are on the disk, so a run whose folders could not be synced, or that was killed
// before the record, leaves the files current and the record behind: without this, every later
// run would find nothing to do and the rollback floor would stay lost. The folders holding the
// chosen files are synced first, since what an earlier run wrote there may not be durable yet;
// then the verified release is recorded for the catalogue year, with one line in log.
CurrentReleaseRecord recordCurrentRelease(const UpdaterState& state, LogText& log);
