#pragma once
#include <QString>

// Turns single backslashes into "/" (pairs of backslashes, as in network paths, stay)
// and appends a trailing "/" to a non-empty path.
void normalizePath(QString& path);
QString normalizedPath(QString path);

// The updater writes each file beside its target under a temporary name ending in this suffix and
// renames it over the target. No catalogue entry may end in it, so such a name never belongs to the
// installation itself.
extern const char* const temporaryFileSuffix;

// true when the name (one path segment) ends in the temporary suffix, in any case: on Windows
// "A.KVNEW" and "a.kvnew" are the same file.
bool hasTemporaryFileSuffix(QStringView name);
