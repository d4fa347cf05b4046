#pragma once
#include "flow/payloadstaging.h"

#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <memory>

struct FetchResult;
class QFile;
class QThreadPool;

// What one file entry's body can be rebuilt from: the deltas the entry lists (of every method) and
// the installed file.
struct DeltaSource {
    QVector<CatalogueDelta> deltas;
    QString installedHash;   // SHA-256 text of the installed file, as the search read it
};

// Whether fetching a delta of deltaSize bytes saves time over the full payload, whose size
// payloadBound bounds (the catalogue lists the body's size, not the payload's). A delta costs a
// temporary file, a read of the installed file and a decode; for a body of a few KB that is more
// than the few KB it saves take on a fast link (a 20,000-file update of 2.5 KB bodies came 1.4-1.8 x
// faster from full payloads). So a delta must save at least minDeltaSaving bytes.
constexpr qint64 minDeltaSaving = 8 * 1024;
bool deltaSavesTime(qint64 payloadBound, qint64 deltaSize);

// The size the catalogue lists for the smallest delta from the installed body of a method this
// updater knows (zstd, "sadiff" or "x86diff"; others are skipped), or -1 when there is none to use: no
// installed file, no such delta from its hash, or the one chosen saves too little against maxSize
// (the bound of the full payload, which then costs less; deltaSavesTime). The delta's download is
// bounded by its size.
qint64 usableDeltaSize(const DeltaSource& source, qint64 maxSize);
// That delta's file: "<sha>.from.<installed sha>.bin", "<sha>.sadiff.<installed sha>.bin" or
// "<sha>.x86diff.<installed sha>.bin".
QString usableDeltaName(const DeltaSource& source, const QString& sha);

// Keeps a delta as it arrives in a private temporary file of its own (removed with the spool), so
// that it is applied from there and never held in memory.
// A small delta (see isSmallDelta) is kept in memory instead.
class DeltaSpool : public BodyConsumer
{
public:
    // null when the system gives no temporary file (the delta is not used then).
    static std::shared_ptr<DeltaSpool> create();
    static std::shared_ptr<DeltaSpool> createInMemory();
    // A spool in a temporary file holding what this one holds (null when there is none).
    std::shared_ptr<DeltaSpool> inFile() const;
    explicit DeltaSpool(QFile* file);
    ~DeltaSpool() override;
    void restart() override;
    void consume(const char* data, qint64 size) override;
    // Everything that came was kept.
    bool ok() const { return !failed; }
    qint64 size() const { return kept; }
    QFile& file() const { return *spool; }
    bool inMemory() const { return !spool; }
    const QByteArray& bytes() const { return memory; }
    // Counts the restarts, so that work begun on what came before one is known as such.
    int generation() const { return restarts; }

private:
    std::unique_ptr<QFile> spool;
    QByteArray memory;
    qint64 kept = 0;
    int restarts = 0;
    bool failed = false;
};

// Whether the delta and the body it gives are small enough to be rebuilt in memory, off the main
// thread: the bodies waiting ahead (at most the fetch queue's files ahead) then take a few MB.
constexpr qint64 smallDeltaLimit = qint64(64) << 10;
constexpr qint64 smallBodyLimit = qint64(64) << 10;
bool isSmallDelta(qint64 deltaSize, qint64 bodySize);

// A small body rebuilt from its delta in memory: the installed file read (and its hash checked),
// the delta applied with the thread's own decoding context, every length checked as for a large
// one, the new body hashed.
struct SmallRebuild {
    bool ok = false;
    QByteArray body;
    QString hash;
    QString error;
};
SmallRebuild rebuildSmallBody(const QByteArray& delta, const DeltaSource& source, const EntryTarget& target);

// A rebuild running on a worker thread; wait() gives its result.
class SmallRebuildJob
{
public:
    static std::shared_ptr<SmallRebuildJob> start(QThreadPool& pool, const QByteArray& delta, int generation,
                                                  const DeltaSource& source, const EntryTarget& target);
    SmallRebuild wait();
    int generation() const { return spoolGeneration; }

private:
    explicit SmallRebuildJob(int generation) : spoolGeneration(generation) {}
    const int spoolGeneration;
    QMutex mutex;
    QWaitCondition finished;
    bool done = false;
    SmallRebuild result;
};

// Stages a small body rebuilt in memory: checks and records it as stageFetchedDelta does, writing
// it at offset. false without a log line when anything fails (the caller tries the delta as a large
// one, then the full payload).
bool stageSmallDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                     const DeltaSpool& spool, const SmallRebuild& rebuilt, const EntryTarget& target, qint64 offset);

// Rebuilds the body from the spooled delta and the installed file straight into the staging file at
// offset, hashing it as it is rebuilt, and records it as a full payload is recorded. false without
// a log line when anything fails (the debug output says why): no record is added and the caller
// stages the full payload at the same offset.
bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const DeltaSpool& spool, const EntryTarget& target, qint64 offset);
