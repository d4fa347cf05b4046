#pragma once

// How an unattended run ends; the numbers are part of the command line's contract (README, --help).
enum class ExitCode : int {
    Success = 0,           // installed
    Failed = 1,            // a download, the search, the catalogue or the writing failed
    UsageError = 2,        // an option or its value is not understood
    ApplicationRunning = 3,
    RightsMissing = 4,
    CatalogueRefused = 5,  // the release's signed statement was refused
    UpToDate = 10,
    UpdatesAvailable = 11, // --check only
};
