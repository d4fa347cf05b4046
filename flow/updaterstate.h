#pragma once
#include "flow/rollout.h"
#include "flow/releasestate.h"
#include "flow/stagedfiles.h"
#include "core/updatepolicy.h"
#include "packages/cataloguemodel.h"
#include "transfer/fetchpolicy.h"

#include <QMap>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QStringList>

// A catalogue entry by its place: its component's index and its own in the component.
struct EntryPlace {
    int componentIndex = -1;
    int index = -1;
};

// The lasting data of an update that the search and the installation work on: the loaded catalogue
// (with its year, statement and rollout), what was staged and what the last search saw, and the
// run's settings. What one step alone finds is in its result (StartupResult, SearchResult,
// InstallResult), not here. Its owner (the window, the unattended run) keeps it for its lifetime.
struct UpdaterState {
    Catalogue catalogue;
    QSet<int> snapshotComponents;
    bool snapshotBeta = false;
    int snapshotEdition = 0;
    StagedFileMap stagedFileMap;
    StagingFile stagingFile;
    int catalogueYear = 0;
    quint32 callerProcessId = 0;
    bool exeOrDllFlag = false;
    // Files the last search found with the catalogue's body but not its times: the installation
    // sets their times, nothing is fetched for them.
    QList<EntryPlace> timesList;
    bool offlineLoaded = false;
    QString offlineArchivePath;
    int mode = 2;
    int installedEdition = -1;
    quint64 verifiedRelease = 0; // release number of the loaded catalogue's signed statement; 0: unsigned
    VerifiedSigner verifiedSigner; // its key and key list, under root keys
    RolloutSeen rollout;           // the staged rollout of the loaded year, if one is in progress
    EarlyRollout earlyRollout = EarlyRollout::No;
    bool allOrNothing = false;     // a failed run takes its changes back (--all-or-nothing)
    bool installUndone = false;    // a release taken back by --undo may be installed again

    // From the process (or a test's start-up context).
    QString executableFolder;
    QString serverHost; // the configured update server; the flow talks to serverInUse()
    QString helpHost;
    UpdatePolicy policy; // the administrator's, read once at start-up
    // Shared by every download of the update, so that connections are reused; owned by the
    // state's owner. Null: each download makes its own.
    QPointer<QNetworkAccessManager> network;
    // How the search fetches payloads ahead and tries again.
    FetchPolicy fetchPolicy;

    // The installation this updater serves: the parent of its folder (grandparent in mode 3),
    // canonical, with "/" separators and a trailing "/"; empty when it does not exist.
    QString installationFolder() const;

    // The update server the flow talks to: the configured one, until the flow takes one of the
    // policy's list (the one that gave the catalogue, then the next mirror after a failing one).
    QString serverInUse() const { return usedServer.isEmpty() ? serverHost : usedServer; }
    // The flow's alone: the faces set serverHost before the first step.
    void useServer(const QString& host) { usedServer = host; }

private:
    QString usedServer;
};
