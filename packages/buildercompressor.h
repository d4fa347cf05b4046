#pragma once
#include <QByteArray>
#include <QString>

// Payload compression for the builder: compressed buffers at level 9 in qCompress's format
// (4-byte big-endian length, then a zlib stream), made by the fastest compressor of this build.
// Safe to call from several threads at once.

// false when the body is too large for one compressed buffer.
bool compressPayload(const QByteArray& body, QByteArray* compressed);
// The largest body that fits into one compressed buffer.
qint64 maxPayloadBodySize();
// Names the compressor, for progress output and benchmarks.
QString payloadCompressorName();
