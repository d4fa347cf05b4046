#pragma once
#include "flow/stagedfiles.h"
#include "flow/updaterstate.h"

// Stages an installation without a search: every file entry whose body was read from the offline
// archive is marked needed, and every folder entry gets a needed folder record.
inline void stageEverything(UpdaterState& state)
{
    for (const CatalogueComponent& component : state.catalogue.components()) {
        for (const CatalogueEntry& entry : component.entries) {
            const int c = entry.componentIndex;
            const int f = entry.index;
            if (entry.isFolder()) {
                if (!findRecord(state.stagedFileMap, QString(), c, f))
                    addRecord(state.stagedFileMap, QString(), StagedFile{0, 0, c, f, true});
            } else {
                setNeeded(state.stagedFileMap, entry.sha256, c, f, true);
            }
        }
    }
}
