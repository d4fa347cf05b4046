#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>

// Writes the targets of an installation. POSIX: every folder from the installation folder down is
// opened without following a link, and the file is created, timed and renamed relative to the open
// handle of its folder; a link put in place after the target guard's check is refused, never
// followed, and a link in the target's own place is replaced. Windows: the folders on the way are opened
// without following a reparse point and refused when they are one; the file is written by path.

// Times of a target; an invalid time leaves that time unchanged, and no valid time sets none.
struct TargetTimes {
    QDateTime created;
    QDateTime modified;
    QDateTime accessed;
};

// The step of a target write that failed.
enum class TargetStep {
    None,          // the target is in place
    Folder,        // a folder on the way could not be created or opened
    LinkOnTheWay,  // a folder on the way is a link (put there after the check)
    Open,          // the new file could not be created
    Write,         // its content could not be written
    Replace,       // it could not take the target's place; the target is as it was
};

struct TargetWriteResult {
    TargetStep failed = TargetStep::None;
    QString errorText;         // the system's text of the failed step
    bool timesSet = true;      // false: in place all the same, but without its times
    QString timesErrorText;
};

// installationFolder is canonical and ends with "/"; linkFreePath is a relative path whose existing
// parts are no links (as resolveTarget gives it). The file replaces the target in one rename; it
// takes over the permissions of a file it replaces, plus the owner's write bit.
TargetWriteResult writeTargetFile(const QString& installationFolder, const QString& linkFreePath,
                                  const QByteArray& body, const TargetTimes& times);

// Creates the folder (and those on its way) where missing, then sets its times.
TargetWriteResult makeTargetFolder(const QString& installationFolder, const QString& linkFreePath,
                                   const TargetTimes& times);
