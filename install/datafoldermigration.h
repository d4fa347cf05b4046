#pragma once
#include "updaterstate.h"

// Renames the user's data folder when the edition changes between Corvex and Salbri or Tavon.
// Returns whether the installation run goes on to the writing stage.
bool migrateDataFolder(UpdaterState& state, int selectedEdition);
