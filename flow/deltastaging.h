#pragma once
#include "flow/payloadstaging.h"

#include <QVector>

#include <memory>

struct FetchResult;
class QFile;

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
class DeltaSpool : public BodyConsumer
{
public:
    // null when the system gives no temporary file (the delta is not used then).
    static std::shared_ptr<DeltaSpool> create();
    explicit DeltaSpool(QFile* file);
    ~DeltaSpool() override;
    void restart() override;
    void consume(const char* data, qint64 size) override;
    // Everything that came was kept.
    bool ok() const { return !failed; }
    qint64 size() const { return kept; }
    QFile& file() const { return *spool; }

private:
    std::unique_ptr<QFile> spool;
    qint64 kept = 0;
    bool failed = false;
};

// Rebuilds the body from the spooled delta and the installed file straight into the staging file at
// offset, hashing it as it is rebuilt, and records it as a full payload is recorded. false without
// a log line when anything fails (the debug output says why): no record is added and the caller
// stages the full payload at the same offset.
bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const DeltaSpool& spool, const EntryTarget& target, qint64 offset);
