#pragma once
#include <QString>

#include <string>

// Paths as the program hands them to Win32 file functions itself: with the extended-length prefix,
// so that they may be longer than MAX_PATH (260 characters) on every Windows, as Qt's own file
// functions do. "C:/a/b" becomes "\\?\C:\a\b", "//server/share/a" "\\?\UNC\server\share\a".
// Behind the prefix Windows no longer resolves anything, so the path is made absolute here, with
// backslashes, without empty parts, "." and ".."; a path already prefixed ("\\?\", "\\.\") is
// left as it is. Plain string work, the same on every system.

// Against an explicit current folder (an absolute Windows path), for relative paths.
QString extendedLengthPath(const QString& path, const QString& currentFolder);
// Against the process's current folder: what the _win.cpp call sites use.
QString win32Path(const QString& path);
std::wstring win32WidePath(const QString& path);
