#pragma once
#include "flow/updaterstate.h"

// What a run needs on the installation's volume before it writes anything, so that no run fails
// half-way for the lack of space (docs/undo-store.md, "Free space").
struct FreeSpace {
    qint64 needed = 0;
    qint64 available = -1; // -1: the system does not say; the run goes on
    bool enough() const { return available < 0 || available >= needed; }
};

// keepsOldBodies: the run keeps what it replaces in the undo store, so every new body needs its
// size (and, where the volume has no hard links, the old body's as well); without, only what each
// body adds over the one it replaces, and the largest once. What the last run's store keeps counts
// as free: the run drops it first.
FreeSpace freeSpaceOfRun(const UpdaterState& state, const QString& installationFolder, bool keepsOldBodies);
