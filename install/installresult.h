#pragma once
#include "flow/installedfiles.h"
#include "flow/runoutcome.h"

// How an installation run ended.
struct InstallResult {
    enum class Outcome {
        Installed,      // every needed file written; the result box was shown
        Failed,         // see the reason; red lines in the log, or a notice, say more
        RightsMissing,  // a step failed without elevated rights; the restart with them was offered
        ProgramRunning, // Kontovia still ran and the run did not go on
        Refused,        // the user declined a confirmation
    };
    enum class FailReason {
        None,
        SettingsChanged,   // the choice differs from the last search's
        DataFolderKept,    // the data folder could not be renamed and the run did not go on
        WritingFailed,     // the installation was not written completely
        NotEnoughSpace,    // the volume lacks the space the run needs; nothing was written
    };

    Outcome outcome = Outcome::Refused;
    FailReason reason = FailReason::None; // Failed; RightsMissing: the step that lacked them (None: the writing)
    // What the writing counts as done (also of a run that failed part-way); its owner passes it to
    // forgetInstalled (flow/installedfiles.h).
    InstalledFiles installed;

    static InstallResult of(Outcome outcome) { return InstallResult{outcome, FailReason::None, {}}; }
    static InstallResult failed(FailReason reason) { return InstallResult{Outcome::Failed, reason, {}}; }
};

// The installation's result as the outcome it ends a run with.
RunOutcome outcomeOf(const InstallResult& result);
