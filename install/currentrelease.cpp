/*
 * Closes the gap between files that are current and a release record that lags behind. The record
 * is compared first; if it is behind, the folders of the present chosen files are synced, the
 * record is written, and the installation folder is synced again. That order matters: the record
 * must not reach the disk before the files it vouches for.
 */
#include "install/currentrelease.h"

#include "flow/releaserecord.h"
#include "flow/releasestate.h"
#include "install/installtexts.h"
#include "install/targetguard.h"
#include "install/touchedfolders.h"
#include "install/versionrecord.h"

#include <QFileInfo>

namespace {

// The folders of every chosen file that is there: a missing one would be created by its sync.
TouchedFolders foldersOfTheChosenFiles(const UpdaterState& state, const QString& installationFolder)
{
    TouchedFolders folders;
    folders.touch(QString());
    for (const int index : state.snapshotComponents) {
        for (const CatalogueEntry& entry : state.catalogue.component(index).entries) {
            QString target;
            QString linkFreePath;
            if (entry.isFolder() || !resolveTarget(installationFolder, entry.targetPath, TargetKind::File, &target, nullptr, &linkFreePath)
                || !QFileInfo::exists(target))
                continue;
            // Dropping the last part leaves the folder: "bin/x/a.dll" gives "bin/x", and a file
            // directly in the installation folder gives the empty path touched above.
            folders.touch(linkFreePath.section(QLatin1Char('/'), 0, -2));
        }
    }
    return folders;
}

} // namespace

CurrentReleaseRecord recordCurrentRelease(const UpdaterState& state, LogText& log)
{
    const QString folder = state.installationFolder();
    // A recorded release 7 stays when release 5 was verified, so the record is not lowered here.
    if (folder.isEmpty() || state.verifiedRelease == 0
        || holdingRecordedRelease(folder, state.catalogueYear, state.verifiedSigner) >= state.verifiedRelease)
        return CurrentReleaseRecord::AlreadyRecorded;
    TouchedFolders folders = foldersOfTheChosenFiles(state, folder);
    if (!folders.sync(folder, log))
        return CurrentReleaseRecord::Failed;
    if (!writeReleaseRecord(folder, state.catalogueYear, state.verifiedRelease, state.verifiedSigner, log))
        return CurrentReleaseRecord::Failed;
    // The record is the one write since the first sync, so the second is narrowed to the
    // installation folder.
    folders.keepOnlyTheInstallationFolder();
    if (!folders.sync(folder, log))
        return CurrentReleaseRecord::Failed;
    appendLogLine(log, LogLine::Normal, InstallTexts::tr("Fehlender Vermerk des installierten Release nachgetragen:"),
                  releaseRecordPath(folder), InstallTexts::tr("(Release %1)").arg(state.verifiedRelease));
    return CurrentReleaseRecord::Recorded;
}
