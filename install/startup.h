#pragma once
#include "flow/updaterstate.h"
#include "core/logline.h"
#include "install/versionrecord.h"

#include <QString>
#include <functional>

class UpdateUi;

// Where the start-up takes the catalogue from.
enum class CatalogueSource {
    ServerThenArchive,      // the window: the server, then a named or chosen offline archive, which wins
    ArchiveInsteadOfServer, // a run without a window: a named offline archive, else the server
};

struct StartupOptions {
    bool bitOption = false;   // the --bit option, until the installed-version record says otherwise
    QString productValue;     // --product; when given, the edition to preselect and the installed one
    CatalogueSource source = CatalogueSource::ServerThenArchive;
    // Records the sequence of the rollout files accepted (install/rolloutseen.h); a check writes nothing.
    bool recordRollouts = true;
    // Asked when the server gave no catalogue and no offline archive is named; returns the path of
    // an archive to read, or nothing. refused: the server answered with a release that was refused.
    std::function<QString(bool refused)> chooseArchive;
};

// What the start-up found.
struct StartupResult {
    VersionRecordValues record;  // the installed-version record, with the product value applied
    bool catalogueMissing = true;
    LogText log;                 // the lines of the catalogue's loading
    QString archivePath;         // the offline archive named or chosen; empty: none
    bool archiveRead = false;    // an offline archive was named and read
    bool stagingFailed = false;  // the archive's records could not all be staged
    bool archiveDamaged = false; // the archive could not be opened, was none, was refused or read with an error
    bool statementRefused = false; // a release (server or archive) was refused by its signed statement
    bool heldByPolicy = false;     // the server's release is one the administrator's policy holds back
    QStringList policyLines;       // what the policy held back while the catalogue was loaded
    QMap<quint64, quint64> rolloutSequences; // release -> sequence of every rollout file accepted
};

// The start-up of the window and of a run without one: the installed-version record, the server's
// catalogue (next year's folder, then this year's) with its signed statement, and the offline
// archive (state.offlineArchivePath, else the one chosen). Fills the state's catalogue, year, staged
// files and installed edition.
StartupResult runStartup(UpdaterState& state, UpdateUi& ui, const StartupOptions& options);
