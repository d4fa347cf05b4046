/*
 * Builds a release from a configuration: it walks the source folder of each component, lets a
 * pipeline work on the files, and writes payloads, log, optional offline archive, catalogue,
 * statements and pointer. buildComponent() submits jobs and commit() takes their results back into
 * the catalogue entries. The order in run() matters: sources are checked before the old archive
 * and log are replaced, and the pointer follows the catalogue and its statement. Archive, log and
 * traced payloads are shared by all components, while entries and byte totals belong to one. A
 * failed step reports to failureSink and hands false up to run().
 */
#include "builder/packagebuilder.h"

#include "builder/buildercompressor.h"
#include "builder/builderconfig.h"
#include "builder/builderlogging.h"
#include "builder/builderpipeline.h"
#include "builder/buildersourcecheck.h"
#include "builder/builderwalk.h"
#include "builder/previousrelease.h"
#include "core/pathutil.h"
#include "core/sha256.h"
#include "packages/catalogue.h"
#include "packages/cataloguemodel.h"
#include "packages/offlinearchive.h"
#include "packages/packagetexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <limits>
#include <memory>

namespace {
// Smaller files' deltas take little time wherever they fall in the walk.
constexpr qint64 earlyDeltaMinSize = 1 << 20;

// Deltas are written only when there are some, so that a build without earlier releases writes
// the catalogue it always did.
QJsonObject entryObject(const QString& targetPath, const BuilderJob& job)
{
    CatalogueEntry entry;
    entry.targetPath = targetPath;
    entry.kind = job.isDir ? EntryKind::Folder : EntryKind::File;
    // A folder has no body: its hash stays empty and its size 0, whatever the job holds.
    entry.sha256 = job.isDir ? QString() : job.hash;
    entry.size = job.isDir ? 0 : job.size;
    entry.times = job.times;
    entry.deltas = job.deltas;
    return catalogueEntryObject(entry);
}

// What one component collects while its folder is walked.
struct ComponentState {
    // Position of the component in the catalogue, counted from 0; it also goes into the log lines
    // and archive records.
    int index = 0;
    // Cut off the front of each path by its length to get the target path, so it must be spelled
    // exactly as in the walked paths.
    QString sourceFolder;
    QJsonArray entries;
    qint64 byteTotal = 0;
    // Target paths in lower case, with whether the entry is a folder and its own spelling: Windows
    // does not tell "Lizenz.txt" from "lizenz.txt".
    QHash<QString, QPair<bool, QString>> foldedPaths;
};

// One object serves one build: archiveOpen, the payload traces and the open log are not reset for
// a second run().
class CPackageBuilder
{
public:
    explicit CPackageBuilder(const BuildOptions& buildOptions) : options(buildOptions) {}
    bool run(const QString& configurationPath, QString& offlineArchivePath);

private:
    bool prepareTarget(const QString& configuredFolder);
    bool checkSourceFolders(const QVector<BuilderGroup>& groups);
    bool openArchive(const QString& path, int year);
    bool openLog(const QString& archivePath);
    bool buildComponent(const BuilderGroup& group, int index, QJsonObject* component);
    bool commit(const BuilderJob& job, ComponentState& state);
    void warnOfCaseCollision(const QString& targetPath, bool isFolder, ComponentState& state);
    bool commitFile(const BuilderJob& job, const QString& targetPath, ComponentState& state);
    bool storePayload(const BuilderJob& job, qint32 componentIndex, qint32 entryIndex);
    bool recompress(const BuilderJob& job, QByteArray* payload);
    bool writePayloadFile(const QString& path, const QByteArray& bytes);
    bool finishLog();
    bool writeCatalogue(const QJsonObject& root);
    bool signRelease(const QString& catalogueHash);
    bool stagedRollout() const;
    void fail(const QString& text, const QString& path, const QString& detail);
    void fail(const SourceProblem& problem) { fail(problem.text, problem.path, problem.detail); }
    void failSilently(const QString& reason);
    void warn(const QString& message);
    void progress(const QString& message);

    // A reference, not a copy: the options must outlive the builder.
    const BuildOptions& options;
    // File names are appended to it directly, so it has to end in a separator.
    QString target;
    OfflineArchiveWriter archive;
    // Stays false for the whole run when no archive is wanted; payloads are then not read back
    // from disk.
    bool archiveOpen = false;
    // True while there is no archive to finish. openArchive() clears it, and writeCatalogue() sets
    // it to the result of finish().
    bool archiveFinished = true;
    QString archiveFile;
    int catalogueYear = 0;
    QFile log;
    std::unique_ptr<CBuilderPipeline> pipeline;
    CPreviousReleases previous;
    QSet<QString> tracedPayloads;   // payloads created in this run whose path is in the traces
};

// offlineArchivePath is set only when an archive is wanted, and already before the archive is
// opened, so it also names the path after a build that failed later.
bool CPackageBuilder::run(const QString& configurationPath, QString& offlineArchivePath)
{
    CBuilderConfig config;
    QString loadError;
    if (!config.load(configurationPath, &loadError)) {
        failSilently(loadError);   // the configuration reported it on the debug output
        return false;
    }
    // A target folder in the options wins over the configured one.
    if (!prepareTarget(options.targetFolder ? *options.targetFolder : config.targetFolder()))
        return false;
    // Before the archive and the log are replaced and the first payload is written.
    if (!checkSourceFolders(config.groups()))
        return false;
    const int year = config.year();
    catalogueYear = year;
    // A path in the options wins even when it is blank: two spaces trim to nothing, and the build
    // makes no archive although the configuration names one.
    const QString archivePath = (options.archivePath ? *options.archivePath : config.archivePath()).trimmed();
    if (!archivePath.isEmpty()) {
        offlineArchivePath = archivePath;
        if (!openArchive(archivePath, year))
            return false;
    }
    if (!openLog(archivePath))
        return false;
    QString previousError;
    // Loaded before the components are built, because buildComponent() asks it for earlier bodies
    // to make deltas from.
    if (!previous.load(options.previousFolders, &previousError)) {
        failSilently(PackageTexts::tr("Der vorherige Stand kann nicht gelesen werden:") + QLatin1Char(' ') + previousError);
        return false;
    }

    QJsonArray mainInfo;
    for (const QJsonObject& info : config.mainInfos())
        mainInfo.append(info);
    QJsonArray components;
    // Created after openArchive(), since it is told whether an archive is being written. A worker
    // count of zero or less means the default.
    pipeline = std::make_unique<CBuilderPipeline>(
        target, archiveOpen, options.workerCount > 0 ? options.workerCount : CBuilderPipeline::defaultWorkerCount(),
        options.byteBudget);
    for (const BuilderGroup& group : config.groups()) {
        QJsonObject component;
        if (!buildComponent(group, components.size(), &component))
            return false;
        components.append(component);
    }
    // Each component has taken back all its jobs by now, so no result is lost with the pipeline.
    pipeline.reset();
    // Has to come before writeCatalogue(), which replaces the pointer of the release before.
    if (!finishLog())
        return false;

    QJsonObject root;
    root.insert(QLatin1String(CatalogueKey::version), config.version());
    root.insert(QLatin1String(CatalogueKey::mainInfo), mainInfo);
    root.insert(QLatin1String(CatalogueKey::data), components);
    if (!writeCatalogue(root))
        return false;
    // Asked only here because finish() runs inside writeCatalogue(), which needs the catalogue's
    // body as the end of the archive.
    if (archiveOpen && (!archiveFinished || !archive.statusOk())) {
        failSilently(PackageTexts::tr("Das Offline-Archiv konnte nicht vollständig geschrieben werden:") + QLatin1Char(' ')
                     + archivePath);
        return false;
    }
    progress(PackageTexts::tr("Die Updatedateien wurden erfolgreich erstellt."));
    return true;
}

bool CPackageBuilder::prepareTarget(const QString& configuredFolder)
{
    // Trimmed and normalized before the test for emptiness, so a value of blanks is refused
    // instead of being created as a folder.
    target = normalizedPath(configuredFolder.trimmed());
    if (target.isEmpty()) {
        failSilently(PackageTexts::tr("Kein Zielordner (\"trgdir\") angegeben."));
        return false;
    }
    if (!QDir().mkpath(target)) {
        failSilently(PackageTexts::tr("Der Zielordner kann nicht angelegt werden:") + QLatin1Char(' ') + target);
        return false;
    }
    return true;
}

// Every refused entry of every component is named, so that one build shows all there is to mend.
bool CPackageBuilder::checkSourceFolders(const QVector<BuilderGroup>& groups)
{
    // Goes false at the first refused entry while the walk carries on. Only a folder that cannot
    // be opened ends the check at once.
    bool clean = true;
    for (const BuilderGroup& group : groups) {
        if (group.sourceFolder.isEmpty())
            continue;
        const CSourceFolderCheck check(group.sourceFolder);
        CBuilderWalk::Failure walkFailure;
        const bool walked = CBuilderWalk::walk(group.sourceFolder, [&](const QString& path, const QFileInfo& info) {
            const SourceProblem problem = check.problem(path, info);
            if (problem.isEmpty())
                return CBuilderWalk::Next::Go;
            fail(problem);
            clean = false;
            // A refused link is not entered: what lies behind it may be outside the source folder
            // or lead back into it. After other refused entries the walk goes on as usual.
            return problem.kind == SourceProblem::Kind::Link ? CBuilderWalk::Next::DoNotEnter : CBuilderWalk::Next::Go;
        }, &walkFailure);
        if (!walked) {
            fail(PackageTexts::tr("Fehler beim Öffnen des Ordners:"), walkFailure.folder, walkFailure.error);
            return false;
        }
    }
    return clean;
}

bool CPackageBuilder::openArchive(const QString& path, int year)
{
    // The folder is made first, since opening a file for writing does not create missing folders.
    const QString folder = normalizedPath(QFileInfo(path).absolutePath());
    if (!QDir().mkpath(folder)) {
        failSilently(PackageTexts::tr("Der Ordner des Offline-Archivs kann nicht angelegt werden:") + QLatin1Char(' ') + folder);
        return false;
    }
    // A new file in place of truncating the old one: ext4 flushes a file that was truncated to
    // zero when it is closed, which costs a warm rebuild more than all its hashing.
    QFile::remove(path);
    QString error;
    if (!archive.open(path, year, &error)) {
        failSilently(PackageTexts::tr("Das Offline-Archiv kann nicht geöffnet werden:") + QLatin1Char(' ') + path
                     + QLatin1String(": ") + error);
        return false;
    }
    archiveOpen = true;
    archiveFinished = false;
    archiveFile = path;
    return true;
}

bool CPackageBuilder::openLog(const QString& archivePath)
{
    // The log lies beside the archive. Without one, the folder is empty and "log.txt" lands in the
    // working folder of the process.
    const QString folder = archivePath.isEmpty() ? QString()
                                                 : normalizedPath(QFileInfo(archivePath).absolutePath());
    log.setFileName(folder + QLatin1String("log.txt"));
    if (!log.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        failSilently(PackageTexts::tr("Das Build-Protokoll kann nicht geöffnet werden:") + QLatin1Char(' ') + log.fileName()
                     + QLatin1String(": ") + log.errorString());
        return false;
    }
    return true;
}

// The walk submits and commits by turns: before each entry it takes back earlier results until the
// pipeline has room, and what is left is drained after the walk. Results held in memory are thus
// bounded by the pipeline's budget and not by the size of the component. *component is filled only
// on success.
bool CPackageBuilder::buildComponent(const BuilderGroup& group, int index, QJsonObject* component)
{
    ComponentState state;
    state.index = index;
    state.sourceFolder = group.sourceFolder;
    // An empty "srcdir" would walk the working folder; it describes no files instead.
    if (!group.sourceFolder.isEmpty()) {
        // Allowed (the component is then empty), but most likely a typo in the configuration.
        if (!QFileInfo(group.sourceFolder).isDir())
            warn(PackageTexts::tr("Der Quellordner wurde nicht gefunden:") + QLatin1Char(' ') + group.sourceFolder);
        // The largest files with earlier bodies set the build's time: their deltas start first.
        pipeline->startEarly(previous.largestCandidates(state.sourceFolder, earlyDeltaMinSize));
        // Cleared when the callback stops the walk over a failure that has been reported already.
        bool committed = true;
        // Checked again as the files are read: the tree may have changed since the first walk.
        const CSourceFolderCheck check(group.sourceFolder);
        CBuilderWalk::Failure walkFailure;
        const bool walked = CBuilderWalk::walk(group.sourceFolder, [&](const QString& path, const QFileInfo& info) {
            const SourceProblem problem = check.problem(path, info);
            if (!problem.isEmpty()) {
                fail(problem);
                committed = false;
                return CBuilderWalk::Next::Stop;
            }
            const bool folder = CBuilderWalk::isFolder(info);
            // Only files have a size and earlier bodies. Those bodies are looked up by the path
            // relative to the source folder, so the folder itself may differ from that of the
            // earlier release.
            const qint64 size = folder ? 0 : info.size();
            const QVector<DeltaBase> bases = folder ? QVector<DeltaBase>()
                                                    : previous.basesFor(path.mid(state.sourceFolder.size()));
            // Each turn commits one earlier job, which gives its share back. The charge is worked
            // out from the file's size and the earlier bodies its deltas need.
            while (!pipeline->hasRoom(pipeline->chargeFor(size, bases))) {
                if (!commit(pipeline->takeNext(), state)) {
                    committed = false;
                    return CBuilderWalk::Next::Stop;
                }
            }
            if (folder)
                pipeline->submitFolder(path, entryTimes(path));
            else
                pipeline->submitFile(path, size, bases);
            return CBuilderWalk::Next::Go;
        }, &walkFailure);
        // Tested before walked, because here the failure has been reported, whereas a walk that
        // failed by itself still needs its message.
        if (!committed)
            return false;
        if (!walked) {
            fail(PackageTexts::tr("Fehler beim Öffnen des Ordners:"), walkFailure.folder, walkFailure.error);
            return false;
        }
        // The entries and the byte total are complete only when the last job is committed, so this
        // must come before they are put into the component.
        while (!pipeline->isEmpty()) {
            if (!commit(pipeline->takeNext(), state))
                return false;
        }
    }
    *component = group.component;
    // A JSON number is a double; commitFile() keeps the total within qint32, which a double holds
    // exactly. insert() replaces a value of the same key that came from the configuration.
    component->insert(QLatin1String(CatalogueKey::size), double(state.byteTotal));
    component->insert(QLatin1String(CatalogueKey::count), state.entries.size());
    component->insert(QLatin1String(CatalogueKey::data), state.entries);
    progress(PackageTexts::tr("Komponente %1 \"%2\": %3 Einträge, %4 Bytes aus %5")
                 .arg(index).arg(group.component.value(QLatin1String(CatalogueKey::name)).toString())
                 .arg(state.entries.size()).arg(state.byteTotal).arg(group.sourceFolder));
    return true;
}

// The order of the calls is the order of the entries in the catalogue. commitFile() runs before
// the append, so that entries.size() is still the index of this very entry there.
bool CPackageBuilder::commit(const BuilderJob& job, ComponentState& state)
{
    // With the source folder "/src/app/", the path "/src/app/bin/a.dll" becomes "bin/a.dll".
    const QString targetPath = job.path.mid(state.sourceFolder.size());
    qCDebug(kvBuilder) << targetPath;
    warnOfCaseCollision(targetPath, job.isDir, state);
    if (!job.isDir && !commitFile(job, targetPath, state))
        return false;
    state.entries.append(entryObject(targetPath, job));
    return true;
}

// On Windows such entries are one file, so each installation writes one over the other and the
// next search finds the other one different again. Two folders so named merge harmlessly; their
// files are compared in their turn. The build goes on: the release may be meant for another system.
void CPackageBuilder::warnOfCaseCollision(const QString& targetPath, bool isFolder, ComponentState& state)
{
    const QString folded = targetPath.toLower();
    const auto earlier = state.foldedPaths.constFind(folded);
    // The first spelling stays in the table, so a third variant is again reported against the
    // first.
    if (earlier == state.foldedPaths.cend()) {
        state.foldedPaths.insert(folded, qMakePair(isFolder, targetPath));
        return;
    }
    // A folder and a file of the same folded name still get the warning, as do two files.
    if (isFolder && earlier->first)
        return;
    warn(PackageTexts::tr("Namen, die sich nur in Groß- und Kleinschreibung unterscheiden, sind unter Windows "
                          "derselbe Eintrag:")
         + QLatin1Char(' ') + earlier->second + QLatin1String(", ") + targetPath);
}

bool CPackageBuilder::commitFile(const BuilderJob& job, const QString& targetPath, ComponentState& state)
{
    // A failure at a path other than the source file is passed over when a file stands there by
    // now; storePayload() then goes on with that file. A failure at the source file itself ends
    // the build.
    const bool payloadWrittenSince = job.failed && job.failurePath != job.path && QFileInfo::exists(job.failurePath);
    if (job.failed && !payloadWrittenSince) {
        fail(job.failureText, job.failurePath, job.failureDetail);
        return false;
    }
    state.byteTotal += job.size;
    // Added up in 64 bits, so the sum can pass the limit without overflowing. Two files of
    // 1,500,000,000 bytes each fit alone, but together they exceed 2,147,483,647 and the build
    // fails.
    if (state.byteTotal > std::numeric_limits<qint32>::max()) {
        fail(PackageTexts::tr("Die Komponente ist zu groß für den Katalog:"), state.sourceFolder,
             PackageTexts::tr("mehr als %1 Bytes").arg(std::numeric_limits<qint32>::max()));
        return false;
    }
    qCDebug(kvBuilder) << job.hash;
    const qint32 entryIndex = state.entries.size();
    if (!storePayload(job, state.index, entryIndex))
        return false;
    // The fourth entry of the second component ends in "(1,3)", as both count from 0. The four
    // texts go into one arg() call, so a "%2" within a file name is not taken for a placeholder.
    const QByteArray line = QStringLiteral("%1-->%2 (%3,%4)\r\n")
                                .arg(targetPath, payloadFileName(job.hash), QString::number(state.index),
                                     QString::number(entryIndex))
                                .toUtf8();
    if (log.write(line) != line.size()) {
        fail(PackageTexts::tr("Fehler beim Schreiben der Datei:"), log.fileName(), log.errorString());
        return false;
    }
    return true;
}

// Before the catalogue is replaced: a log cut short by a full disk fails the build.
bool CPackageBuilder::finishLog()
{
    // QFile buffers what is written, so an error may show only when the buffer goes out, after
    // every write() has reported success.
    if (log.flush())
        return true;
    fail(PackageTexts::tr("Fehler beim Schreiben der Datei:"), log.fileName(), log.errorString());
    return false;
}

// Makes sure the payload file exists and, with an archive open, appends the payload there under
// the component and entry index. Several entries with the same content share one payload file, yet
// each gets its own record.
bool CPackageBuilder::storePayload(const BuilderJob& job, qint32 componentIndex, qint32 entryIndex)
{
    const QString payloadPath = target + payloadFileName(job.hash);
    // May be null when the job holds no bytes in memory; they are then read from the payload file,
    // and only if the archive needs them.
    QByteArray payload = job.payload;
    // The later entry that was to write it could not; unless an earlier entry has written it since,
    // this one is first and writes it (once written, a payload file is reused, never rewritten).
    if (job.payloadElsewhere && !pipeline->waitForPayload(job.hash) && !QFileInfo::exists(payloadPath)) {
        if (!recompress(job, &payload) || !writePayloadFile(payloadPath, payload))
            return false;
    }
    // Entries of equal content come here once each; the set keeps their common path to a single
    // trace.
    if ((job.wrotePayload || job.payloadElsewhere) && !tracedPayloads.contains(job.hash)) {
        tracedPayloads.insert(job.hash);
        qCDebug(kvBuilder) << payloadPath;
    }
    if (!archiveOpen)
        return true;
    // Also reached when waitForPayload() succeeded or the file was already there, since neither
    // brings the bytes along.
    if (payload.isNull()) {
        QFile existing(payloadPath);
        if (!existing.open(QIODevice::ReadOnly)) {
            fail(PackageTexts::tr("Fehler beim Öffnen der Datei:"), payloadPath, existing.errorString());
            return false;
        }
        payload = existing.readAll();
    }
    // No result is looked at here: a failed write shows in archive.statusOk(), which signRelease()
    // and run() ask later.
    archive.appendRecord(job.hash, componentIndex, entryIndex, payload);
    return true;
}

bool CPackageBuilder::writePayloadFile(const QString& path, const QByteArray& bytes)
{
    QString text;
    QString detail;
    if (writeWholeFile(path, bytes, &text, &detail))
        return true;
    fail(text, path, detail);
    return false;
}

// Reads, checks and compresses the body again, for a payload that no worker wrote.
bool CPackageBuilder::recompress(const BuilderJob& job, QByteArray* payload)
{
    QFile file(job.path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(PackageTexts::tr("Fehler beim Öffnen der Datei:"), job.path, file.errorString());
        return false;
    }
    const QByteArray body = file.readAll();
    // The payload file is named after job.hash and the catalogue entry carries that hash, so a
    // body that has changed since must not be stored under it.
    if (sha256Hex(body) != job.hash) {
        fail(PackageTexts::tr("Die Datei hat sich während des Builds geändert:"), job.path, QString());
        return false;
    }
    if (!compressPayload(body, payload)) {
        fail(PackageTexts::tr("Die Datei ist zu groß für eine Updatedatei:"), job.path, QString());
        return false;
    }
    return true;
}

// The order is body, end of archive, statements, pointer. The body comes first because the pointer
// leads to it: a build that fails halfway leaves the old pointer in place, still naming the old
// catalogue.
bool CPackageBuilder::writeCatalogue(const QJsonObject& root)
{
    const QJsonDocument document(root);
    qCDebug(kvBuilder).noquote() << document.toJson(QJsonDocument::Indented);
    const EncodedCatalogue catalogue = encodeCatalogue(document);
    if (!writePayloadFile(target + catalogue.bodyFileName, catalogue.body))
        return false;
    // Finished before signRelease(), because the archive's statement is made for the complete
    // file.
    if (archiveOpen)
        archiveFinished = archive.finish(catalogue.body);
    // The statements go out before the pointer, so a published pointer always has its statement.
    if (!signRelease(catalogue.hash))
        return false;
    QString error;
    // In a staged rollout the pointer goes to publishRollout(), and the ordinary pointer file is
    // not written here.
    if (stagedRollout()) {
        if (publishRollout(*options.signing, *options.rollout, target, catalogue.hash, catalogueYear, catalogue.pointer, &error))
            return true;
        failSilently(PackageTexts::tr("Die Signatur kann nicht geschrieben werden:") + QLatin1Char(' ') + error);
        return false;
    }
    if (!writePayloadFile(target + cataloguePointerFileName(), catalogue.pointer))
        return false;
    // Files of an earlier rollout go only after the new pointer is written, so a failure before
    // that leaves them as they were.
    if (removeRolloutFiles(target, &error))
        return true;
    failSilently(error);
    return false;
}

bool CPackageBuilder::stagedRollout() const
{
    // Needs both a signing key and a rollout; without a key, a rollout in the options has no
    // effect. A share equal to fullRolloutShare counts as an ordinary release.
    return options.signing && options.rollout && options.rollout->share < fullRolloutShare;
}

bool CPackageBuilder::signRelease(const QString& catalogueHash)
{
    // An unsigned build is allowed and goes on to the pointer without any statement.
    if (!options.signing)
        return true;
    QString error;
    // A staged rollout leaves "info_v2.sig" to the release before.
    if (!stagedRollout() && !writeCatalogueStatement(*options.signing, target, catalogueHash, catalogueYear, &error)) {
        failSilently(PackageTexts::tr("Die Signatur kann nicht geschrieben werden:") + QLatin1Char(' ') + error);
        return false;
    }
    // A damaged archive fails the build later; it gets no statement.
    if (!archiveOpen || !archiveFinished || !archive.statusOk())
        return true;
    // Also written in a staged rollout, as the archive is a file of its own that no pointer leads
    // to.
    if (!writeArchiveStatement(*options.signing, archiveFile, catalogueYear, &error)) {
        failSilently(PackageTexts::tr("Die Signatur kann nicht geschrieben werden:") + QLatin1Char(' ') + error);
        return false;
    }
    return true;
}

void CPackageBuilder::fail(const QString& text, const QString& path, const QString& detail)
{
    // The debug output gets the three parts separately, the sink one line such as "text path:
    // detail". With an empty detail the colon is left out too.
    qCDebug(kvBuilder) << text << path << detail;
    if (!options.failureSink)
        return;
    QString message = text + QLatin1Char(' ') + path;
    if (!detail.isEmpty())
        message += QLatin1String(": ") + detail;
    options.failureSink(message);
}

// Unlike fail(), writes nothing to the debug output. Without a sink the reason is lost, and the
// caller sees only false.
void CPackageBuilder::failSilently(const QString& reason)
{
    if (options.failureSink)
        options.failureSink(reason);
}

// Does not touch the result of the build; the caller simply carries on.
void CPackageBuilder::warn(const QString& message)
{
    qCDebug(kvBuilder).noquote() << message;
    if (options.warningSink)
        options.warningSink(message);
}

void CPackageBuilder::progress(const QString& message)
{
    if (options.progressSink)
        options.progressSink(message);
}

} // namespace

bool buildUpdateFiles(const QString& configurationPath, QString& offlineArchivePath, const BuildOptions& options)
{
    // Lives for this one call, so the reference it keeps to options stays valid throughout.
    CPackageBuilder builder(options);
    return builder.run(configurationPath, offlineArchivePath);
}
