#include "install/undostore.h"

#include "flow/undonerelease.h"
#include "install/installtexts.h"
#include "install/targetwrite.h"
#include "install/undojournal.h"

#include <QDebug>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace {

// A journal holds a few hundred bytes per entry; a larger file is none of ours.
constexpr qint64 maxJournalBytes = qint64(1) << 30;

QString storePath()
{
    return undoStoreFolderName();
}

QString journalPath()
{
    return storePath() + QStringLiteral("/journal");
}

QString keptFolderPath()
{
    return storePath() + QStringLiteral("/kept");
}

QString keptPath(quint32 number)
{
    return keptFolderPath() + QLatin1Char('/') + QString::number(number);
}

QString undonePath()
{
    return storePath() + QStringLiteral("/undone");
}

QString parentOf(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString fullPath(const QString& root, const QString& path)
{
    return path.isEmpty() ? root : root + path;
}

void errorLine(LogText& log, const QString& label, const QString& root, const QString& path, const QString& reason)
{
    appendLogLine(log, LogLine::Error, label, fullPath(root, path), reason);
}

// The folders whose entries changed since they were last made durable; each synced once.
class PendingSync
{
public:
    explicit PendingSync(const QString& root) : root(root) {}
    void add(const QString& folder) { folders.insert(folder); }
    bool flush(LogText& log)
    {
        QStringList ordered = folders.values();
        std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
        for (const QString& folder : qAsConst(ordered)) {
            const TargetWriteResult result = syncTargetFolder(root, folder);
            if (result.failed != TargetStep::None) {
                errorLine(log, InstallTexts::tr("Fehler beim Schreiben des Ordners auf den Datenträger:"), root, folder,
                          result.errorText);
                return false;
            }
        }
        folders.clear();
        return true;
    }

private:
    const QString root;
    QSet<QString> folders;
};

bool readJournal(const QString& root, UndoJournal* journal, LogText& log)
{
    QByteArray bytes;
    QString errorText;
    *journal = UndoJournal();
    if (!readUndoFile(root, journalPath(), maxJournalBytes, &bytes, &errorText)) {
        if (errorText.isEmpty())
            return true; // none
        errorLine(log, InstallTexts::tr("Das Journal des letzten Laufs kann nicht gelesen werden:"), root, journalPath(),
                  errorText);
        return false;
    }
    *journal = decodeUndoJournal(bytes);
    if (!journal->valid || journal->records.isEmpty() || journal->records.first().type != UndoRecordType::Begin)
        *journal = UndoJournal(); // not a journal of a run: nothing to take back
    return true;
}

const UndoRecord* lastOf(const UndoJournal& journal, UndoRecordType type)
{
    for (int i = journal.records.size() - 1; i >= 0; --i) {
        if (journal.records.at(i).type == type)
            return &journal.records.at(i);
    }
    return nullptr;
}

enum class Undone { Kept, Dropped };

// The journal goes first, and is gone from the disk, before any kept body: a journal never names a
// body that is no longer there. The record of a release taken back stays unless it is dropped too.
bool dropStore(const QString& root, Undone undone, LogText& log)
{
    QString errorText;
    if (!removeUndoEntry(root, journalPath(), UndoEntryKind::File, &errorText)) {
        errorLine(log, InstallTexts::tr("Fehler beim Entfernen:"), root, journalPath(), errorText);
        return false;
    }
    PendingSync sync(root);
    sync.add(storePath());
    if (!sync.flush(log))
        return false;
    QStringList paths{keptFolderPath()};
    if (undone == Undone::Dropped)
        paths.append(undonePath());
    for (const QString& path : qAsConst(paths)) {
        if (!removeUndoTree(root, path, &errorText)) {
            errorLine(log, InstallTexts::tr("Fehler beim Entfernen:"), root, path, errorText);
            return false;
        }
    }
    return true;
}

// Taking back one record; whether it is done (or had nothing to do).
class RecordUndo
{
public:
    RecordUndo(const QString& root, PendingSync& sync, LogText& log) : root(root), sync(sync), log(log) {}

    bool apply(const UndoRecord& record)
    {
        switch (record.type) {
        case UndoRecordType::Times:
            return restoreTimes(record);
        case UndoRecordType::Added:
            return removeAdded(record);
        case UndoRecordType::Kept:
            return restoreKept(record);
        case UndoRecordType::Begin:
        case UndoRecordType::End:
        case UndoRecordType::Undoing:
            break;
        }
        return true;
    }

    int restored = 0;

private:
    bool inspect(const QString& path, UndoEntryState* state)
    {
        QString errorText;
        if (inspectUndoEntry(root, path, state, &errorText))
            return true;
        return failed(path, errorText);
    }

    bool failed(const QString& path, const QString& reason)
    {
        errorLine(log, InstallTexts::tr("Konnte nicht wiederhergestellt werden:"), root, path, reason);
        return false;
    }

    bool restoreTimes(const UndoRecord& record)
    {
        UndoEntryState state;
        if (!inspect(record.path, &state))
            return false;
        if (state.kind != record.kind)
            return true; // taken away or replaced by what the store gave back, which has its own times
        QString errorText;
        return setUndoEntryTimes(root, record.path, record.times, &errorText) || failed(record.path, errorText);
    }

    // A new file that a killed run left under the writer's own name beside the path goes too.
    bool removeLeftOver(const QString& path)
    {
        const QString leftOver = undoWriterLeftOver(path);
        UndoEntryState state;
        QString errorText;
        if (leftOver.isEmpty() || !inspectUndoEntry(root, leftOver, &state, &errorText) || state.kind != UndoEntryKind::File)
            return true;
        if (!removeUndoEntry(root, leftOver, state.kind, &errorText))
            return failed(leftOver, errorText);
        sync.add(parentOf(path));
        appendLogLine(log, LogLine::Normal, InstallTexts::tr("Übrig gebliebene temporäre Datei wurde entfernt:"),
                      fullPath(root, leftOver));
        return true;
    }

    bool removeAdded(const UndoRecord& record)
    {
        if (record.kind == UndoEntryKind::File && !removeLeftOver(record.path))
            return false;
        UndoEntryState state;
        if (!inspect(record.path, &state))
            return false;
        if (state.kind == UndoEntryKind::Missing)
            return true;
        const bool folder = state.kind == UndoEntryKind::Folder;
        if (folder != (record.kind == UndoEntryKind::Folder))
            return failed(record.path, InstallTexts::tr("Dort steht etwas anderes, als der Lauf angelegt hat."));
        QString errorText;
        bool notEmpty = false;
        if (!removeUndoEntry(root, record.path, state.kind, &errorText, &notEmpty)) {
            if (!notEmpty)
                return failed(record.path, errorText);
            // What someone put there after the run stays, and so does its folder.
            appendLogLine(log, LogLine::Normal, InstallTexts::tr("Ordner wurde beibehalten, er ist nicht leer:"),
                          fullPath(root, record.path));
            return true;
        }
        sync.add(parentOf(record.path));
        ++restored;
        appendLogLine(log, LogLine::Normal, InstallTexts::tr("Entfernt:"), fullPath(root, record.path));
        return true;
    }

    bool restoreKept(const UndoRecord& record)
    {
        if (record.kind != UndoEntryKind::Folder && !removeLeftOver(record.path))
            return false;
        const QString kept = keptPath(record.number);
        UndoEntryState keptState;
        UndoEntryState state;
        if (!inspect(kept, &keptState) || !inspect(record.path, &state))
            return false;
        if (keptState.kind == UndoEntryKind::Missing)
            return true; // given back already, or the run never took it
        QString errorText;
        sync.add(keptFolderPath());
        if (keptState.sameEntryAs(state)) {
            // The run had not put its file in place yet: the second name goes.
            return removeUndoEntry(root, kept, keptState.kind, &errorText) || failed(kept, errorText);
        }
        // A folder, or anything in the place of a kept folder, makes way; a rename replaces a file.
        if (state.kind == UndoEntryKind::Folder || (keptState.kind == UndoEntryKind::Folder && state.kind != UndoEntryKind::Missing)) {
            bool notEmpty = false;
            if (!removeUndoEntry(root, record.path, state.kind, &errorText, &notEmpty))
                return failed(record.path, notEmpty ? InstallTexts::tr("Der Ordner ist nicht leer.") : errorText);
        }
        if (!moveUndoEntry(root, kept, record.path, &errorText)
            || !setUndoEntryAttributes(root, record.path, record.attributes, &errorText))
            return failed(record.path, errorText);
        sync.add(parentOf(record.path));
        ++restored;
        appendLogLine(log, LogLine::Normal, InstallTexts::tr("Wiederhergestellt:"), fullPath(root, record.path));
        return true;
    }

    const QString root;
    PendingSync& sync;
    LogText& log;
};

// Takes the journal's run back, the records in reverse order. An added entry's removal is the one
// step that must not run twice (a folder given back afterwards may hold an entry of that name): the
// journal notes each one, once it is on the disk with everything before it.
UndoResult takeBack(const QString& root, const UndoJournal& journal, UndoPurpose purpose, int* restored, LogText& log)
{
    UndoAppendFile file;
    QString errorText;
    if (!file.open(root, journalPath(), journal.validBytes, &errorText)) {
        errorLine(log, InstallTexts::tr("Das Journal des letzten Laufs kann nicht geschrieben werden:"), root,
                  journalPath(), errorText);
        return UndoResult::Failed;
    }
    int from = journal.records.size();
    if (const UndoRecord* resumed = lastOf(journal, UndoRecordType::Undoing)) {
        from = int(qMin<quint32>(resumed->from, quint32(journal.records.size())));
        purpose = resumed->purpose;
    }
    UndoRecord note;
    note.type = UndoRecordType::Undoing;
    note.purpose = purpose;
    note.from = quint32(from);
    if (!file.append(encodeUndoRecord(note), &errorText)) {
        errorLine(log, InstallTexts::tr("Das Journal des letzten Laufs kann nicht geschrieben werden:"), root,
                  journalPath(), errorText);
        return UndoResult::Failed;
    }
    PendingSync sync(root);
    RecordUndo undo(root, sync, log);
    for (int i = from - 1; i >= 0; --i) {
        const UndoRecord& record = journal.records.at(i);
        if (!undo.apply(record))
            return UndoResult::Failed;
        if (record.type != UndoRecordType::Added)
            continue;
        note.from = quint32(i);
        if (!sync.flush(log))
            return UndoResult::Failed;
        if (!file.append(encodeUndoRecord(note), &errorText)) {
            errorLine(log, InstallTexts::tr("Das Journal des letzten Laufs kann nicht geschrieben werden:"), root,
                      journalPath(), errorText);
            return UndoResult::Failed;
        }
    }
    if (!sync.flush(log))
        return UndoResult::Failed;
    file.close();
    const UndoRecord& begin = journal.records.first();
    if (purpose == UndoPurpose::Undo) {
        const UndoneRelease undone{begin.year, begin.release, begin.fingerprint};
        const TargetWriteResult written = writeTargetFile(root, undonePath(), undoneRecordBytes(undone), TargetTimes());
        if (written.failed != TargetStep::None) {
            errorLine(log, InstallTexts::tr("Fehler beim Schreiben der Datei:"), root, undonePath(), written.errorText);
            return UndoResult::Failed;
        }
        // On the disk before the journal goes: the release is never installed again unseen.
        sync.add(storePath());
        if (!sync.flush(log))
            return UndoResult::Failed;
    }
    if (!dropStore(root, Undone::Kept, log))
        return UndoResult::Failed;
    if (restored)
        *restored = undo.restored;
    return UndoResult::Undone;
}

} // namespace

namespace {

enum class Settled {
    Nothing,      // no run needed settling
    UndoFinished, // an interrupted --undo was finished
    Reverted,     // a run that was to be all or nothing was taken back
    Failed,
};

Settled settle(const QString& root, LogText& log)
{
    if (root.isEmpty())
        return Settled::Nothing;
    UndoJournal journal;
    if (!readJournal(root, &journal, log))
        return Settled::Failed;
    if (!journal.valid)
        return Settled::Nothing;
    const UndoRecord& begin = journal.records.first();
    const UndoRecord* undoing = lastOf(journal, UndoRecordType::Undoing);
    const UndoRecord* end = lastOf(journal, UndoRecordType::End);
    if (undoing) {
        if (takeBack(root, journal, undoing->purpose, nullptr, log) != UndoResult::Undone)
            return Settled::Failed;
        if (undoing->purpose == UndoPurpose::Undo) {
            appendLogLine(log, LogLine::Normal,
                          InstallTexts::tr("Das unterbrochene Rückgängigmachen des letzten Laufs wurde abgeschlossen."));
            return Settled::UndoFinished;
        }
        appendLogLine(log, LogLine::Normal, InstallTexts::tr("Die Änderungen des fehlgeschlagenen Laufs wurden zurückgenommen."));
        return Settled::Reverted;
    }
    if (!end && begin.hasFlag(UndoRunFlag::AllOrNothing)) {
        if (takeBack(root, journal, UndoPurpose::Revert, nullptr, log) != UndoResult::Undone)
            return Settled::Failed;
        appendLogLine(log, LogLine::Normal, InstallTexts::tr("Die Änderungen des abgebrochenen Laufs wurden zurückgenommen."));
        return Settled::Reverted;
    }
    if (end && end->outcome == UndoOutcome::Installed && !begin.hasFlag(UndoRunFlag::KeepAfter))
        return dropStore(root, Undone::Kept, log) ? Settled::Nothing : Settled::Failed;
    return Settled::Nothing;
}

} // namespace

qint64 undoStoreKeptBytes(const QString& root)
{
    const QString kept = root + keptFolderPath();
    // Only the store's own folders, not what a link in their place leads to.
    if (root.isEmpty() || QFileInfo(root + storePath()).isSymLink() || QFileInfo(kept).isSymLink())
        return 0;
    qint64 bytes = 0;
    QDirIterator it(kept, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink())
            bytes += it.fileInfo().size();
    }
    return bytes;
}

bool settleUndoStore(const QString& root, LogText& log)
{
    return settle(root, log) != Settled::Failed;
}

UndoResult undoLastRun(const QString& root, LogText& log)
{
    if (root.isEmpty())
        return UndoResult::Failed;
    switch (settle(root, log)) {
    case Settled::Failed:
        return UndoResult::Failed;
    case Settled::UndoFinished:
        return UndoResult::Undone;
    case Settled::Nothing:
    case Settled::Reverted:
        break;
    }
    UndoJournal journal;
    if (!readJournal(root, &journal, log))
        return UndoResult::Failed;
    if (!journal.valid)
        return UndoResult::NothingToUndo;
    int restored = 0;
    const UndoResult result = takeBack(root, journal, UndoPurpose::Undo, &restored, log);
    if (result != UndoResult::Undone)
        return result;
    const UndoRecord& begin = journal.records.first();
    appendLogLine(log, LogLine::Normal, InstallTexts::tr("Der letzte Lauf wurde rückgängig gemacht: %1 Einträge wiederhergestellt.")
                                            .arg(restored));
    if (begin.release != 0)
        appendLogLine(log, LogLine::Normal,
                      InstallTexts::tr("Release %1 wird nicht erneut installiert, bis ein höheres angeboten wird.")
                          .arg(begin.release));
    return result;
}

UndoRecorder::UndoRecorder(const QString& installationFolder) : root(installationFolder) {}

UndoRecorder::~UndoRecorder() = default;

bool UndoRecorder::problem(const QString& path, const QString& reason)
{
    problemPath = path;
    problemReason = reason;
    return false;
}

// A run that is to be all or nothing stops at a store that fails it (and takes back what the store
// holds); any other run goes on as it would without the store, which then holds nothing.
bool UndoRecorder::failed(LogText& log)
{
    if (info.allOrNothing) {
        errorLine(log, InstallTexts::tr("Die Sicherung für das Rückgängigmachen kann nicht angelegt werden:"), root,
                  problemPath, problemReason);
        return false;
    }
    active = false;
    journal.close();
    LogText dropped;
    dropStore(root, Undone::Kept, dropped);
    appendLogLine(log, LogLine::Normal,
                  InstallTexts::tr("Ohne Sicherung für das Rückgängigmachen; dieser Lauf kann nicht rückgängig gemacht werden:"),
                  fullPath(root, problemPath), problemReason);
    return true;
}

bool UndoRecorder::syncFolder(const QString& folder)
{
    const TargetWriteResult result = syncTargetFolder(root, folder);
    return result.failed == TargetStep::None || problem(folder, result.errorText);
}

bool UndoRecorder::begin(const UndoRunInfo& runInfo, LogText& log)
{
    info = runInfo;
    if (root.isEmpty() || !settleUndoStore(root, log))
        return false;
    UndoEntryState rootState;
    UndoEntryState store;
    QString errorText;
    if (!inspectUndoEntry(root, QString(), &rootState, &errorText) || !inspectUndoEntry(root, storePath(), &store, &errorText))
        return problem(storePath(), errorText) || failed(log);
    // The last run's store goes, its journal first; while it cannot, this run cannot be written:
    // a later --undo would take back that run over this one.
    if (store.kind == UndoEntryKind::Folder && !dropStore(root, Undone::Dropped, log))
        return false;
    if (store.kind != UndoEntryKind::Folder && store.kind != UndoEntryKind::Missing
        && !removeUndoEntry(root, storePath(), store.kind, &errorText)) {
        // The name is the store's: anything else there (a link included) goes itself.
        return problem(storePath(), errorText) || failed(log);
    }
    const TargetWriteResult made = makeTargetFolder(root, keptFolderPath(), TargetTimes());
    if (made.failed != TargetStep::None) {
        // Where the store cannot even be made, nor can anything else of the run: it fails at its
        // first file and says so there.
        if (store.kind == UndoEntryKind::Missing && !info.allOrNothing)
            return true;
        return problem(keptFolderPath(), made.errorText) || failed(log);
    }
    if (!journal.open(root, journalPath(), 0, &errorText))
        return problem(journalPath(), errorText) || failed(log);
    active = true;
    UndoRecord start;
    start.type = UndoRecordType::Begin;
    start.flags = quint8((info.allOrNothing ? quint8(UndoRunFlag::AllOrNothing) : 0)
                         | (info.keepAfter ? quint8(UndoRunFlag::KeepAfter) : 0));
    start.year = info.year;
    start.release = info.release;
    start.fingerprint = info.fingerprint;
    // The installation folder's times as they were before the store was made in it.
    UndoRecord rootTimes;
    rootTimes.type = UndoRecordType::Times;
    rootTimes.kind = UndoEntryKind::Folder;
    rootTimes.times = rootState.times;
    if (!record(undoJournalHeader() + encodeUndoRecord(start) + encodeUndoRecord(rootTimes), journalPath())
        || !syncFolder(storePath()) || (store.kind == UndoEntryKind::Missing && !syncFolder(QString())))
        return failed(log);
    timed.insert(undoPathKey(QString()));
    return true;
}

bool UndoRecorder::inspect(const QString& path, UndoEntryState* state)
{
    QString errorText;
    return inspectUndoEntry(root, path, state, &errorText) || problem(path, errorText);
}

bool UndoRecorder::known(const QString& path) const
{
    const QString key = undoPathKey(path);
    return recorded.contains(key) || timed.contains(key);
}

QString UndoRecorder::nextKeptPath()
{
    return keptPath(nextNumber++);
}

bool UndoRecorder::record(const QByteArray& records, const QString& path)
{
    if (records.isEmpty())
        return true;
    if (deferring) {
        deferredRecords += records;
        return true;
    }
    QString errorText;
    return journal.append(records, &errorText) || problem(path, errorText);
}

// The kept bodies' second names are on the disk before the records that name them.
bool UndoRecorder::syncKeptFolder()
{
    if (deferring) {
        keptFolderUnsynced = true;
        return true;
    }
    return syncFolder(keptFolderPath());
}

bool UndoRecorder::writeDeferred()
{
    deferring = false;
    const QByteArray records = deferredRecords;
    deferredRecords.clear();
    const bool unsynced = keptFolderUnsynced;
    keptFolderUnsynced = false;
    return (!unsynced || syncFolder(keptFolderPath())) && record(records, journalPath());
}

bool UndoRecorder::makeDurable(LogText& log)
{
    if (active)
        return writeDeferred() || failed(log);
    deferring = false;
    deferredRecords.clear();
    keptFolderUnsynced = false;
    return true;
}

// The times of a folder that is about to change, unless the run made it or recorded them already.
bool UndoRecorder::timeFolder(const QString& folder, QByteArray& records)
{
    if (known(folder))
        return true;
    UndoEntryState state;
    if (!inspect(folder, &state))
        return false;
    timed.insert(undoPathKey(folder));
    if (state.kind != UndoEntryKind::Folder)
        return true; // the change fails at it
    UndoRecord times;
    times.type = UndoRecordType::Times;
    times.kind = UndoEntryKind::Folder;
    times.path = folder;
    times.times = state.times;
    records += encodeUndoRecord(times);
    return true;
}

// The folders on a path's way, from the installation folder down: each missing one is recorded as
// added (the writer creates it), after the times of the folder it is created in.
bool UndoRecorder::walkFolders(const QStringList& folders, QByteArray& records)
{
    QString parent;
    for (const QString& part : folders) {
        const QString folder = parent.isEmpty() ? part : parent + QLatin1Char('/') + part;
        const QString key = undoPathKey(folder);
        if (!recorded.contains(key) && !present.contains(key)) {
            UndoEntryState state;
            // Below a folder the run adds (or took away) nothing is there yet.
            if (!recorded.contains(undoPathKey(parent)) && !inspect(folder, &state))
                return false;
            if (state.kind == UndoEntryKind::Missing) {
                if (!timeFolder(parent, records))
                    return false;
                UndoRecord added;
                added.type = UndoRecordType::Added;
                added.kind = UndoEntryKind::Folder;
                added.path = folder;
                records += encodeUndoRecord(added);
                recorded.insert(key);
            } else {
                present.insert(key);
            }
        }
        parent = folder;
    }
    return true;
}

bool UndoRecorder::beforeWrite(const QString& linkFreePath, LogText& log)
{
    return !active || keepBeforeWrite(linkFreePath) || failed(log);
}

bool UndoRecorder::keepBeforeWrite(const QString& linkFreePath)
{
    QStringList folders = linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    folders.removeLast();
    QByteArray records;
    if (!walkFolders(folders, records) || !timeFolder(folders.join(QLatin1Char('/')), records))
        return false;
    const QString key = undoPathKey(linkFreePath);
    if (recorded.contains(key))
        return record(records, linkFreePath);
    UndoEntryState state;
    if (!inspect(linkFreePath, &state))
        return false;
    UndoRecord entry;
    entry.path = linkFreePath;
    entry.kind = state.kind;
    QString moveTo;
    QString errorText;
    switch (state.kind) {
    case UndoEntryKind::Missing:
        entry.type = UndoRecordType::Added;
        entry.kind = UndoEntryKind::File;
        break;
    case UndoEntryKind::Folder:
        return record(records, linkFreePath); // no file replaces a folder: the write fails at it
    case UndoEntryKind::File:
    case UndoEntryKind::Link:
    case UndoEntryKind::Other: {
        entry.type = UndoRecordType::Kept;
        entry.number = nextNumber;
        entry.attributes = state.attributes;
        const QString kept = nextKeptPath();
        // The second name is made before the record, and both are on the disk before the new file
        // takes the name: the record never names a body that is not kept.
        const UndoLink linked = linkUndoEntry(root, linkFreePath, kept, &errorText);
        if (linked == UndoLink::Failed)
            return problem(linkFreePath, errorText);
        if (linked == UndoLink::Impossible) {
            if (state.kind != UndoEntryKind::File)
                moveTo = kept; // a link or FIFO is moved into the store, after its record
            else if (!copyUndoEntry(root, linkFreePath, kept, &errorText))
                return problem(linkFreePath, errorText);
        }
        if (moveTo.isEmpty() && !syncKeptFolder())
            return false;
        break;
    }
    }
    records += encodeUndoRecord(entry);
    if (!record(records, linkFreePath))
        return false;
    recorded.insert(key);
    // An entry moved into the store goes after its record, which must be on the disk first.
    if (!moveTo.isEmpty() && deferring) {
        const bool keepDeferring = deferring;
        if (!writeDeferred())
            return false;
        deferring = keepDeferring;
    }
    return moveTo.isEmpty() || moveUndoEntry(root, linkFreePath, moveTo, &errorText) || problem(linkFreePath, errorText);
}

bool UndoRecorder::beforeFolder(const QString& linkFreePath, LogText& log)
{
    if (!active)
        return true;
    const QStringList folders = linkFreePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QByteArray records;
    return (walkFolders(folders, records) && timeFolder(linkFreePath, records) && record(records, linkFreePath))
        || failed(log);
}

bool UndoRecorder::beforeTimes(const QString& linkFreePath, LogText& log)
{
    return !active || keepTimes(linkFreePath) || failed(log);
}

bool UndoRecorder::keepTimes(const QString& linkFreePath)
{
    if (known(linkFreePath))
        return true;
    UndoEntryState state;
    if (!inspect(linkFreePath, &state))
        return false;
    timed.insert(undoPathKey(linkFreePath));
    if (state.kind != UndoEntryKind::File)
        return true; // setting the times fails at it
    UndoRecord times;
    times.type = UndoRecordType::Times;
    times.kind = UndoEntryKind::File;
    times.path = linkFreePath;
    times.times = state.times;
    return record(encodeUndoRecord(times), linkFreePath);
}

UndoRecorder::TakeAway UndoRecorder::takeAway(const QString& name, LogText& log)
{
    if (!active)
        return TakeAway::NotKept;
    UndoEntryState state;
    QByteArray records;
    if (!timeFolder(QString(), records) || !inspect(name, &state))
        return failed(log) ? TakeAway::NotKept : TakeAway::StoreFailed;
    if (state.kind == UndoEntryKind::Missing)
        return TakeAway::Moved;
    UndoRecord entry;
    entry.type = UndoRecordType::Kept;
    entry.kind = state.kind;
    entry.path = name;
    entry.number = nextNumber;
    entry.attributes = state.attributes;
    const QString kept = nextKeptPath();
    records += encodeUndoRecord(entry);
    if (!record(records, name))
        return failed(log) ? TakeAway::NotKept : TakeAway::StoreFailed;
    recorded.insert(undoPathKey(name));
    QString errorText;
    return moveUndoEntry(root, name, kept, &errorText) ? TakeAway::Moved : TakeAway::NotMoved;
}

void UndoRecorder::end(bool succeeded, LogText& log)
{
    if (!active)
        return;
    active = false;
    UndoRecord last;
    last.type = UndoRecordType::End;
    last.outcome = succeeded ? UndoOutcome::Installed : UndoOutcome::Failed;
    QString errorText;
    // Without the record the run counts as ended all the same; only all or nothing asks for it.
    if (!journal.append(encodeUndoRecord(last), &errorText))
        qDebug().noquote() << "undo journal:" << errorText;
    journal.close();
    if (succeeded && !info.keepAfter)
        dropStore(root, Undone::Kept, log);
}

bool UndoRecorder::revert(LogText& log)
{
    if (!active)
        return true;
    active = false;
    journal.close();
    UndoJournal read;
    if (!readJournal(root, &read, log))
        return false;
    if (!read.valid)
        return true;
    if (takeBack(root, read, UndoPurpose::Revert, nullptr, log) != UndoResult::Undone)
        return false;
    appendLogLine(log, LogLine::Normal, InstallTexts::tr("Die Änderungen des fehlgeschlagenen Laufs wurden zurückgenommen."));
    return true;
}
