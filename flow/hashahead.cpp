#include "flow/hashahead.h"

#include "flow/stagedfiles.h"
#include "flow/targetpath.h"
#include "core/regularfile.h"
#include "core/sha256.h"

#include <QFileInfo>
#include <QMutexLocker>

namespace {
// As sha256HexOfFile, with the same reader (no blocking open, regular files only, up to the size
// at open), but giving up between two pieces once stopping is set.
bool hashFile(const QString& path, const std::atomic<bool>& stopping, QString* hex, QString* errorText)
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
        errorText);
    if (!read)
        return false;
    *hex = hash.resultHex();
    return true;
}
}

HashAhead::Limits HashAhead::defaultLimits()
{
    Limits limits;
    limits.threads = qBound(1, usableCoreCount(), 16);
    limits.files = 4 * limits.threads;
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
    pool.setMaxThreadCount(qMax(1, limits.threads));
    pool.setExpiryTimeout(-1);
    QMutexLocker lock(&mutex);
    startAhead();
}

HashAhead::~HashAhead()
{
    stopping = true;
    pool.clear();
    pool.waitForDone();
}

// Under the mutex. Nothing runs ahead on one thread: the walk itself is then the only reader.
void HashAhead::startAhead()
{
    if (limits.threads <= 1)
        return;
    while (next < items.size() && next - front < limits.files) {
        Item& item = items[next];
        // A file that is not there is never asked for: the search has nothing to compare.
        const QFileInfo info(item.path);
        item.size = info.isFile() ? info.size() : 0;
        if (next > front && bytesAhead + item.size > limits.bytes)
            return;
        bytesAhead += item.size;
        // Anything but a regular file is left to the walk, which reads it as it always did.
        if (info.isFile()) {
            item.started = true;
            const int index = next;
            pool.start(QRunnable::create([this, index] { hashItem(index); }));
        }
        ++next;
    }
}

void HashAhead::hashItem(int index)
{
    QString hex;
    QString errorText;
    if (opening)
        opening(items.at(index).path);
    const bool ok = hashFile(items.at(index).path, stopping, &hex, &errorText);
    QMutexLocker lock(&mutex);
    Item& item = items[index];
    item.ok = ok;
    item.hex = hex;
    item.errorText = errorText;
    item.done = true;
    finished.wakeAll();
}

bool HashAhead::take(const QString& path, QString* hex, QString* errorText)
{
    QMutexLocker lock(&mutex);
    int index = front;
    while (index < items.size() && items.at(index).path != path)
        ++index;
    if (index == items.size()) {
        lock.unlock();
        return sha256HexOfFile(path, hex, errorText);
    }
    // Skipped items still running finish on their own; their results are just not asked for.
    for (; front < index; ++front)
        bytesAhead -= items.at(front).size;
    const bool ahead = items.at(index).started;
    if (!ahead) {
        ++front;
        if (next < front)
            next = front;
        startAhead();
        lock.unlock();
        return sha256HexOfFile(path, hex, errorText);
    }
    while (!items.at(index).done)
        finished.wait(&mutex);
    const Item item = items.at(index);
    bytesAhead -= item.size;
    ++front;
    startAhead();
    if (!item.ok) {
        *errorText = item.errorText;
        return false;
    }
    *hex = item.hex;
    return true;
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
