#pragma once
#include <QString>

// Keeps the writes of an installation run inside the installation folder. The catalogue's target
// path is outside input: it must be a plain relative path (isSafeTargetPath), and no part of it
// that already exists, the target included, may be a symbolic link leading out of the folder.

// installationFolder is canonical and ends with "/". On success target is the full path and
// linkFreePath the relative path with each link inside replaced by where it leads, so that the write
// need follow none (and refuses any it meets); on refusal target is left empty and reason says why
// (for the log line).
bool resolveTarget(const QString& installationFolder, const QString& relativePath,
                   QString* target, QString* reason = nullptr, QString* linkFreePath = nullptr);
