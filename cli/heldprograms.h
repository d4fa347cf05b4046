#pragma once
#include <QStringList>

// The programs inside the installation that running processes were started from, as
// "<pid> <path>", leaving out this process and those started from excludedFolder (the updater's own
// folder: updaters, not the application). Both folders with "/" separators and a trailing "/".
QStringList heldPrograms(const QString& installationFolder, const QString& excludedFolder);
