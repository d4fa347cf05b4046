#pragma once
#include <QByteArray>
#include <QString>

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

// The container of already encoded streams: control holds the triples, 24 bytes each (copy length,
// extra length, old-position move; 64-bit little-endian, the move two's complement). false (and
// *error) when zstd refuses.
bool packSuffixDelta(qint64 oldSize, qint64 newSize, const QByteArray& control, const QByteArray& difference,
                     const QByteArray& extra, int threads, QByteArray* delta, QString* error);
