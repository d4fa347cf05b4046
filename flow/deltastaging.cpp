#include "flow/deltastaging.h"

#include "flow/flowlogging.h"
#include "flow/stagingfile.h"
#include "core/filemap.h"
#include "core/regularfile.h"
#include "core/sha256.h"
#include "packages/delta.h"
#include "packages/mappedpages.h"
#include "packages/suffixdelta.h"
#include "packages/x86delta.h"
#include "transfer/fetchqueue.h"

#include <QFile>
#include <QThreadPool>

#include <cstring>
#include <limits>

namespace {
// The largest body a full payload unpacks to (its length prefix and a byte array's ceiling).
constexpr qint64 maxStagedBodySize = std::numeric_limits<int>::max() - 33;
// How much rebuilt body a suffix-array rebuild writes between two lettings-go of the maps' pages.
constexpr qint64 releaseInterval = 8ll << 20;

enum class DeltaMethod { None, Zstd, SuffixArray, X86 };

DeltaMethod methodOf(const CatalogueDelta& delta)
{
    if (delta.isZstd())
        return DeltaMethod::Zstd;
    if (delta.method == QLatin1String(suffixDeltaMethod))
        return DeltaMethod::SuffixArray;
    return delta.method == QLatin1String(x86DeltaMethod) ? DeltaMethod::X86 : DeltaMethod::None;
}

// Reads the installed body piece by piece into take, hashing it on the way: false when the read
// or take fails, or when the body is no longer the one the search hashed.
bool readInstalledHashed(const QString& path, const QString& expectedHash, const FilePiece& take, QString* error)
{
    Sha256 hash;
    const bool read = readRegularFileInPieces(
        path,
        [&](const char* data, qint64 size) {
            if (!take(data, size))
                return false;
            hash.addData(data, size);
            return true;
        },
        error);
    if (!read)
        return false;
    if (hash.resultHex() != expectedHash) {
        *error = QStringLiteral("the installed file changed since the search read it");
        return false;
    }
    return true;
}

struct ChosenDelta {
    DeltaMethod method = DeltaMethod::None;
    qint64 size = -1; // as listed; -1 when the chosen one lists no size
};

// The smallest delta from the installed body among the methods this updater knows; the first
// listed of each method counts, as it always did for the zstd ones. One that lists no size is
// chosen only when nothing else is (and then not used).
ChosenDelta chosenDelta(const DeltaSource& source)
{
    ChosenDelta chosen;
    if (source.installedHash.isEmpty())
        return chosen;
    bool seen[4] = {};
    for (const CatalogueDelta& delta : source.deltas) {
        const DeltaMethod method = methodOf(delta);
        if (method == DeltaMethod::None || delta.from != source.installedHash || seen[int(method)])
            continue;
        seen[int(method)] = true;
        const bool smaller = delta.size >= 0 && (chosen.size < 0 || delta.size < chosen.size);
        if (chosen.method == DeltaMethod::None || smaller)
            chosen = ChosenDelta{method, delta.size};
    }
    return chosen;
}

// Writes the rebuilt pieces of a method delta one after another into the place of the body and
// hashes them. Over file maps, every so often the three maps' pages are let go, so that the
// process's resident memory stays bounded whatever the bodies' sizes; memory of the process itself
// is never let go.
using MethodDeltaApply = bool (*)(ByteView oldBody, ByteView delta, qint64 expectedSize, const BodySink& sink,
                                  QString* error);
bool applyMethodDeltaInto(MethodDeltaApply apply, ByteView oldBody, ByteView delta, char* newBody, qint64 bodySize,
                          DeltaBuffers buffers, Sha256* hash, QString* error)
{
    qint64 done = 0;
    qint64 released = 0;
    const BodySink sink = [&](const char* data, qint64 size, QString* sinkError) {
        if (size > bodySize - done) {
            *sinkError = QStringLiteral("the rebuilt body is longer than the catalogue size");
            return false;
        }
        memcpy(newBody + done, data, size_t(size));
        hash->addData(data, size);
        done += size;
        if (buffers == DeltaBuffers::FileMaps && done - released >= releaseInterval) {
            releaseMappedPages(oldBody.data, oldBody.size);
            releaseMappedPages(newBody, done);
            releaseMappedPages(delta.data, delta.size);
            released = done;
        }
        return true;
    };
    if (!apply(oldBody, delta, bodySize, sink, error))
        return false;
    if (done != bodySize) {
        *error = QStringLiteral("the rebuilt body is shorter than the catalogue size");
        return false;
    }
    return true;
}

// The installed body as the rebuild reads it: a copy in a private temporary file of the updater's
// own, hashed as it is made. The installed file itself is never mapped: another program that
// shortens it meanwhile would take pages away under the rebuild and end the process (SIGBUS; an
// in-page error on Windows) instead of failing the rebuild. Nobody else can shorten the copy, and a
// copy that is not the body the search hashed (changed or shortened since) is not used.
std::unique_ptr<QFile> copyOfInstalledBody(const QString& path, const QString& expectedHash, QString* error)
{
    std::unique_ptr<QFile> copy(openStagingFile(error));
    if (!copy)
        return nullptr;
    const bool copied = readInstalledHashed(
        path, expectedHash,
        [&](const char* data, qint64 size) {
            if (copy->write(data, size) != size) {
                *error = copy->errorString();
                return false;
            }
            return true;
        },
        error);
    if (!copied)
        return nullptr;
    return copy;
}

// The three bodies are maps of the updater's own files: their pages are the system's file cache,
// which the rebuild lets go of as it goes, so that no body is held in the process's own memory.
bool rebuildInto(QFile& staging, const DeltaSpool& spool, DeltaMethod method, const EntryTarget& target,
                 const QString& installedHash, qint64 offset, QString* hashText, QString* error)
{
    const FileMap delta(spool.file(), 0, spool.size());
    if (!delta.ok(spool.size())) {
        *error = QStringLiteral("cannot map the delta");
        return false;
    }
    const std::unique_ptr<QFile> installed = copyOfInstalledBody(target.fullPath, installedHash, error);
    if (!installed)
        return false;
    const qint64 oldSize = installed->size();
    const FileMap oldBody(*installed, 0, oldSize);
    if (!oldBody.ok(oldSize)) {
        *error = QStringLiteral("cannot map the copy of the installed file");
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
    const bool rebuilt
        = method != DeltaMethod::Zstd
              ? applyMethodDeltaInto(method == DeltaMethod::X86 ? applyX86Delta : applySuffixDelta,
                                     ByteView{oldBody.data(), oldSize}, ByteView{delta.data(), spool.size()},
                                     newBody.data(), target.entry.size, DeltaBuffers::FileMaps, &hash, error)
              : applyDeltaInto(oldBody.data(), oldSize, delta.data(), spool.size(), newBody.data(), target.entry.size,
                               DeltaBuffers::FileMaps,
                               [&hash](const char* data, qint64 size) { hash.addData(data, size); }, error);
    if (!rebuilt)
        return false;
    *hashText = hash.resultHex();
    return true;
}
}

bool deltaSavesTime(qint64 payloadBound, qint64 deltaSize)
{
    return deltaSize >= 0 && deltaSize <= payloadBound && payloadBound - deltaSize >= minDeltaSaving;
}

qint64 usableDeltaSize(const DeltaSource& source, qint64 maxSize)
{
    const ChosenDelta chosen = chosenDelta(source);
    if (chosen.method == DeltaMethod::None)
        return -1;
    if (!deltaSavesTime(maxSize, chosen.size)) {
        qCDebug(kvFlow) << "delta not used: the one from" << source.installedHash << "is listed with" << chosen.size
                 << "bytes against up to" << maxSize << "of the full payload";
        return -1;
    }
    return chosen.size;
}

QString usableDeltaName(const DeltaSource& source, const QString& sha)
{
    switch (chosenDelta(source).method) {
    case DeltaMethod::SuffixArray:
        return suffixDeltaName(sha, source.installedHash);
    case DeltaMethod::X86:
        return x86DeltaName(sha, source.installedHash);
    default:
        return deltaPayloadName(sha, source.installedHash);
    }
}

std::shared_ptr<DeltaSpool> DeltaSpool::createInMemory()
{
    return std::make_shared<DeltaSpool>(nullptr);
}

std::shared_ptr<DeltaSpool> DeltaSpool::inFile() const
{
    std::shared_ptr<DeltaSpool> copy = create();
    if (copy) {
        copy->consume(memory.constData(), memory.size());
        copy->failed = copy->failed || failed;
    }
    return copy;
}

std::shared_ptr<DeltaSpool> DeltaSpool::create()
{
    QString error;
    QFile* file = openStagingFile(&error);
    if (!file) {
        qCDebug(kvFlow) << "delta not used: no temporary file for it:" << error;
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
    ++restarts;
    memory.clear();
    failed = spool && !spool->resize(0);
}

void DeltaSpool::consume(const char* data, qint64 size)
{
    if (failed || size <= 0)
        return;
    if (!spool) {
        // The download is bounded by the delta's listed size, which is small.
        memory.append(data, int(size));
        kept += size;
    } else if (spool->seek(kept) && spool->write(data, size) == size) {
        kept += size;
    } else {
        failed = true;
    }
}

bool isSmallDelta(qint64 deltaSize, qint64 bodySize)
{
    return deltaSize >= 0 && deltaSize <= smallDeltaLimit && bodySize >= 0 && bodySize <= smallBodyLimit;
}

namespace {
constexpr qint64 smallOldBodyLimit = 4 * smallBodyLimit;

// The installed body in memory, when it is still the one the search hashed.
bool readInstalledBody(const QString& path, const QString& expectedHash, qint64 limit, QByteArray* body,
                       QString* error)
{
    return readInstalledHashed(
        path, expectedHash,
        [&](const char* data, qint64 size) {
            if (body->size() + size > limit) {
                *error = QStringLiteral("the installed file is too large to be read into memory");
                return false;
            }
            body->append(data, int(size));
            return true;
        },
        error);
}

} // namespace

SmallRebuild rebuildSmallBody(const QByteArray& delta, const DeltaSource& source, const EntryTarget& target)
{
    SmallRebuild rebuilt;
    const qint64 size = target.entry.size;
    if (size < 0 || size > smallBodyLimit) {
        rebuilt.error = QStringLiteral("the body is too large to be rebuilt in memory");
        return rebuilt;
    }
    QByteArray old;
    // A large installed body is rebuilt from as a large one is (stageFetchedDelta).
    if (!readInstalledBody(target.fullPath, source.installedHash, smallOldBodyLimit, &old, &rebuilt.error))
        return rebuilt;
    rebuilt.body.resize(int(size));
    Sha256 hash;
    const DeltaMethod method = chosenDelta(source).method;
    bool ok = false;
    if (method == DeltaMethod::Zstd) {
        thread_local DeltaDecoder decoder;
        ok = applyDeltaInto(old.constData(), old.size(), delta.constData(), delta.size(), rebuilt.body.data(), size,
                            DeltaBuffers::InMemory, [&hash](const char* data, qint64 length) { hash.addData(data, length); },
                            &rebuilt.error, &decoder);
    } else if (method != DeltaMethod::None) {
        ok = applyMethodDeltaInto(method == DeltaMethod::X86 ? applyX86Delta : applySuffixDelta,
                                  ByteView{old.constData(), old.size()}, ByteView{delta.constData(), delta.size()},
                                  rebuilt.body.data(), size, DeltaBuffers::InMemory, &hash, &rebuilt.error);
    } else {
        rebuilt.error = QStringLiteral("no delta of a known method");
    }
    if (!ok) {
        rebuilt.body.clear();
        return rebuilt;
    }
    rebuilt.hash = hash.resultHex();
    rebuilt.ok = true;
    return rebuilt;
}

std::shared_ptr<SmallRebuildJob> SmallRebuildJob::start(QThreadPool& pool, const QByteArray& delta, int generation,
                                                         const DeltaSource& source, const EntryTarget& target)
{
    std::shared_ptr<SmallRebuildJob> job(new SmallRebuildJob(generation));
    pool.start([job, delta, source, target] {
        SmallRebuild rebuilt = rebuildSmallBody(delta, source, target);
        QMutexLocker lock(&job->mutex);
        job->result = std::move(rebuilt);
        job->done = true;
        job->finished.wakeAll();
    });
    return job;
}

SmallRebuild SmallRebuildJob::wait()
{
    QMutexLocker lock(&mutex);
    while (!done)
        finished.wait(&mutex);
    return result;
}

bool stageSmallDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                     const DeltaSpool& spool, const SmallRebuild& rebuilt, const EntryTarget& target, qint64 offset)
{
    const QString name = usableDeltaName(source, target.entry.sha256);
    if (!fetched.ok || !spool.ok()) {
        qCDebug(kvFlow) << "delta not used:" << name << fetched.errorText;
        return false;
    }
    if (!rebuilt.ok) {
        qCDebug(kvFlow) << "delta not used:" << name << rebuilt.error;
        return false;
    }
    if (rebuilt.hash != target.entry.sha256 || rebuilt.body.size() != target.entry.size) {
        qCDebug(kvFlow) << "delta not used:" << name << "the rebuilt body does not have the catalogue hash";
        return false;
    }
    QString error;
    openStagingFileOnce(state.stagingFile, &error);
    StagedBodyWriter writer(state.stagingFile, offset, error);
    writer.write(rebuilt.body.constData(), rebuilt.body.size());
    if (!writer.ok()) {
        qCDebug(kvFlow) << "delta not used:" << name << writer.error();
        return false;
    }
    qCDebug(kvFlow) << "delta used:" << name << spool.size() << "bytes fetched in place of a payload for" << target.entry.size
             << "bytes";
    addRecord(state.stagedFileMap, target.entry.sha256,
              StagedFile{offset, target.entry.size, target.entry.componentIndex, target.entry.index, true});
    run.totalBytes += target.entry.size;
    return true;
}

bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const DeltaSpool& spool, const EntryTarget& target, qint64 offset)
{
    const QString name = usableDeltaName(source, target.entry.sha256);
    QString error;
    if (!fetched.ok || !spool.ok()) {
        qCDebug(kvFlow) << "delta not used:" << name << (fetched.ok ? spool.file().errorString() : fetched.errorText);
        return false;
    }
    // No larger than a full payload's body may be: the place is reserved on the disk before the
    // frame is decoded, and a catalogue size without bound would fill the disk first.
    if (target.entry.size > maxStagedBodySize) {
        qCDebug(kvFlow) << "delta not used:" << name << "the body is larger than a payload may bring";
        return false;
    }
    // A staging file that cannot be written fails the full payload the same way; it reports it.
    QString hash;
    if (!openStagingFileOnce(state.stagingFile, &error)
        || !rebuildInto(*state.stagingFile, spool, chosenDelta(source).method, target, source.installedHash, offset,
                        &hash, &error)) {
        qCDebug(kvFlow) << "delta not used:" << name << error;
        return false;
    }
    if (hash != target.entry.sha256) {
        qCDebug(kvFlow) << "delta not used:" << name << "the rebuilt body does not have the catalogue hash";
        return false;
    }
    qCDebug(kvFlow) << "delta used:" << name << spool.size() << "bytes fetched in place of a payload for" << target.entry.size
             << "bytes";
    addRecord(state.stagedFileMap, target.entry.sha256,
              StagedFile{offset, target.entry.size, target.entry.componentIndex, target.entry.index, true});
    run.totalBytes += target.entry.size;
    return true;
}
