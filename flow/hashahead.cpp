#include "flow/hashahead.h"

#include "flow/stagedfiles.h"
#include "flow/targetpath.h"
#include "core/regularfile.h"
#include "core/sha256.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <QVarLengthArray>

namespace {
// As sha256HexOfFile, with the same reader (no blocking open, regular files only, up to the size
// at open), but giving up between two pieces once stopping is set.
bool hashFile(const QString& path, const std::atomic<bool>& stopping, QString* hex, QString* errorText,
              qint64* modifiedMSecs)
{
    Sha256 hash;
    const bool read = readRegularFileInPieces(
        path,
        [&](const char* data, qint64 size) {
            if (stopping)
                return false;
            hash.addData(data, size);
            return true;
        },
        errorText, modifiedMSecs);
    if (!read)
        return false;
    *hex = hash.resultHex();
    return true;
}

// A worker takes up to this many small files at once, or files up to this many bytes (a larger
// file alone), and looks at up to this many files after `next` before it counts them in.
constexpr int batchFiles = 16;
constexpr qint64 batchBytes = 256 << 10;
constexpr int lookFiles = 64;
}

HashAhead::Limits HashAhead::defaultLimits()
{
    Limits limits;
    limits.threads = qBound(1, usableCoreCount(), 16);
    limits.files = 64 * limits.threads;
    limits.bytes = 256ll << 20;
    return limits;
}

HashAhead::HashAhead(const QStringList& paths, const Limits& aheadLimits, Opening opening)
    : limits(aheadLimits)
    , opening(std::move(opening))
{
    items.reserve(paths.size());
    for (const QString& path : paths) {
        Item item;
        item.path = path;
        items.append(item);
    }
    // Nothing runs ahead on one thread: the walk itself is then the only reader.
    if (limits.threads <= 1 || items.isEmpty())
        return;
    // The first files ahead are counted in here, so that they are hashed ahead whenever the walk
    // comes to them; the workers look further on as the walk moves.
    QMutexLocker lock(&mutex);
    lookAhead(lock);
    const int workers = qMin(limits.threads, items.size());
    pool.setMaxThreadCount(workers);
    for (int i = 0; i < workers; ++i)
        pool.start(QRunnable::create([this] { work(); }));
}

HashAhead::~HashAhead()
{
    {
        QMutexLocker lock(&mutex);
        stopping = true;
        workToDo.wakeAll();
    }
    pool.waitForDone();
}

// Under the mutex: whether there may be room ahead for more items. Their bytes are checked once
// their sizes are known.
bool HashAhead::canLookAhead() const
{
    return !full && lookedUpTo < items.size() && lookedUpTo - front < limits.files;
}

void HashAhead::work()
{
    QMutexLocker lock(&mutex);
    while (!stopping) {
        while (queued < next && (queued < front || !items.at(queued).started))
            ++queued;
        if (queued < next) {
            hashBatch(lock);
        } else if (canLookAhead()) {
            lookAhead(lock);
        } else if (next >= items.size()) {
            return;   // everything is counted in and taken
        } else {
            ++idleWorkers;
            workToDo.wait(&mutex);
            --idleWorkers;
        }
    }
}

// Looks at the next items no other worker looks at, outside the mutex; several workers look at
// once, each at its own range. What they find is counted in strictly in order (countIn), so the
// same files run ahead as if one thread looked at them all.
void HashAhead::lookAhead(QMutexLocker& lock)
{
    const int first = qMax(lookedUpTo, front);
    const int last = qMin(items.size(), qMin(front + limits.files, first + lookFiles));
    const int round = lookRound;
    lookedUpTo = last;
    // Another worker can look at the range after this one meanwhile.
    if (lookedUpTo < items.size() && idleWorkers > 0 && canLookAhead())
        workToDo.wakeOne();
    QVarLengthArray<Look, lookFiles> looks;
    lock.unlock();
    for (int i = first; i < last; ++i) {
        // A file that is not there is never asked for: the search has nothing to compare.
        const QFileInfo info(items.at(i).path);
        Look look;
        look.regular = info.isFile();
        look.size = look.regular ? info.size() : 0;
        looks.append(look);
    }
    lock.relock();
    if (round != lookRound)
        return;   // an item before this range did not fit: these are looked at again later
    for (int i = qMax(first, front); i < last; ++i) {
        items[i].look = looks.at(i - first);
        items[i].looked = true;
    }
    countIn();
}

// Under the mutex: counts in the items looked at from `next` on, in order, as the walk would have:
// the first item ahead always, the others while files and bytes allow. Anything but a regular file
// is left to the walk, which reads it as it always did. The first item that does not fit ends the
// round: what was looked at after it is looked at again once the walk moves on.
void HashAhead::countIn()
{
    int started = 0;
    for (; next < items.size() && items.at(next).looked; ++next) {
        Item& item = items[next];
        if (next - front >= limits.files || (next > front && bytesAhead + item.look.size > limits.bytes)) {
            full = true;
            for (int i = next; i < lookedUpTo; ++i)
                items[i].looked = false;
            lookedUpTo = next;
            ++lookRound;
            break;
        }
        item.size = item.look.size;
        bytesAhead += item.size;
        item.started = item.look.regular;
        if (item.started)
            ++started;
    }
    // This worker takes the first batch; one idle worker is woken for each further one (all of
    // them at once would mostly find nothing left and go back to sleep).
    for (int wake = qMin(idleWorkers, (started - 1) / batchFiles); wake > 0; --wake)
        workToDo.wakeOne();
}

// Takes the next started items, small ones several at once, and hashes them outside the mutex.
void HashAhead::hashBatch(QMutexLocker& lock)
{
    QVarLengthArray<int, batchFiles> batch;
    qint64 bytes = 0;
    while (queued < next && batch.size() < batchFiles && bytes < batchBytes) {
        const Item& item = items.at(queued);
        if (item.started && queued >= front) {
            batch.append(queued);
            bytes += item.size;
        }
        ++queued;
    }
    // More to take: an idle worker can have it while this one hashes.
    if (queued < next && idleWorkers > 0)
        workToDo.wakeOne();
    lock.unlock();
    struct Result {
        bool ok = false;
        qint64 modified = 0;
        QString hex;
        QString errorText;
    };
    QVarLengthArray<Result, batchFiles> results(batch.size());
    for (int i = 0; i < batch.size(); ++i) {
        const QString& path = items.at(batch.at(i)).path;   // paths never change once made
        if (opening)
            opening(path);
        results[i].ok = hashFile(path, stopping, &results[i].hex, &results[i].errorText, &results[i].modified);
    }
    lock.relock();
    bool waitedFor = false;
    for (int i = 0; i < batch.size(); ++i) {
        Item& item = items[batch.at(i)];
        item.ok = results.at(i).ok;
        item.modified = results.at(i).modified;
        item.hex = results.at(i).hex;
        item.errorText = results.at(i).errorText;
        item.done = true;
        waitedFor = waitedFor || batch.at(i) == waitingFor;
    }
    if (waitedFor)
        finished.wakeAll();
}

// Under the mutex: the walk moves on to the item at index, dropping the ones before it, and an idle
// worker is woken once half the room ahead is free (not for each item: a wake-up costs more than a
// small file).
void HashAhead::passTo(int index)
{
    for (; front < index; ++front) {
        bytesAhead -= items.at(front).size;
        full = false;
    }
    // Items the walk has passed are neither counted in nor looked at any more.
    next = qMax(next, front);
    lookedUpTo = qMax(lookedUpTo, front);
    if (idleWorkers == 0 || !canLookAhead())
        return;
    if ((next - front) * 2 <= limits.files && bytesAhead * 2 <= limits.bytes)
        workToDo.wakeOne();
}

bool HashAhead::take(const QString& path, QString* hex, QString* errorText, qint64* modifiedMSecs)
{
    qint64 modified = unknownFileTime;
    if (!modifiedMSecs)
        modifiedMSecs = &modified;
    QMutexLocker lock(&mutex);
    int index = front;
    while (index < items.size() && items.at(index).path != path)
        ++index;
    if (index == items.size()) {
        lock.unlock();
        return sha256HexOfFile(path, hex, errorText, modifiedMSecs);
    }
    // Skipped items still running finish on their own; their results are just not asked for.
    passTo(index);
    if (!items.at(index).started) {
        passTo(index + 1);
        lock.unlock();
        return sha256HexOfFile(path, hex, errorText, modifiedMSecs);
    }
    waitingFor = index;
    while (!items.at(index).done)
        finished.wait(&mutex);
    waitingFor = -1;
    Item& item = items[index];
    const bool ok = item.ok;
    *modifiedMSecs = item.modified;
    if (ok)
        *hex = std::move(item.hex);
    else
        *errorText = std::move(item.errorText);
    passTo(index + 1);
    return ok;
}

QStringList installedFilesToHash(const QString& installationFolder, const QVector<CatalogueEntry>& entries,
                                 StagedFileMap& map, int componentIndex)
{
    QStringList paths;
    for (int i = 0; i < entries.size(); ++i) {
        const CatalogueEntry& entry = entries.at(i);
        if (entry.isFolder())
            continue;
        const StagedFile* staged = findRecord(map, entry.sha256, componentIndex, i);
        QString fullPath;
        if ((staged && staged->needed) || !fullTargetPath(installationFolder, entry.targetPath, &fullPath))
            continue;
        paths.append(fullPath);
    }
    return paths;
}
