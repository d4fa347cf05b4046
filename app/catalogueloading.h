#pragma once
#include "startupvalues.h"
#include "updaterstate.h"

// Loads the catalogue from the update server: next year's folder, then this year's.
// Sets catalogue and catalogueYear; returns whether the catalogue is missing, with the
// last attempt's log lines in logText.
bool loadServerCatalogue(UpdaterState& state, QString& logText);

// Reads the offline archive at state.offlineArchivePath into the staged files, shows the boxes of
// its failure outcomes and replaces the catalogue. values.catalogueMissing is updated as the archive
// decides; a record that cannot be staged adds a red line to values.logText and sets stagingFailed.
void loadOfflineArchive(UpdaterState& state, StartupValues& values);
