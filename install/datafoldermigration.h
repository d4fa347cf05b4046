#pragma once
#include "flow/updaterstate.h"

class UpdateUi;

// Why the migration ended the installation run.
enum class MigrationStop {
    None,
    Refused,        // the user did not go on with both data folders present
    RestartOffered, // renaming failed without elevated rights; the restart with them was offered
    NotRenamed,     // renaming failed and the user did not go on
};

// Renames the user's data folder when the edition changes between Corvex and Salbri or Tavon.
// Returns whether the installation run goes on to the writing stage; when not, stop (if given)
// says why.
bool migrateDataFolder(UpdaterState& state, UpdateUi& ui, int selectedEdition, MigrationStop* stop = nullptr);

// The group of the accounting application's settings for this installation is "DATASOURCE_" and
// this key: the executable's folder normalised, lower-cased, every "\" and "/" turned into "|".
QString dataSourceKey(const QString& executableFolder);
