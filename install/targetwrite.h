#pragma once
#include "packages/cataloguemodel.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

// Writes the targets of an installation. Every folder below the installation folder is opened
// without following a link (on Windows a reparse point), so a link put in place after the target
// guard's check is refused, never followed; the file is written to a temporary file of the writer's
// own beside the target and renamed over it, so a link in the target's own place is replaced.
// POSIX: the file is created, timed and renamed relative to the open handle of its folder, and the
// installation folder is opened without following a link as well (it is canonical). Windows: by
// path, the folders' handles held open; the installation folder is taken as found, a junction to it
// included.

// The reason of a LinkOnTheWay failure: which folder is a link.
QString linkOnTheWayText(const QString& path);

// Times of a target, as the catalogue gives them; an invalid time leaves that time unchanged, and
// no valid time sets none.
using TargetTimes = CatalogueTimes;

// The step of a target write that failed.
enum class TargetStep {
    None,          // the target is in place
    Folder,        // a folder on the way could not be created or opened
    LinkOnTheWay,  // a folder on the way is a link (put there after the check)
    Open,          // the new file could not be created
    Write,         // its content could not be written
    Replace,       // it could not take the target's place; the target is as it was
    Refused,       // the body, once written, was refused by its source; the target is as it was
    Sync,          // a folder's entries could not be made durable
};

struct TargetWriteResult {
    TargetStep failed = TargetStep::None;
    QString errorText;         // the system's text of the failed step; for LinkOnTheWay linkOnTheWayText
    bool timesSet = true;      // false: in place all the same, but without its times
    QString timesErrorText;
    QString removedLeftOver;   // full path of a temporary file of an earlier, killed write, now removed
};

// A body the writer takes piece by piece, so that no file needs its whole size in memory.
class TargetBody
{
public:
    virtual ~TargetBody() = default;
    // Up to capacity bytes into data; 0 at the end of the body.
    virtual qint64 read(char* data, qint64 capacity) = 0;
    // Asked once every piece is written, before the new file takes the target's place: false
    // refuses it (a body that does not have its hash), and the target stays as it was.
    virtual bool accept() = 0;
    // The body's size when known beforehand (-1: not known), so that a small body takes a small
    // buffer.
    virtual qint64 sizeHint() const { return -1; }
};

// A new file written, timed and on the disk beside its target, not yet in the target's place: files
// are prepared side by side on several threads (each preparation on its own, nothing shared) and
// then put in place one after another in the caller's order, so that every rename the caller
// reports follows the sync of its file. Destroyed without placeTargetFile, it leaves nothing behind.
class PreparedTargetFile
{
public:
    PreparedTargetFile();
    ~PreparedTargetFile();
    PreparedTargetFile(PreparedTargetFile&&) noexcept;
    PreparedTargetFile& operator=(PreparedTargetFile&&) noexcept;
    // Of the preparation; failed != None: there is nothing to put in place.
    TargetWriteResult result;
    struct Platform;
    std::unique_ptr<Platform> platform;
};

// installationFolder is canonical and ends with "/"; linkFreePath is a relative path whose existing
// parts are no links (as resolveTarget gives it). The file replaces the target in one rename; it
// takes over the permissions of a file it replaces, plus the owner's write bit. Its content is on
// the disk before the rename (a failed flush is a failed Write); the rename itself is durable once
// its folder is synced (syncTargetFolder).
TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  TargetBody& body, const TargetTimes& times);
// writeTargetFile in two steps: everything up to the rename (the body read, checked by accept(),
// timed and flushed), then the rename; the result of the second is that of writeTargetFile.
PreparedTargetFile prepareTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                     TargetBody& body, const TargetTimes& times);
TargetWriteResult placeTargetFile(PreparedTargetFile& prepared);
// The same for a body already in memory (the records).
TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  const QByteArray& body, const TargetTimes& times);

// The writer's piece size: what a file write holds in memory besides its caller's.
constexpr qint64 targetWritePieceSize = 1 << 20;

// Creates the folder (and those on its way) where missing, then sets its times.
TargetWriteResult makeTargetFolder(const QString& installationFolder, const QString& linkFreePath,
                                   const TargetTimes& times);

// Sets the times of a file that is in place (its body current), never through a link at its name;
// on POSIX they are on the disk when this succeeds. timesSet false: the system refused them.
TargetWriteResult setTargetTimes(const QString& installationFolder, const QString& linkFreePath,
                                 const TargetTimes& times);

// Makes the entries of a folder (relative, link free, "" for the installation folder) durable:
// the renames and creations done in it so far survive a power cut once this succeeds.
TargetWriteResult syncTargetFolder(const QString& installationFolder, const QString& linkFreeFolder);

// Removes what a killed write of the target may have left under the temporary name, when it is the
// writer's own (a plain file); removedLeftOver says when something was removed.
TargetWriteResult removeTemporaryLeftOver(const QString& installationFolder, const QString& linkFreePath);
