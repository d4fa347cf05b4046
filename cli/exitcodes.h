#pragma once

// How an unattended run ends; the numbers are part of the command line's contract (docs/cli.md, --help).
enum class ExitCode : int {
    Success = 0,           // installed
    Failed = 1,            // a download, the search, the catalogue or the writing failed
    UsageError = 2,        // an option or its value is not understood, or the --log file cannot be opened
    ApplicationRunning = 3,
    RightsMissing = 4,     // writing the installation or renaming the data folder needs rights this run lacks
    CatalogueRefused = 5,  // the release's signed statement was refused
    AnotherRun = 6,        // another run held the installation for the whole wait
    UpToDate = 10,
    UpdatesAvailable = 11, // --check only
    HeldByPolicy = 12,     // the administrator's policy turned updates off or holds the release back
};
