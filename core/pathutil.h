#pragma once
#include <QString>

// Turns single backslashes into "/" (pairs of backslashes, as in network paths, stay)
// and appends a trailing "/" to a non-empty path.
void normalizePath(QString& path);
QString normalizedPath(QString path);
