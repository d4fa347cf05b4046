#pragma once
#include "flow/updateui.h"

#include <QList>
#include <QString>

struct SearchResult;
struct UpdaterState;

// What a run names of the release it loaded.
struct ReleaseName {
    int catalogueYear = 0;        // 0: no catalogue was loaded
    QString version;              // the catalogue's release label
    quint64 signedRelease = 0;    // the verified statement's release number; 0: not signed
};

ReleaseName releaseOf(const UpdaterState& state);

// How a run (or the step that ended it) came out: one value, from which the window's result box,
// the command line's exit code, its JSON document, the system log's entry and its event id are made.
struct RunOutcome {
    enum class Happened {
        Installed,
        Undone,            // --undo took the last run back
        UpToDate,
        UpdatesAvailable,  // found by the search; installed by the next step, or reported by a check
        Failed,
        UsageError,
        ApplicationRunning,
        RightsMissing,
        CatalogueRefused,
        AnotherRun,
        HeldByPolicy,
    };
    // Why it came out so; None where the outcome says all.
    enum class Reason {
        None,
        // The command line.
        InvalidOption,       // an option or its value is not understood
        LogFileUnusable,     // the --log file cannot be opened
        UnknownComponent,    // --components names one the catalogue does not offer
        ChoiceNotOffered,    // --beta, --64bit, --32bit or --edition asks for what the catalogue or installation lacks
        // Before the catalogue.
        UpdatesOff,          // the administrator's policy turned updates off
        InstallationLocked,  // another run held the installation for the whole wait
        LockRefused,         // the installation's lock file cannot be used
        InstallationMissing, // the installation folder does not exist
        NothingToUndo,       // --undo found no run to take back
        UndoFailed,          // --undo could not take the last run back completely
        // The catalogue.
        CatalogueMissing,    // no catalogue could be loaded (server not reached, no archive)
        ReleaseHeld,         // the policy holds the release back
        StatementRefused,    // the release's signed statement was refused
        ArchiveDamaged,      // the offline archive could not be opened, was none or was read with an error
        ArchiveNotStaged,    // the offline archive's files could not all be staged
        // The search.
        TypeConflict,        // two chosen components of one type
        InvalidTargetPath,   // an entry's target path leaves the installation
        ReadFailed,          // an installed file could not be read
        FetchFailed,         // a file could not be fetched, checked or staged
        ReleaseRecordFailed, // the current release could not be recorded in the installation
        ReleaseUndone,       // the release offered was taken back by --undo and is not installed again
        // The installation.
        ProgramRunning,      // Kontovia still runs
        SettingsChanged,     // the choice differs from the last search's
        DataFolderKept,      // the data folder could not be renamed
        ConfirmationRefused, // a confirmation was answered No
        NotEnoughSpace,      // the volume lacks the space the run needs
        WritingFailed,       // the installation was not written completely (the last: tests walk up to it)
    };

    Happened happened = Happened::Failed;
    Reason reason = Reason::None;
    int files = 0;           // the files to update, or updated
    qint64 bytes = 0;        // their bodies' bytes
    qint64 bytesToFetch = 0; // of those, the bytes the search asked the update server for
    ReleaseName release;
    QString heldRelease;     // ReleaseUndone: the release held (unsigned: the catalogue's version)

    static RunOutcome of(Happened happened, Reason reason = Reason::None)
    {
        RunOutcome outcome;
        outcome.happened = happened;
        outcome.reason = reason;
        return outcome;
    }
};

// The reason's stable name ("fetchFailed", ...; "none"), for scripts (docs/cli-json.md).
QString reasonName(RunOutcome::Reason reason);
// The reason in German, one sentence; empty for None.
QString reasonText(RunOutcome::Reason reason);

// The search's result as the outcome it would end a run with.
RunOutcome outcomeOf(const SearchResult& result);

// The result boxes the outcome is shown with (the search's and the installation's "Ergebnis:");
// none for an outcome whose step told its own notice or red lines.
QList<UserMessage> resultMessages(const RunOutcome& outcome);
// The count line of a search that found files, as its log and its box say it.
QString updatableText(int files, qint64 bytes);
