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
