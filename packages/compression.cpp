#include "packages/compression.h"

#include "core/sha256.h"

QByteArray compressBuffer(const QByteArray& data, int level)
{
    return qCompress(data, level);
}

QByteArray decompressBuffer(const QByteArray& compressed)
{
    if (compressed.size() < 5)
        return QByteArray();
    return qUncompress(compressed);
}

QString payloadName(const QByteArray& body)
{
    return sha256Hex(body) + QLatin1String(".bin");
}
