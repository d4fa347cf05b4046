#pragma once
#include "check/updaterstate.h"

class UpdateUi;

// Renames the user's data folder when the edition changes between Corvex and Salbri or Tavon.
// Returns whether the installation run goes on to the writing stage.
bool migrateDataFolder(UpdaterState& state, UpdateUi& ui, int selectedEdition);

// The group of the accounting application's settings for this installation is "DATASOURCE_" and
// this key: the executable's folder normalised, lower-cased, every "\" and "/" turned into "|".
QString dataSourceKey(const QString& executableFolder);
