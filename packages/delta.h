#pragma once
#include <QByteArray>
#include <QString>

// Delta payloads: a new body described against an old one, as one zstd frame made in patch-from
// mode (the old body is the frame's reference prefix). A delta file is named
// "<new sha>.from.<old sha>.bin"; its byte layout is in docs/delta-payloads.md.

QString deltaPayloadName(const QString& newHash, const QString& oldHash);

// How a delta of two bodies is made: a slower, stronger level for small bodies, where it pays and
// costs little, a faster one as bodies grow; a window that reaches from the end of the new body
// back to the start of the old one.
struct DeltaParameters {
    int level = 0;
    int windowLog = 0;
    int chainLog = 0;   // 0: the level's own
    int hashLog = 0;    // 0: the level's own
};
DeltaParameters deltaParametersFor(qint64 oldSize, qint64 newSize);
// About what making such a delta holds beside the two bodies (zstd's match tables).
qint64 deltaWorkingMemory(qint64 oldSize, qint64 newSize);

// The largest window a delta may ask of its decoder, 2^31 bytes (2 GiB): bodies further apart
// than that are matched within the last 2 GiB only.
constexpr int maxDeltaWindowLog = 31;

// Deterministic: the same bodies give the same bytes whatever the number of threads (zstd's
// multi-threaded mode gives one output for any worker count of one or more; it is always used,
// with zstd's own job size for these parameters, so the bytes depend on the bodies alone).
// false (and *error) when zstd refuses.
bool makeDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
               int threads = 1);

// Rebuilds the new body of exactly expectedSize bytes (the catalogue size, known beforehand).
// Holds the old body, the delta and the new body, nothing of their size more. false (and *error)
// for a damaged delta, a delta of another size or one whose window reaches further than the old
// and the new body together (or than maxDeltaWindowLog).
bool applyDelta(const QByteArray& oldBody, const QByteArray& delta, qint64 expectedSize, QByteArray* newBody,
                QString* error);
