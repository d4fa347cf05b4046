#include "flow/updatesearch.h"

#include "flow/deltastaging.h"
#include "flow/filetimes.h"
#include "flow/hashahead.h"
#include "flow/payloadstaging.h"
#include "flow/runoutcome.h"
#include "flow/searchtexts.h"
#include "flow/stagingqueue.h"
#include "flow/targetpath.h"
#include "flow/undonerelease.h"
#include "flow/updateui.h"
#include "core/logline.h"
#include "core/regularfile.h"
#include "core/sha256.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace {

using Outcome = SearchResult::Outcome;
using StopReason = SearchResult::StopReason;

// What the progress bar was last told.
struct ShownProgress {
    int component = -1;
    double value = 0;
    int maximum = 0;
};

// One run of the search: the installation folder, the log and total, the types seen so far, and
// the case-folded paths of the missing folders recorded so far (one record per folder and search).
// The bodies it needs are fetched ahead and staged in order by the staging queue: wherever the
// walk itself stops or asks the user, it first stages what it asked for before.
struct Search {
    UpdaterState& state;
    UpdateUi& ui;
    UserChoice choice;
    QString installationFolder;
    SearchRun& run;
    StagingQueue& staging;
    QSet<QString> seenTypes;
    QSet<QString> missingFolders; // case-folded, as recorded in folders
    QStringList folders;          // the missing folders, in the order of the walk
    QHash<int, int> entryCounts; // per component walked
    int walkedComponent = 0;
    int walkedEntry = 0;
    HashAhead* hashes = nullptr;   // the current component's installed files, hashed ahead
    SearchOptions options;
    SearchReport* report = nullptr;
    int unfetchedFiles = 0; // differing files left unfetched by a search that only compares
    StopReason stopReason = StopReason::None;
    qint64 bytesToFetch = 0;
    ShownProgress shown = ShownProgress();
};

void reportDiffering(Search& search, const DifferingFile& file)
{
    if (search.report)
        search.report->files.append(file);
}

// Where the walk stops: the staging of what it asked for before fails first, if it fails.
bool stop(Search& search, StopReason reason)
{
    search.stopReason = reason;
    return false;
}

bool stageAll(Search& search)
{
    return search.staging.stageAll() || stop(search, StopReason::StagingFailed);
}

// The bar counts the entries of the component whose turn it is. Up to the first entry whose body
// is still to be staged they are done; from there to the entry walked (to the component's end once
// the walk is past it) it moves with the bytes of the bodies still to come, of all they will
// bring: bodies that arrive side by side move it as they arrive, not only when the first of them
// is complete. It never goes back within a component and is told only of steps it can show.
void showProgress(Search& search)
{
    const EntryTarget* next = search.staging.nextToStage();
    const int component = next ? next->entry.componentIndex : search.walkedComponent;
    const int maximum = search.entryCounts.value(component);
    double value = search.walkedEntry + 1;
    if (next) {
        const double first = next->entry.index + 1;
        const double last = component == search.walkedComponent ? search.walkedEntry + 1 : maximum;
        const StagingQueue::Arrival arrival = search.staging.arrival();
        const double arrived = arrival.expected > 0 ? double(arrival.bytes) / double(arrival.expected) : 0.0;
        value = first + arrived * qMax(0.0, last - first);
    }
    ShownProgress& shown = search.shown;
    if (shown.component == component && shown.maximum == maximum) {
        const bool sameEntry = int(value) == int(shown.value);
        if (value <= shown.value || (sameEntry && value - shown.value < maximum / 1000.0))
            return;
    }
    shown = ShownProgress{component, value, maximum};
    search.ui.setProgress(value, maximum);
}

void startSearch(Search& search)
{
    UpdaterState& state = search.state;
    clearAllNeeded(state.stagedFileMap);
    search.installationFolder = state.installationFolder();
    search.choice = search.ui.choice();
    search.ui.clearLog();
    search.run.logText = search.options.leadingLines;
    search.ui.setProgressVisible(true);
    search.ui.setSearchEnabled(false);
    state.snapshotComponents.clear();
    state.timesList.clear();
}

// A specific exec component wins over the generic ones for this Windows version.
bool isReplacedByMoreSpecificExec(const UserChoice& choice, int index)
{
    const QMap<int, bool>& map = choice.execOsMap;
    return map.size() > 1 && map.contains(index) && map.values().contains(true) && !map.value(index);
}

bool appliesToChosenEdition(const UserChoice& choice, const CatalogueComponent& component)
{
    return component.subtype == choice.edition && component.bit64 == choice.bit64;
}

bool isExcludedBeta(const UserChoice& choice, const CatalogueComponent& component)
{
    return component.beta && !choice.beta;
}

void addFolderRecord(Search& search, const CatalogueEntry& entry, const QString& fullPath)
{
    UpdaterState& state = search.state;
    // A folder still missing is reported by every search, so that the installation creates it;
    // paths differing only in case are one folder on the systems this serves.
    if (QDir(fullPath).exists() || search.missingFolders.contains(fullPath.toCaseFolded()))
        return;
    search.missingFolders.insert(fullPath.toCaseFolded());
    search.folders.append(fullPath);
    if (!setNeeded(state.stagedFileMap, entry.sha256, entry.componentIndex, entry.index, true))
        addRecord(state.stagedFileMap, entry.sha256, StagedFile{0, 0, entry.componentIndex, entry.index, true});
}

// The suffix QFileInfo gives, without making one per file.
bool isProgramFile(const QString& fullPath)
{
    return fullPath.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)
        || fullPath.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive);
}

// Whether a file whose body is current still needs the catalogue's times (a run that could not set
// them, or a file copied in by hand). Only the modification time is compared: reading the file may
// move its access time, and not every system keeps a creation time. Less than two seconds apart
// counts as the same time, as FAT keeps times to two seconds. A link at the target's name is left
// to the body's comparison: its own times are not what this reads; it is looked for only when the
// times differ. (Only a real link: a Windows shortcut is an ordinary file, which isSymLink() would
// count.) modifiedMSecs is the file's time as its hashing found it.
bool timesDiffer(const QString& fullPath, qint64 modifiedMSecs, const CatalogueEntry& entry)
{
    if (!entry.times.modified.isValid())
        return false;
    if (qAbs(comparedModificationTime(fullPath, modifiedMSecs) - entry.modifiedSinceEpoch()) < 2000)
        return false;
    return !QFileInfo(fullPath).isSymbolicLink();
}

void recordTimesOnly(Search& search, const CatalogueEntry& entry)
{
    search.state.timesList.append(EntryPlace{entry.componentIndex, entry.index});
    DifferingFile file{entry.targetPath, entry.size, -1, false};
    file.timesOnly = true;
    reportDiffering(search, file);
}

// false when the search must stop; its red line is in the log then.
bool compareFile(Search& search, const CatalogueEntry& entry, const QString& fullPath)
{
    UpdaterState& state = search.state;
    StagedFile* staged = findRecord(state.stagedFileMap, entry.sha256, entry.componentIndex, entry.index);
    if (staged && staged->needed) {
        search.run.totalBytes += staged->length;
        reportDiffering(search, DifferingFile{entry.targetPath, staged->length, -1, true});
        return true;
    }
    // Read first: a file that could be read is there, and only one that could not is looked for
    // (one look less per file on a search that finds everything current).
    QString hash;
    QString errorText;
    qint64 modifiedMSecs = unknownFileTime;
    const bool read = search.hashes->take(fullPath, &hash, &errorText, &modifiedMSecs);
    if (read || QFileInfo::exists(fullPath)) {
        if (!state.exeOrDllFlag && isProgramFile(fullPath))
            state.exeOrDllFlag = true;
        if (!read) {
            if (!stageAll(search))
                return false;
            appendLogLine(search.run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Lesen der Datei:"), fullPath, errorText);
            return stop(search, StopReason::ReadFailed);
        }
        if (hash == entry.sha256) {
            if (timesDiffer(fullPath, modifiedMSecs, entry))
                recordTimesOnly(search, entry);
            return true;
        }
    }
    if (staged) {
        staged->needed = true;
        search.run.totalBytes += staged->length;
        reportDiffering(search, DifferingFile{entry.targetPath, staged->length, -1, true});
        return true;
    }
    const DeltaSource deltaSource{entry.deltas, hash};
    const EntryTarget target{entry, fullPath};
    reportDiffering(search, DifferingFile{entry.targetPath, entry.size, usableDeltaSize(deltaSource, payloadLimit(target)), false});
    if (search.options.bodies == SearchOptions::Bodies::ComparedOnly) {
        ++search.unfetchedFiles;
        search.run.totalBytes += entry.size;
        return true;
    }
    search.bytesToFetch += entry.size;
    return search.staging.add(target, deltaSource) || stop(search, StopReason::StagingFailed);
}

bool compareEntries(Search& search, const QVector<CatalogueEntry>& entries, int componentIndex)
{
    search.entryCounts.insert(componentIndex, entries.size());
    search.walkedComponent = componentIndex;
    HashAhead hashes(installedFilesToHash(search.installationFolder, entries, search.state.stagedFileMap, componentIndex));
    search.hashes = &hashes;
    for (int i = 0; i < entries.size(); ++i) {
        search.walkedEntry = i;
        showProgress(search);
        search.staging.serviceNetwork();
        const CatalogueEntry& entry = entries.at(i);
        QString fullPath;
        // Checked before the path is touched in any way: nothing outside the installation is read.
        if (!fullTargetPath(search.installationFolder, entry.targetPath, &fullPath)) {
            if (!stageAll(search))
                return false;
            appendLogLine(search.run.logText, LogLine::Error, SearchTexts::tr("Ungültiger Zielpfad:"), entry.targetPath);
            return stop(search, StopReason::InvalidTargetPath);
        }
        if (entry.isFolder())
            addFolderRecord(search, entry, fullPath);
        else if (!compareFile(search, entry, fullPath))
            return false;
    }
    return true;
}

Outcome compareComponents(Search& search)
{
    UpdaterState& state = search.state;
    for (int index : qAsConst(search.choice.components)) {
        state.snapshotComponents.insert(index);
        if (isReplacedByMoreSpecificExec(search.choice, index))
            continue;
        const CatalogueComponent& component = state.catalogue.component(index);
        const QString& type = component.type;
        if (type == QLatin1String("exec") && !appliesToChosenEdition(search.choice, component))
            continue;
        if (isExcludedBeta(search.choice, component))
            continue;
        if (!type.isEmpty()) {
            if (search.seenTypes.contains(type)) {
                if (!stageAll(search))
                    return Outcome::Stopped;
                inform(search.ui, MessageId::TypeConflict, SearchTexts::tr("Info:"),
                       SearchTexts::tr("Es darf nur eine %1-Installation ausgewählt werden.").arg(type));
                search.ui.setSearchEnabled(true);
                // The marks were cleared and the selection is not allowed: nothing valid to install.
                search.ui.setUpdateEnabled(false);
                return Outcome::TypeConflict;
            }
            search.seenTypes.insert(type);
        }
        if (!compareEntries(search, component.entries, index))
            return Outcome::Stopped;
    }
    return stageAll(search) ? Outcome::Finished : Outcome::Stopped;
}

// The count goes into the log too; the boxes are made from the outcome.
void reportResult(Search& search, const SearchResult& result)
{
    if (result.count > 0) {
        search.ui.setUpdateEnabled(true);
        appendLogLine(search.run.logText, LogLine::Normal, updatableText(result.count, result.bytes));
    }
    search.ui.showOutcome(outcomeOf(result));
}

// A release taken back by --undo is not installed again until the server offers a higher one
// (unsigned: another catalogue): nothing is compared or fetched, and the log says why.
bool isHeld(Search& search, QString* release)
{
    const UpdaterState& state = search.state;
    if (state.installUndone
        || !isHeldAsUndone(search.installationFolder, state.catalogue, state.catalogueYear, state.verifiedRelease, release))
        return false;
    appendLogLine(search.run.logText, LogLine::Normal,
                  SearchTexts::tr("Release %1 wurde rückgängig gemacht und wird nicht erneut installiert").arg(*release));
    return true;
}

void finishSearch(Search& search)
{
    UpdaterState& state = search.state;
    search.ui.showLog(search.run.logText);
    search.ui.setProgressVisible(false);
    search.ui.setSearchEnabled(true);
    state.snapshotBeta = search.choice.beta;
    state.snapshotEdition = search.choice.edition;
}
}

SearchResult runSearchOnServers(UpdaterState& state, UpdateUi& ui, SearchOptions options, SearchReport* report)
{
    SearchResult result = runSearch(state, ui, options, report);
    const QStringList& hosts = state.policy.servers;
    const auto fetchFailed = [&result] {
        return result.outcome == SearchResult::Outcome::Stopped
            && result.reason == SearchResult::StopReason::StagingFailed;
    };
    for (int next = hosts.indexOf(state.serverInUse()) + 1; next > 0 && next < hosts.size() && fetchFailed() && !state.offlineLoaded;
         ++next) {
        appendLogLine(options.leadingLines, LogLine::Normal,
                      SearchTexts::tr("Der Server liefert nicht alle Dateien; es wird der nächste versucht:"),
                      state.serverInUse(), hosts.at(next));
        state.useServer(hosts.at(next));
        if (report)
            *report = SearchReport();
        result = runSearch(state, ui, options, report);
    }
    return result;
}

SearchResult runSearch(UpdaterState& state, UpdateUi& ui)
{
    return runSearch(state, ui, SearchOptions(), nullptr);
}

SearchResult runSearch(UpdaterState& state, UpdateUi& ui, const SearchOptions& options, SearchReport* report)
{
    SearchRun run;
    StagingQueue staging(state, ui, run);
    Search search{state, ui, UserChoice(), QString(), run, staging, QSet<QString>(), QSet<QString>(), {}, {}, 0, 0,
                  nullptr, options, report};
    staging.setProgressHook([&search] { showProgress(search); });
    startSearch(search);
    SearchResult result;
    if (isHeld(search, &result.heldRelease)) {
        result.outcome = Outcome::Finished;
        result.heldAsUndone = true;
        ui.setUpdateEnabled(false);
        finishSearch(search);
        return result;
    }
    result.outcome = compareComponents(search);
    result.missingFolders = search.folders;
    if (result.outcome == Outcome::TypeConflict)
        return result;
    if (result.outcome == Outcome::Finished) {
        result.count = countNeeded(state.stagedFileMap) + search.unfetchedFiles + state.timesList.size();
        result.bytes = run.totalBytes;
        result.bytesToFetch = search.bytesToFetch;
        if (result.count == 0 && options.whenCurrent)
            options.whenCurrent(run.logText);
        reportResult(search, result);
    } else {
        result.reason = search.stopReason;
        // The marks of a stopped search cover only part of the selection: installing them would
        // report success for an update that was never complete.
        ui.setUpdateEnabled(false);
    }
    finishSearch(search);
    return result;
}
