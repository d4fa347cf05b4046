/*
 * Takes finished work out of the updater state: installed records lose their needed mark but stay
 * in the map, while files whose times were set leave the times list.
 */
#include "flow/installedfiles.h"

#include <algorithm>

void forgetInstalled(UpdaterState& state, const InstalledFiles& installed)
{
    for (const QPair<QString, StagedFile>& record : installed.records)
        setNeeded(state.stagedFileMap, record.first, record.second.componentIndex, record.second.fileIndex, false);
    // Matched by component and file index together, since a place needs both; duplicates of it go
    // too.
    for (const EntryPlace& place : installed.timesSet) {
        state.timesList.erase(std::remove_if(state.timesList.begin(), state.timesList.end(),
                                             [&place](const EntryPlace& other) {
                                                 return other.componentIndex == place.componentIndex
                                                     && other.index == place.index;
                                             }),
                              state.timesList.end());
    }
}
