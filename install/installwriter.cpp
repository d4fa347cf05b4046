#include "install/installwriter.h"

#include "flow/undonerelease.h"
#include "flow/updateui.h"
#include "core/logline.h"
#include "core/pathutil.h"
#include "core/sha256.h"
#include "install/datafoldermigration.h"
#include "install/elevatedrestart.h"
#include "install/freespace.h"
#include "install/installtexts.h"
#include "install/targetguard.h"
#include "install/targetwrite.h"
#include "install/touchedfolders.h"
#include "install/undostore.h"
#include "install/versionrecord.h"
#include "install/winhelpers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QLocale>
#include <QPair>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <vector>

namespace {

const char* const obsoleteFiles[] = {
    "ericapi.dll", "ericbasis.dll", "ericctrl.dll", "ericdata.dll", "ericplugin.dll",
    "ericprint.dll", "ericSystemCheck.exe", "ericxerces.dll", "ericxml.dll", "eSigner.dll",
};
const char* const obsoleteFolders[] = {"plugins", "plugins2"};

// A staged body as the writer takes it: read from the staging file piece by piece and hashed as it
// is written, so the bytes in the file are the bytes the hash was computed over. The new file takes
// the target's place only when that hash is the catalogue's.
class HashedStagedBody : public TargetBody
{
public:
    HashedStagedBody(const StagingFile& stagingFile, const StagedFile& record, const QString& expectedHash)
        : reader(stagingFile, record), expectedHash(expectedHash)
    {
    }
    qint64 read(char* data, qint64 capacity) override
    {
        const qint64 size = reader.read(data, capacity);
        hash.addData(data, size);
        return size;
    }
    bool accept() override
    {
        computedHash = hash.resultHex();
        return computedHash == expectedHash;
    }
    QString computed() const { return computedHash; }

private:
    StagedBodyReader reader;
    const QString expectedHash;
    Sha256 hash;
    QString computedHash;
};

// A small staged body read into memory beforehand, so that it can be written on another thread
// than the staging file is read on; hashed as it is written, as HashedStagedBody is.
class HashedMemoryBody : public TargetBody
{
public:
    HashedMemoryBody(const QByteArray& bytes, const QString& expectedHash) : bytes(bytes), expectedHash(expectedHash) {}
    qint64 read(char* data, qint64 capacity) override
    {
        const qint64 size = qMin(capacity, qint64(bytes.size()) - done);
        if (size <= 0)
            return 0;
        memcpy(data, bytes.constData() + done, size_t(size));
        hash.addData(data, size);
        done += size;
        return size;
    }
    bool accept() override
    {
        computedHash = hash.resultHex();
        return computedHash == expectedHash;
    }
    qint64 sizeHint() const override { return bytes.size(); }
    QString computed() const { return computedHash; }

private:
    const QByteArray bytes;
    const QString expectedHash;
    Sha256 hash;
    qint64 done = 0;
    QString computedHash;
};

// Bodies up to this size are written side by side, up to so many files or bytes at a time: the
// syncs of many small files cost about as much as the sync of one when the system gets them
// together, and the memory of a batch stays bounded.
constexpr qint64 batchedBodyLimit = qint64(1) << 20;
constexpr int batchFiles = 256;
constexpr qint64 batchBytes = qint64(16) << 20;
constexpr int writerThreads = 8;

class InstallationWriter
{
public:
    InstallationWriter(UpdaterState& state, UpdateUi& ui, const InstallSettings& settings)
        : state(state), ui(ui), settings(settings), folder(state.installationFolder()), undo(folder)
    {
    }

    InstallResult run()
    {
        prepare();
        if (!enoughSpace())
            return endWithoutWriting();
        if (beginUndo()) {
            const bool recordWritten = writeRecord();
            removeObsoleteFiles();
            removeObsoleteFolders();
            if (recordWritten) {
                if (walk())
                    setTimesOnly();
                retimeFolders();
                makeDurable();
            }
        }
        finishUndo();
        return complete();
    }

private:
    using Done = QPair<QString, StagedFile>;

    // The checked target: its full path for the log, the path without links for the write.
    struct Target {
        QString path;
        QString linkFreePath;
    };

    // A small file of a batch: its new file prepared on one of the writer's threads.
    struct BatchedFile {
        QString key;
        StagedFile record;
        const CatalogueEntry* entry;
        Target target;
        PreparedTargetFile prepared;
        QString computedHash;
    };


    void prepare()
    {
        ui.setUpdateEnabled(false);
        ui.clearLog();
        ui.setProgress(0, progressMaximum());
        ui.setProgressVisible(true);
        staged = state.stagedFileMap;
    }

    bool keepsUndo() const { return state.policy.keepUndo != false; }
    bool allOrNothing() const { return state.allOrNothing || state.policy.allOrNothing == true; }

    // The store of what this run replaces, removes or retimes: kept for --undo, or for taking a
    // failed run back. Without either the run writes as it always did.
    bool beginUndo()
    {
        if (folder.isEmpty() || (!keepsUndo() && !allOrNothing()))
            return true;
        UndoRunInfo info;
        info.year = state.catalogueYear;
        info.release = state.verifiedRelease;
        info.fingerprint = catalogueFingerprint(state.catalogue, state.catalogueYear);
        info.allOrNothing = allOrNothing();
        info.keepAfter = keepsUndo();
        if (undo.begin(info, runText))
            return true;
        failed = true;
        return false;
    }

    // Records what stands at the path before a change; a failure there stops the run before the change.
    bool recorded(bool ok)
    {
        if (!ok)
            failed = true;
        return ok;
    }

    void finishUndo()
    {
        if (!failed || !undo.allOrNothing()) {
            undo.end(!failed, runText);
            return;
        }
        // Nothing of this run stays: neither its files nor what it counted as done.
        if (undo.revert(runText)) {
            done.clear();
            timesDone.clear();
            settleDataFolderMigration(folder, readVersionRecord(folder, settings.bit64).installedEdition, runText);
        }
    }

    bool enoughSpace()
    {
        if (folder.isEmpty())
            return true;
        const FreeSpace space = freeSpaceOfRun(state, folder, keepsUndo() || allOrNothing());
        if (space.enough())
            return true;
        const QLocale german(QLocale::German, QLocale::Germany);
        fail(InstallTexts::tr("Nicht genügend freier Speicherplatz (%1 Bytes benötigt, %2 Bytes frei):")
                 .arg(german.toString(space.needed), german.toString(space.available)),
             folder);
        return false;
    }

    InstallResult endWithoutWriting()
    {
        ui.showLog(runText);
        ui.setProgressVisible(false);
        ui.setUpdateEnabled(true);
        return InstallResult::failed(InstallResult::FailReason::NotEnoughSpace);
    }

    bool writeRecord()
    {
        // Without an installation folder every relative name would land in the working folder.
        if (folder.isEmpty()) {
            fail(InstallTexts::tr("Der Installationsordner wurde nicht gefunden:"), state.executableFolder);
            return false;
        }
        if (!recorded(undo.beforeWrite(QStringLiteral("versioninfo.dat"), runText)))
            return false;
        if (writeVersionRecord(folder, state.catalogueYear, settings.edition, settings.certificate ? 1 : 0,
                               settings.beta ? 1 : 0, settings.bit64 ? 1 : 0, runText)) {
            touch(QString());
            // The release record is written only at the end of a successful run; what a killed
            // write of it left goes now, whether or not this run writes it.
            logRemovedLeftOver(removeTemporaryLeftOver(folder, releaseRecordName()), runText);
            return true;
        }
        failed = true;
        return false;
    }

    static QString releaseRecordName() { return QStringLiteral("releaseinfo.dat"); }

    // Every file and folder entry of the run is on the disk; the renames become durable once their
    // folders are synced. Only then is a signed release recorded, so that the record never names a
    // release whose files a failure or a power cut took back, and only then has the run succeeded.
    void makeDurable()
    {
        if (failed)
            return;
        if (!syncTouchedFolders()) {
            // What this run wrote may be lost: all of it stays needed, so a second run writes it again.
            done.clear();
            timesDone.clear();
            return;
        }
        // The version record naming the new edition is on the disk: a rename of the data folder
        // for it needs no undoing any more.
        endDataFolderMigration(folder, settings.edition);
        if (!state.verifiedRelease)
            return;
        if (!recorded(undo.beforeWrite(releaseRecordName(), runText)))
            return;
        if (!writeReleaseRecord(folder, state.catalogueYear, state.verifiedRelease, state.verifiedSigner, runText)) {
            failed = true;
            return;
        }
        touched.keepOnlyTheInstallationFolder();
        syncTouchedFolders();
    }

    // Records a folder (relative, link free) and those on its way as holding changes of this run.
    void touch(const QString& linkFreeFolder) { touched.touch(linkFreeFolder); }

    bool syncTouchedFolders()
    {
        if (touched.sync(folder, runText))
            return true;
        failed = true;
        return false;
    }

    void removeObsoleteFiles()
    {
        if (folder.isEmpty())
            return;
        for (const char* name : obsoleteFiles) {
            const QString path = folder + QLatin1String(name);
            // A link of that name is removed itself, never what it points to.
            if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
                continue;
            if (storeFailed)
                return;
            // A folder of that name is no obsolete file: it stays, as QFile::remove leaves it.
            const bool folderThere = QFileInfo(path).isDir() && !QFileInfo(path).isSymLink();
            if (!folderThere && removeEntry(QLatin1String(name), [&path] { return QFile::remove(path); }))
                appendLogLine(runText, LogLine::Normal, InstallTexts::tr("Datei wurde entfernt:"), path);
            else
                appendLogLine(runText, LogLine::Error, InstallTexts::tr("Datei konnte nicht entfernt werden:"), path);
        }
    }

    void removeObsoleteFolders()
    {
        if (folder.isEmpty())
            return;
        for (const char* name : obsoleteFolders) {
            const QString path = folder + QLatin1String(name);
            const QFileInfo info(path);
            if (!info.isSymLink() && !info.isDir())
                continue;
            if (storeFailed)
                return;
            const bool removed = removeEntry(QLatin1String(name), [&info, &path] {
                // A link is removed itself, not the folder it leads to.
                return info.isSymLink() ? QFile::remove(path) : QDir(path).removeRecursively();
            });
            if (removed)
                appendLogLine(runText, LogLine::Normal, InstallTexts::tr("Verzeichnis wurde entfernt:"), path);
            else
                appendLogLine(runText, LogLine::Error, InstallTexts::tr("Verzeichnis konnte nicht entfernt werden:"), path);
        }
    }

    // With the undo store the entry moves into it in one rename; without, it is removed.
    template <typename Remove>
    bool removeEntry(const QString& name, Remove remove)
    {
        switch (undo.takeAway(name, runText)) {
        case UndoRecorder::TakeAway::Moved:
            return true;
        case UndoRecorder::TakeAway::NotKept:
            return remove();
        case UndoRecorder::TakeAway::NotMoved:
            break;
        case UndoRecorder::TakeAway::StoreFailed:
            failed = true; // stops the run before anything else changes
            storeFailed = true;
            break;
        }
        return false;
    }

    // false when a failure stopped it. Small files go in batches (writeBatch), each file in the
    // walk's order as if written on its own.
    bool walk()
    {
        for (auto it = staged.cbegin(); it != staged.cend(); ++it) {
            if (!it->needed)
                continue;
            const CatalogueEntry& entry = state.catalogue.entry(it->componentIndex, it->fileIndex);
            Target target;
            QString reason;
            const TargetKind kind = entry.isFolder() ? TargetKind::Folder : TargetKind::File;
            const bool resolved = resolveTarget(folder, entry.targetPath, kind, &target.path, &reason, &target.linkFreePath);
            if (resolved && !entry.isFolder() && it->length <= batchedBodyLimit) {
                batch.push_back(BatchedFile{it.key(), *it, &entry, target, PreparedTargetFile(), QString()});
                batchedBytes += it->length;
                if (int(batch.size()) >= batchFiles || batchedBytes >= batchBytes) {
                    if (!writeBatch())
                        return false;
                }
                continue;
            }
            if (!writeBatch())
                return false;
            showProgress();
            if (!resolved) {
                fail(InstallTexts::tr("Ungültiger Zielpfad:"), entry.targetPath, reason);
                return false;
            }
            const bool goOn = entry.isFolder() ? installFolder(it.key(), *it, entry, target)
                                          : installFile(it.key(), *it, entry, target);
            if (!goOn)
                return false;
        }
        return writeBatch();
    }

    // The files of the batch as installFile writes each, in the walk's order: recorded in the undo
    // store (on the disk once for them all, before any of them changes), then written side by side,
    // each into a new file beside its target, synced, and then put in place one after another. The
    // first failure stops the batch; the new files after it go unused.
    bool writeBatch()
    {
        if (batch.empty())
            return true;
        std::vector<BatchedFile> files;
        files.swap(batch);
        batchedBytes = 0;
        undo.deferDurability();
        size_t recordedFiles = 0;
        while (recordedFiles < files.size() && recorded(undo.beforeWrite(files[recordedFiles].target.linkFreePath, runText)))
            ++recordedFiles;
        if (!recorded(undo.makeDurable(runText)))
            return false;
        prepareSideBySide(files, recordedFiles);
        for (size_t i = 0; i < recordedFiles; ++i) {
            BatchedFile& file = files[i];
            showProgress();
            const TargetWriteResult result = placeTargetFile(file.prepared);
            if (!fileWritten(file.key, file.record, *file.entry, file.target, result, file.computedHash))
                return false;
        }
        return recordedFiles == files.size();
    }

    void prepareSideBySide(std::vector<BatchedFile>& files, size_t count)
    {
        // Read here: the staging file is read on this thread only.
        std::vector<QByteArray> bodies;
        bodies.reserve(count);
        for (size_t i = 0; i < count; ++i)
            bodies.push_back(readBody(state.stagingFile, files[i].record));
        const auto prepare = [this, &files, &bodies](size_t i) {
            BatchedFile& file = files[i];
            HashedMemoryBody body(bodies[i], file.entry->sha256);
            file.prepared = prepareTargetFile(folder, file.target.linkFreePath, body, file.entry->times);
            file.computedHash = body.computed();
            bodies[i] = QByteArray();
        };
        if (!writers) {
            writers.reset(new QThreadPool);
            writers->setMaxThreadCount(qBound(1, QThread::idealThreadCount(), writerThreads));
        }
        for (size_t i = 0; i < count; ++i)
            writers->start([prepare, i] { prepare(i); });
        writers->waitForDone();
    }

    // Files whose body the search found current but not their times: only the times are set.
    void setTimesOnly()
    {
        for (const EntryPlace& place : qAsConst(state.timesList)) {
            const CatalogueEntry& entry = state.catalogue.entry(place.componentIndex, place.index);
            showProgress();
            Target target;
            QString reason;
            if (!resolveTarget(folder, entry.targetPath, TargetKind::File, &target.path, &reason, &target.linkFreePath)) {
                fail(InstallTexts::tr("Ungültiger Zielpfad:"), entry.targetPath, reason);
                return;
            }
            if (!recorded(undo.beforeTimes(target.linkFreePath, runText)))
                return;
            const TargetWriteResult result = setTargetTimes(folder, target.linkFreePath, entry.times);
            if (result.failed == TargetStep::LinkOnTheWay) {
                failLinkOnTheWay(entry, result);
                return;
            }
            if (result.failed != TargetStep::None || !result.timesSet) {
                fail(InstallTexts::tr("Fehler beim Setzen des Datums:"), target.path,
                     result.failed != TargetStep::None ? result.errorText : result.timesErrorText);
                continue;
            }
            timesDone.append(place);
            appendLogLine(runText, LogLine::Normal, InstallTexts::tr("Datei:"), target.path,
                          InstallTexts::tr("Datum wurde gesetzt."));
        }
    }

    // Every file written into a new folder moved its times again: they are set once more, after
    // the last file. Only then does a folder record count as installed.
    void retimeFolders()
    {
        for (const CreatedFolder& created : qAsConst(createdFolders)) {
            const TargetWriteResult result = makeTargetFolder(folder, created.linkFreePath, created.times);
            if (result.failed != TargetStep::None || !result.timesSet) {
                fail(InstallTexts::tr("Fehler beim Setzen des Datums, evtl. blockiert ein Virenscanner die Datei:"),
                     created.path, result.failed != TargetStep::None ? result.errorText : result.timesErrorText);
                continue;
            }
            if (created.countsAsDone)
                done.append(created.done);
        }
    }

    int progressMaximum() const { return state.stagedFileMap.size() + state.timesList.size(); }

    void showProgress()
    {
        ui.setProgress(progressCounter++, progressMaximum());
    }

    // A folder on the way that has turned into a link since the check is refused, not followed; the
    // writer's text names it.
    void failLinkOnTheWay(const CatalogueEntry& entry, const TargetWriteResult& result)
    {
        fail(InstallTexts::tr("Ungültiger Zielpfad:"), entry.targetPath, result.errorText);
    }

    bool installFolder(const QString& key, const StagedFile& record, const CatalogueEntry& entry, const Target& target)
    {
        if (!recorded(undo.beforeFolder(target.linkFreePath, runText)))
            return false;
        // A file of that name is no folder: creating the folder fails and says so.
        const TargetWriteResult result = makeTargetFolder(folder, target.linkFreePath, entry.times);
        touch(target.linkFreePath);
        if (result.failed == TargetStep::LinkOnTheWay) {
            failLinkOnTheWay(entry, result);
            return false;
        }
        if (result.failed != TargetStep::None) {
            fail(InstallTexts::tr("Fehler beim Erstellen des Ordners:"), target.path, result.errorText);
            return false;
        }
        if (!result.timesSet)
            fail(InstallTexts::tr("Fehler beim Setzen des Datums, evtl. blockiert ein Virenscanner die Datei:"), target.path,
                 result.timesErrorText);
        else
            createdFolders.append(CreatedFolder{Done(key, record), target.linkFreePath, target.path, entry.times, !failed});
        appendLogLine(runText, LogLine::Normal, InstallTexts::tr("Ordner:"), target.path, InstallTexts::tr("wurde erstellt."));
        return true;
    }

    // The body goes to a temporary file beside the target, gets its times there and then replaces
    // the target in one rename, so a full disk or a killed process never leaves a torn program file,
    // and a body without the catalogue's hash never takes the target's place.
    bool installFile(const QString& key, const StagedFile& record, const CatalogueEntry& entry, const Target& target)
    {
        if (!recorded(undo.beforeWrite(target.linkFreePath, runText)))
            return false;
        HashedStagedBody body(state.stagingFile, record, entry.sha256);
        const TargetWriteResult result = writeTargetFile(folder, target.linkFreePath, body, entry.times);
        return fileWritten(key, record, entry, target, result, body.computed());
    }

    // What installFile (or a batch) does once the file's write has ended: its lines, its record as done.
    bool fileWritten(const QString& key, const StagedFile& record, const CatalogueEntry& entry, const Target& target,
                     const TargetWriteResult& result, const QString& computedHash)
    {
        touch(target.linkFreePath.section(QLatin1Char('/'), 0, -2));
        logRemovedLeftOver(result, runText);
        switch (result.failed) {
        case TargetStep::None:
            break;
        case TargetStep::Refused:
            fail(InstallTexts::tr("Falscher Hash-Wert in der temporären Datei:"), computedHash);
            return false;
        case TargetStep::LinkOnTheWay:
            failLinkOnTheWay(entry, result);
            return false;
        case TargetStep::Folder:
            fail(InstallTexts::tr("Fehler beim Erstellen des Ordners:"), normalizedPath(QFileInfo(target.path).absolutePath()),
                 result.errorText);
            return false;
        case TargetStep::Open:
            fail(indexed(InstallTexts::tr("Fehler beim Öffnen der Datei (%1, %2):"), record), target.path, result.errorText);
            return false;
        case TargetStep::Write:
        case TargetStep::Replace:
        case TargetStep::Sync:
            fail(indexed(InstallTexts::tr("Fehler beim Schreiben der Datei (%1, %2):"), record), target.path, result.errorText);
            return false;
        }
        if (!result.timesSet)
            fail(InstallTexts::tr("Fehler beim Setzen des Datums:"), target.path, result.timesErrorText);
        if (result.timesSet && !failed)
            done.append(Done(key, record));
        appendLogLine(runText, LogLine::Normal, InstallTexts::tr("Datei:"), target.path, InstallTexts::tr("wurde geschrieben."));
        return true;
    }

    static QString indexed(const QString& label, const StagedFile& record)
    {
        return label.arg(record.componentIndex).arg(record.fileIndex);
    }

    void fail(const QString& label, const QString& detail1, const QString& detail2 = QString())
    {
        appendLogLine(runText, LogLine::Error, label, detail1, detail2);
        failed = true;
    }

    InstallResult complete()
    {
        appendLogLine(runText, LogLine::Normal,
                      InstallTexts::tr("%1 Datei(en) wurden aktualisiert.").arg(done.size() + timesDone.size()));
        if (!failed) {
            ui.showOutcome(outcomeOf(InstallResult::of(InstallResult::Outcome::Installed)));
            state.installedEdition = settings.edition;
        }
        ui.showLog(runText);
        ui.setProgressVisible(false);
        ui.setUpdateEnabled(failed);
        InstallResult result = InstallResult::of(InstallResult::Outcome::Installed);
        if (failed && isProcessElevated()) {
            result = InstallResult::failed(InstallResult::FailReason::WritingFailed);
        } else if (failed) {
            restartElevated(state, ui, state.installedEdition >= 1 ? state.installedEdition : settings.edition);
            result = InstallResult::of(InstallResult::Outcome::RightsMissing);
        }
        result.installed = InstalledFiles{done, timesDone};
        return result;
    }

    UpdaterState& state;
    UpdateUi& ui;
    const InstallSettings settings;
    const QString folder;
    // A folder created (or timed) by the walk, whose times are set again after the last file.
    struct CreatedFolder {
        Done done;
        QString linkFreePath;
        QString path;
        TargetTimes times;
        bool countsAsDone = false; // no failure before it
    };

    StagedFileMap staged;
    std::vector<BatchedFile> batch; // small files not yet written
    qint64 batchedBytes = 0;
    std::unique_ptr<QThreadPool> writers; // made for the first batch
    QList<Done> done;
    QList<CreatedFolder> createdFolders;
    QList<EntryPlace> timesDone;
    TouchedFolders touched; // folders with entries this run changed
    UndoRecorder undo;      // declared after folder: constructed with it
    LogText runText;
    bool failed = false;
    bool storeFailed = false; // all or nothing, and the undo store could not record a removal
    int progressCounter = 1;
};

} // namespace

InstallResult writeInstallation(UpdaterState& state, UpdateUi& ui, const InstallSettings& settings)
{
    return InstallationWriter(state, ui, settings).run();
}
