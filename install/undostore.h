#pragma once
#include "core/logline.h"
#include "install/undofiles.h"

#include <QByteArray>
#include <QSet>
#include <QString>

// The undo store "kv_undo.kvnew" in the installation folder keeps what the last run replaced,
// removed or retimed, so that the run can be taken back byte for byte (format: docs/undo-store.md).
// Old bodies stay on the installation's volume as hard links made before the new file is renamed
// over the name (copies where the file system has none); removed files and folders are moved into
// it; a journal, each record on the disk before the change it describes, says what goes back where.
// Only one run's store exists: a run drops the one before when it begins.

struct UndoRunInfo {
    int year = 0;
    quint64 release = 0;     // the signed release installed; 0: unsigned
    QByteArray fingerprint;  // catalogueFingerprint of the catalogue installed
    bool allOrNothing = false;
    bool keepAfter = true;   // keep the store after a successful run (for --undo)
};

// Records one installation run. Paths are relative to the installation folder and link free (as
// resolveTarget gives them). Each before... call records what stands at the path (and the folders
// on its way) when the run has not recorded it yet. When that cannot be done, a run that is to be
// all or nothing gets false, with its red line in log, and must not make the change; any other
// run gets true and one plain line, and goes on without the store (which then holds nothing, so
// that --undo never takes back half a run).
class UndoRecorder
{
public:
    explicit UndoRecorder(const QString& installationFolder);
    ~UndoRecorder();
    UndoRecorder(const UndoRecorder&) = delete;
    UndoRecorder& operator=(const UndoRecorder&) = delete;

    // Settles an earlier run that still needs it, drops the store of the run before and starts this
    // run's journal. false, with its red line in log, when the run must not go on.
    bool begin(const UndoRunInfo& info, LogText& log);
    bool isActive() const { return active; }
    bool allOrNothing() const { return active && info.allOrNothing; }

    // A file's name about to get a new body.
    bool beforeWrite(const QString& linkFreePath, LogText& log);
    // From now on what beforeWrite records (its journal records, the sync of the kept bodies'
    // folder) reaches the disk only in makeDurable, once for many files: the caller changes none
    // of those files before makeDurable has succeeded.
    void deferDurability() { deferring = active; }
    // Makes the deferred records durable and ends the deferral; false and true as beforeWrite.
    bool makeDurable(LogText& log);
    // A folder about to be created where missing, and timed.
    bool beforeFolder(const QString& linkFreePath, LogText& log);
    // A file's times about to be set.
    bool beforeTimes(const QString& linkFreePath, LogText& log);
    // Takes an entry of the installation folder (a file, link or folder) out of the installation
    // into the store, in one rename: for the installation it is removed.
    enum class TakeAway {
        Moved,        // gone from the installation (or nothing was there)
        NotMoved,     // the rename failed; the entry stays (the caller's line says so)
        NotKept,      // no store (any more): the caller removes the entry as it would without one
        StoreFailed,  // all or nothing, and the store could not record it; its red line is in log
    };
    TakeAway takeAway(const QString& name, LogText& log);

    // The run's end, once its changes are on the disk; a store not to be kept goes.
    void end(bool succeeded, LogText& log);
    // All or nothing: the failed run takes its changes back. false when that failed (its red lines
    // in log); the next start tries again.
    bool revert(LogText& log);

private:
    // Each false with the path and reason in problemPath and problemReason.
    bool keepBeforeWrite(const QString& linkFreePath);
    bool keepTimes(const QString& linkFreePath);
    bool record(const QByteArray& records, const QString& path);
    bool walkFolders(const QStringList& folders, QByteArray& records);
    bool timeFolder(const QString& folder, QByteArray& records);
    bool inspect(const QString& path, UndoEntryState* state);
    bool syncFolder(const QString& folder);
    bool syncKeptFolder();
    bool writeDeferred();
    bool problem(const QString& path, const QString& reason);
    // What a failure of the store means for the run (see above).
    bool failed(LogText& log);
    bool known(const QString& path) const;
    QString nextKeptPath();

    const QString root;
    UndoRunInfo info;
    bool active = false;
    UndoAppendFile journal;
    QSet<QString> recorded; // paths whose own state the journal holds (kept or added)
    QSet<QString> timed;    // folders and files whose times the journal holds
    QSet<QString> present;  // folders found there, untouched so far
    quint32 nextNumber = 1;
    bool deferring = false;
    QByteArray deferredRecords;  // not yet in the journal
    bool keptFolderUnsynced = false;
    QString problemPath;
    QString problemReason;
};

// The bytes the bodies kept in the store take, which a run frees when it drops the store.
qint64 undoStoreKeptBytes(const QString& installationFolder);

enum class UndoResult {
    Undone,
    NothingToUndo, // no run recorded (none yet, or taken back already)
    Failed,        // its red lines in the log; the journal stays, the next start goes on with it
};

// "--undo": brings the installation back to what it was before the last run and records its
// release as taken back; without the network, the caller holding the installation's lock.
UndoResult undoLastRun(const QString& installationFolder, LogText& log);

// At every start, under the installation's lock: finishes taking back a run whose taking back was
// interrupted, and takes back a killed run that was to be all or nothing. false when that failed
// (its red lines in log).
bool settleUndoStore(const QString& installationFolder, LogText& log);
