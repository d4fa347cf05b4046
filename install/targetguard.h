#pragma once
#include <QString>

// Keeps the writes of an installation run inside the installation folder. The catalogue's target
// path is outside input: it must be a plain relative path (isSafeTargetPath), and no existing folder
// on its way may be a link leading out of the folder. Links are symbolic links and, on Windows,
// junctions; a shortcut (".lnk") is an ordinary file.

// What the catalogue entry makes at its path.
enum class TargetKind {
    File,   // the last part is never resolved: a link there is replaced by the file, not written through
    Folder, // the last part is a folder on the way of the files below it and is resolved as one
};

// installationFolder is canonical and ends with "/". On success target is the full path and
// linkFreePath the relative path with each link on the way replaced by where it leads, so that the
// write need follow none (and refuses any it meets); on refusal target is left empty and reason says
// why (for the log line).
bool resolveTarget(const QString& installationFolder, const QString& relativePath, TargetKind kind,
                   QString* target, QString* reason = nullptr, QString* linkFreePath = nullptr);
