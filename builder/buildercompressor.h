#pragma once
#include <QByteArray>
#include <QString>

// Payload compression for the builder: compressed buffers at level 9 in qCompress's format
// (4-byte big-endian length, then a zlib stream), made by the fastest compressor of this build.
// Safe to call from several threads at once.

class QThreadPool;

// false when the body is too large for one compressed buffer. Large bodies are compressed in
// chunks on the pool (the global pool when none is given); the bytes do not depend on it.
bool compressPayload(const QByteArray& body, QByteArray* compressed, QThreadPool* pool = nullptr);
// The largest body that fits into one compressed buffer.
qint64 maxPayloadBodySize();
// Names the compressor, for progress output and benchmarks.
QString payloadCompressorName();
