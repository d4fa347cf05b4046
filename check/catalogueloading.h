#pragma once
#include "check/updaterstate.h"
#include "core/logline.h"

class UpdateUi;

// Loads the catalogue from the update server: next year's folder, then this year's.
// Sets catalogue and catalogueYear; returns whether the catalogue is missing, with the
// last attempt's log lines in logText.
bool loadServerCatalogue(UpdaterState& state, UpdateUi& ui, LogText& logText);

// Reads the offline archive at state.offlineArchivePath into the staged files, shows the boxes of
// its failure outcomes and replaces the catalogue. catalogueMissing is updated as the archive
// decides; a record that cannot be staged adds a red line to logText. Returns whether every record
// the archive's catalogue names was staged.
bool loadOfflineArchive(UpdaterState& state, UpdateUi& ui, bool& catalogueMissing, LogText& logText);
