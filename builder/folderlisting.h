#pragma once
#include <QString>

// Opens the folder for listing and closes it again. QDirIterator shows a folder it cannot open as
// an empty one; this tells the two apart. On false, error holds the system's text for the refusal.
bool canListFolder(const QString& folder, QString* error);
