#pragma once
#include "flow/updaterstate.h"
#include "core/logline.h"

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

// "migrationinfo.dat" beside "versioninfo.dat": a rename of the data folder that the
// installed-version record does not show yet. It is on the disk before the rename and goes once the
// record names the new edition, so that a run killed or failed in between leaves no rename that
// nothing knows of.
QString migrationRecordPath(const QString& installationFolder);

// At start-up, with the installed edition (the installed-version record's, or --product's). A rename that an earlier run
// made without getting to the record is undone (the data folder matches the record again, and the
// next run that changes the edition offers the migration anew); one line in log says so, or why
// it could not be undone (then the record stays for the next start). A migration that reached
// the record, or whose rename never happened, only has its record removed.
void settleDataFolderMigration(const QString& installationFolder, int recordedEdition, LogText& log);

// Once the installed-version record naming the edition is on the disk: a migration to that edition
// is complete, and its record goes.
void endDataFolderMigration(const QString& installationFolder, int recordedEdition);

// The group of the accounting application's settings for this installation is "DATASOURCE_" and
// this key: the executable's folder normalised, lower-cased, every "\" and "/" turned into "|".
QString dataSourceKey(const QString& executableFolder);
