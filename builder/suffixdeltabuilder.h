#pragma once
#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

class QThreadPool;

// Making the suffix-array deltas of packages/suffixdelta.h.

// About what making a delta on this many threads holds beside the two bodies: the suffix arrays of
// the windows of the old body being matched (4 bytes per byte), the difference and extra bytes and
// their frames.
qint64 suffixDeltaWorkingMemory(qint64 oldSize, qint64 newSize, int threads);
// Deterministic: the same bodies give the same bytes whatever the number of threads. The stretches
// are matched on this many threads: the caller's and, with a pool, that pool's (so that they share
// the cores with the pool's other work instead of crowding them), else threads of their own.
// false (and *error) for an empty or too large old body (2 GiB and more) or when zstd refuses.
bool makeSuffixDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
                     int threads = 1, QThreadPool* pool = nullptr);

// The match of a new body against an old one, as the suffix-array delta describes it: the triples
// (copy so many bytes with differences added, then so many extra bytes, then move in the old body),
// the difference and the extra bytes. The x86-64 delta (builder/x86deltabuilder.h) takes the same
// triples and extra bytes.
struct SuffixDeltaTriple {
    qint64 copy = 0;
    qint64 extra = 0;
    qint64 seek = 0;
};
struct SuffixMatch {
    std::vector<SuffixDeltaTriple> control;
    QByteArray difference;
    QByteArray extra;
};
// makeSuffixDelta's matching on its own, with the same arguments and the same determinism.
bool matchForSuffixDelta(const QByteArray& oldBody, const QByteArray& newBody, SuffixMatch* match, QString* error,
                         int threads = 1, QThreadPool* pool = nullptr);
// makeSuffixDelta's container of a match.
bool packSuffixMatch(qint64 oldSize, qint64 newSize, const SuffixMatch& match, int threads, QByteArray* delta,
                     QString* error);
// Runs work on this many threads at once: the caller's and, with a pool, that pool's (so that they
// share the cores with the pool's other work), else threads of their own; returns when every one
// is done. Each takes tasks of its own from a counter the caller shares, so that the results do not
// depend on how many there are.
void runOnThreads(int threads, QThreadPool* pool, const std::function<void()>& work);

// One stream as a frame of the containers: the control and extra streams at zstd's level 19, the
// difference stream (mostly zeros) at level 12 with small match tables; in jobs of 2 MiB, so that
// the bytes do not depend on the number of threads.
enum class DeltaStream { Small, Difference };
bool compressDeltaStream(const QByteArray& stream, DeltaStream kind, int threads, QByteArray* frame, QString* error);
// Several streams at once, each on a thread of its own as compressDeltaStream makes it (the same
// frames as one after another: the small streams take level 19 on one job each). false (and the
// first failure's *error) when zstd refuses one.
struct DeltaStreamJob {
    const QByteArray* stream;
    DeltaStream kind;
    QByteArray* frame;
};
bool compressDeltaStreams(const std::vector<DeltaStreamJob>& jobs, int threads, QString* error);
// The triples as the control stream holds them: 24 bytes each.
QByteArray encodeTriples(const std::vector<SuffixDeltaTriple>& control);

// The container of already encoded streams: control holds the triples, 24 bytes each (copy length,
// extra length, old-position move; 64-bit little-endian, the move two's complement). false (and
// *error) when zstd refuses.
bool packSuffixDelta(qint64 oldSize, qint64 newSize, const QByteArray& control, const QByteArray& difference,
                     const QByteArray& extra, int threads, QByteArray* delta, QString* error);
