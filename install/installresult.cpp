#include "install/installresult.h"

namespace {

RunOutcome::Reason reasonOf(InstallResult::FailReason reason)
{
    switch (reason) {
    case InstallResult::FailReason::SettingsChanged:
        return RunOutcome::Reason::SettingsChanged;
    case InstallResult::FailReason::DataFolderKept:
        return RunOutcome::Reason::DataFolderKept;
    case InstallResult::FailReason::NotEnoughSpace:
        return RunOutcome::Reason::NotEnoughSpace;
    case InstallResult::FailReason::WritingFailed:
    case InstallResult::FailReason::None:
        break;
    }
    return RunOutcome::Reason::WritingFailed;
}

} // namespace

RunOutcome outcomeOf(const InstallResult& result)
{
    using Happened = RunOutcome::Happened;
    switch (result.outcome) {
    case InstallResult::Outcome::Installed:
        return RunOutcome::of(Happened::Installed);
    case InstallResult::Outcome::Failed:
        return RunOutcome::of(Happened::Failed, reasonOf(result.reason));
    case InstallResult::Outcome::RightsMissing:
        // The writing, or the data folder's renaming, needs the rights the restart was offered for.
        return RunOutcome::of(Happened::RightsMissing, reasonOf(result.reason));
    case InstallResult::Outcome::ProgramRunning:
        return RunOutcome::of(Happened::ApplicationRunning, RunOutcome::Reason::ProgramRunning);
    case InstallResult::Outcome::Refused:
        break;
    }
    // Every confirmation of a run without a window is answered Yes: only the window gets here.
    return RunOutcome::of(Happened::Failed, RunOutcome::Reason::ConfirmationRefused);
}
