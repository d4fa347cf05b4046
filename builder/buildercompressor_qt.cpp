/*
 * Builds payload buffers through zlib alone: bodies from chunkedCompressionThreshold up go to the
 * chunked compressor, smaller ones through one qCompress call.
 */
#include "builder/buildercompressor.h"

#include "builder/builderchunkedzlib.h"
#include "packages/compression.h"

#include <limits>

namespace {
constexpr qint64 bufferLimit = std::numeric_limits<int>::max() - 4096;
}

bool compressPayload(const QByteArray& body, QByteArray* compressed, QThreadPool* pool)
{
    if (body.size() > maxPayloadBodySize())
        return false;
    if (body.size() >= chunkedCompressionThreshold)
        return compressChunked(body, compressed, pool);
    *compressed = qCompress(body, 9);
    return !compressed->isEmpty() && compressed->size() <= maxPayloadSize(body.size());
}

// The growth of n/4096 + n/16384 is about n/3277, so the n/2000 held back covers it.
qint64 maxPayloadBodySize()
{
    // zlib's compressBound: n + n/4096 + n/16384 + n/33554432 + 13.
    return bufferLimit - bufferLimit / 2000 - 4096;
}

QString payloadCompressorName()
{
    return QStringLiteral("zlib (qCompress)");
}
