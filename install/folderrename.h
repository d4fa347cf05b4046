#pragma once
#include <QString>

// Moves a folder to a new name in the same place. Fails when the source is missing, when the
// target exists or when the system refuses; reason then holds the system's text, taken at once.
bool renameFolder(const QString& from, const QString& to, QString* reason);
