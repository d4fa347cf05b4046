#pragma once
#include <QByteArray>
#include <QString>

// The container of a suffix-array delta (docs/delta-payloads.md): a 48-byte header, then the
// control, difference and extra streams, each one zstd frame.

constexpr char suffixDeltaMagic[] = "KVSADIF1";
constexpr int suffixDeltaMagicSize = 8;
constexpr int suffixDeltaHeaderSize = 48;
constexpr int suffixDeltaTripleSize = 24;
// The largest zstd window a stream may ask for (8 MiB): the rebuild's memory does not grow with
// the body.
constexpr int suffixDeltaWindowLog = 23;

// The container of already encoded streams: control holds the triples, 24 bytes each (copy length,
// extra length, old-position move; 64-bit little-endian, the move two's complement). false (and
// *error) when zstd refuses.
bool packSuffixDelta(qint64 oldSize, qint64 newSize, const QByteArray& control, const QByteArray& difference,
                     const QByteArray& extra, int threads, QByteArray* delta, QString* error);
