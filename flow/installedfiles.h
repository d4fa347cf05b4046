#pragma once
#include "flow/updaterstate.h"

#include <QList>
#include <QPair>

// What an installation run wrote and may count as done: the staged records it installed and the
// files whose times alone it set. The installation reports it; the staged files are the flow's.
struct InstalledFiles {
    QList<QPair<QString, StagedFile>> records;
    QList<EntryPlace> timesSet;
};

// What was installed is no longer needed: a second run after a failed one writes only the rest.
// The owner of the state calls it with the installation's result.
void forgetInstalled(UpdaterState& state, const InstalledFiles& installed);
