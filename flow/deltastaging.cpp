#include "flow/deltastaging.h"

#include "flow/stagingfile.h"
#include "core/regularfile.h"
#include "core/sha256.h"
#include "packages/delta.h"
#include "transfer/fetchqueue.h"

#include <QDebug>
#include <QFile>

#include <limits>

namespace {
// The largest body a full payload unpacks to (its length prefix and a byte array's ceiling).
constexpr qint64 maxStagedBodySize = std::numeric_limits<int>::max() - 33;

// A read-only or read-write memory map of part of a file, let go with it.
class FileMap
{
public:
    FileMap(QFile& file, qint64 offset, qint64 size)
        : file(file)
        , bytes(size > 0 ? file.map(offset, size) : nullptr)
    {
    }
    ~FileMap()
    {
        if (bytes)
            file.unmap(bytes);
    }
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    // A map of 0 bytes is no map, but nothing is missing from it.
    bool ok(qint64 size) const { return bytes || size <= 0; }
    char* data() const { return reinterpret_cast<char*>(bytes); }

private:
    QFile& file;
    uchar* const bytes;
};

// The installed file is a read-only map: its pages are the system's file cache, which the rebuild
// lets go of as it goes, so that neither body is held in the process's own memory. A file changed
// since the search hashed it rebuilds another body, which the hash check then refuses.
bool rebuildInto(QFile& staging, const DeltaSpool& spool, const EntryTarget& target, const QString& installedPath,
                 qint64 offset, QString* hashText, QString* error)
{
    QFile installed;
    if (openRegularFile(installed, installedPath, error) != RegularFileStatus::Opened)
        return false;
    const qint64 oldSize = installed.size();
    const FileMap oldBody(installed, 0, oldSize);
    const FileMap delta(spool.file(), 0, spool.size());
    if (!oldBody.ok(oldSize) || !delta.ok(spool.size())) {
        *error = QStringLiteral("cannot map the installed file or the delta");
        return false;
    }
    if (!reserveStagingSpace(staging, offset, target.entry.size, error))
        return false;
    // Asked afresh: the map checks against the size the file last told, from before the reservation.
    if (staging.size() < offset + target.entry.size) {
        *error = QStringLiteral("the staging file did not grow");
        return false;
    }
    const FileMap newBody(staging, offset, target.entry.size);
    if (!newBody.ok(target.entry.size)) {
        *error = staging.errorString();
        return false;
    }
    Sha256 hash;
    if (!applyDeltaInto(oldBody.data(), oldSize, delta.data(), spool.size(), newBody.data(), target.entry.size,
                        DeltaBuffers::FileMaps, [&hash](const char* data, qint64 size) { hash.addData(data, size); },
                        error))
        return false;
    *hashText = hash.resultHex();
    return true;
}
}

qint64 usableDeltaSize(const DeltaSource& source, qint64 maxSize)
{
    if (source.installedHash.isEmpty())
        return -1;
    for (const CatalogueDelta& delta : source.deltas) {
        if (delta.from != source.installedHash)
            continue;
        const qint64 size = delta.size;
        if (size < 0 || size > maxSize) {
            qDebug() << "delta not used: the one from" << source.installedHash << "is listed with" << size
                     << "bytes, more than the full payload may have";
            return -1;
        }
        return size;
    }
    return -1;
}

QString usableDeltaName(const DeltaSource& source, const QString& sha)
{
    return deltaPayloadName(sha, source.installedHash);
}

std::shared_ptr<DeltaSpool> DeltaSpool::create()
{
    QString error;
    QFile* file = openStagingFile(&error);
    if (!file) {
        qDebug() << "delta not used: no temporary file for it:" << error;
        return nullptr;
    }
    return std::make_shared<DeltaSpool>(file);
}

DeltaSpool::DeltaSpool(QFile* file)
    : spool(file)
{
}

DeltaSpool::~DeltaSpool() = default;

void DeltaSpool::restart()
{
    kept = 0;
    failed = !spool->resize(0);
}

void DeltaSpool::consume(const char* data, qint64 size)
{
    if (failed || size <= 0)
        return;
    if (spool->seek(kept) && spool->write(data, size) == size)
        kept += size;
    else
        failed = true;
}

bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const DeltaSpool& spool, const EntryTarget& target, qint64 offset)
{
    const QString name = usableDeltaName(source, target.entry.sha256);
    QString error;
    if (!fetched.ok || !spool.ok()) {
        qDebug() << "delta not used:" << name << (fetched.ok ? spool.file().errorString() : fetched.errorText);
        return false;
    }
    // No larger than a full payload's body may be: the place is reserved on the disk before the
    // frame is decoded, and a catalogue size without bound would fill the disk first.
    if (target.entry.size > maxStagedBodySize) {
        qDebug() << "delta not used:" << name << "the body is larger than a payload may bring";
        return false;
    }
    // A staging file that cannot be written fails the full payload the same way; it reports it.
    QString hash;
    if (!openStagingFileOnce(state.stagingFile, &error)
        || !rebuildInto(*state.stagingFile, spool, target, target.fullPath, offset, &hash, &error)) {
        qDebug() << "delta not used:" << name << error;
        return false;
    }
    if (hash != target.entry.sha256) {
        qDebug() << "delta not used:" << name << "the rebuilt body does not have the catalogue hash";
        return false;
    }
    qDebug() << "delta used:" << name << spool.size() << "bytes fetched in place of a payload for" << target.entry.size
             << "bytes";
    addRecord(state.stagedFileMap, target.entry.sha256,
              StagedFile{offset, target.entry.size, target.entry.componentIndex, target.entry.index, true});
    run.totalBytes += target.entry.size;
    return true;
}
