#include "install/startup.h"

#include "flow/catalogueloading.h"
#include "core/commandline.h"
#include "install/datafoldermigration.h"
#include "install/rolloutseen.h"
#include "install/undostore.h"

namespace {

void readRecord(UpdaterState& state, const StartupOptions& options, StartupResult& result)
{
    result.record = readVersionRecord(state.installationFolder(), options.bitOption);
    state.installedEdition = result.record.installedEdition;
    if (!options.productValue.isEmpty()) {
        result.record.preselectedEdition = int(productNumber(options.productValue));
        // The record's installedEdition keeps the value that was read, so it can differ from the
        // state's from here on.
        state.installedEdition = result.record.preselectedEdition;
    }
}

// An offline archive stands for the server in a run without a window: a machine without a
// connection would only wait for the server's time limit first.
bool asksServer(const UpdaterState& state, const StartupOptions& options)
{
    return options.source == CatalogueSource::ServerThenArchive || state.offlineArchivePath.isEmpty();
}

void loadCatalogue(UpdaterState& state, UpdateUi& ui, const StartupOptions& options, StartupResult& result)
{
    result.archivePath = state.offlineArchivePath;
    if (asksServer(state, options)) {
        LoadingVerdict verdict;
        result.catalogueMissing = loadServerCatalogue(state, ui, result.log, &verdict);
        result.statementRefused = verdict.statementRefused;
        result.heldByPolicy = verdict.heldByPolicy;
        result.policyLines = verdict.policyLines;
        result.rolloutSequences = verdict.rolloutSequences;
        if (result.catalogueMissing && !result.heldByPolicy && result.archivePath.isEmpty() && options.chooseArchive)
            result.archivePath = options.chooseArchive(result.statementRefused);
    }
    if (result.archivePath.isEmpty())
        return;
    result.archiveRead = true;
    const OfflineArchiveLoad archive = loadOfflineArchive(state, ui, result.archivePath, result.catalogueMissing, result.log);
    result.stagingFailed = !archive.allStaged;
    result.archiveDamaged = archive.damaged;
    result.statementRefused = result.statementRefused || archive.refused;
}

} // namespace

StartupResult runStartup(UpdaterState& state, UpdateUi& ui, const StartupOptions& options)
{
    StartupResult result;
    // First a run that was killed while it was to be all or nothing, or while it was taken back:
    // that is finished, so the records read next are the installation's as it stands.
    LogText settled;
    settleUndoStore(state.installationFolder(), settled);
    readRecord(state, options, result);
    // Before anything else of the run: a data-folder rename an earlier run left unrecorded, judged
    // by the installed edition as the migration takes it (--product included). The loading below
    // keeps only its own last attempt's lines, so these go before them afterwards.
    settleDataFolderMigration(state.installationFolder(), state.installedEdition, settled);
    loadCatalogue(state, ui, options, result);
    if (options.recordRollouts)
        recordRolloutsSeen(state.installationFolder(), result.rolloutSequences);
    result.log = settled + result.log;
    return result;
}
