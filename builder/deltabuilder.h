#pragma once
#include <QByteArray>
#include <QString>

// Making the zstd delta payloads of packages/delta.h (patch-from mode, the old body as the frame's
// reference prefix).

// How a delta of two bodies is made: a slower, stronger level for small bodies, where it pays and
// costs little, a faster one as bodies grow; a window that reaches from the end of the new body
// back to the start of the old one.
// Whether the zstd delta is the only one made for the pair, or native code's suffix-array (and
// x86-64) delta is made beside it: updaters that know those take them, and the zstd delta is kept
// for the older ones at a level that costs the build less.
enum class ZstdDeltaRole { Only, BesideNativeDeltas };

struct DeltaParameters {
    int level = 0;
    int windowLog = 0;
    int chainLog = 0;   // 0: the level's own
    int hashLog = 0;    // 0: the level's own
    bool singleThreaded = false;   // zstd's single-threaded mode instead of its multi-threaded one
};
DeltaParameters deltaParametersFor(qint64 oldSize, qint64 newSize, ZstdDeltaRole role = ZstdDeltaRole::Only);
// About what making such a delta holds beside the two bodies (zstd's match tables).
qint64 deltaWorkingMemory(qint64 oldSize, qint64 newSize, ZstdDeltaRole role = ZstdDeltaRole::Only);

// Deterministic: the same bodies give the same bytes whatever the number of threads (zstd's
// multi-threaded mode gives one output for any worker count of one or more; it is used with zstd's
// own job size for these parameters, and for the largest bodies the single-threaded mode, so
// the bytes depend on the bodies alone).
// false (and *error) when zstd refuses.
bool makeDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
               int threads = 1, ZstdDeltaRole role = ZstdDeltaRole::Only);
