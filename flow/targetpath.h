#pragma once
#include <QString>

// A catalogue target path comes from the update server or an offline archive, so it is outside
// input: only a plain relative path with "/" separators may name a file below the installation.
// Refused: the empty text, a leading "/" or drive letter ("C:"), any backslash, and any empty,
// "." or ".." segment, so that installation folder + path never leaves the installation; and any
// segment ending in the writer's temporary suffix (".kvnew", in any case), which is reserved.
bool isSafeTargetPath(const QString& targetPath);

// The full path of a catalogue entry in the installation: installationFolder (with its trailing
// "/") followed by targetPath. false when the path is unsafe or the installation folder is
// unknown (empty), since the path would then be taken relative to the working folder.
bool fullTargetPath(const QString& installationFolder, const QString& targetPath, QString* fullPath);
