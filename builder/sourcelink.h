#pragma once
#include <QFileInfo>
#include <QString>

// Links in a source folder, as the system sees them. On Windows every reparse point (a symbolic
// link, a junction) is one, never a shortcut (.lnk): Qt 5 reports those as links and resolves them,
// but the system opens a shortcut as the file it is.
bool isFileSystemLink(const QFileInfo& entry);

// Where the path finally leads, every link on the way resolved, as an absolute path with "/"
// between its parts; empty when it leads nowhere (a dangling link, a missing entry).
QString finalPathOf(const QString& path);
