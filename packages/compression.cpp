#include "packages/compression.h"

#include "core/sha256.h"

#include <QtEndian>

#include <limits>
#include <zlib.h>

namespace {
constexpr int prefixSize = 4;
// QByteArray's own ceiling, with room for its terminating null.
constexpr qint64 largestByteArray = std::numeric_limits<int>::max() - 32;

// Grows the output for the next inflate step; one byte beyond maxSize is room enough to
// see that the stream is longer than allowed.
bool growOutput(QByteArray& out, qint64 maxSize)
{
    const qint64 ceiling = qMin(maxSize + 1, largestByteArray);
    if (out.size() >= ceiling)
        return false;
    const qint64 doubled = qMax<qint64>(qint64(out.size()) * 2, 4096);
    out.resize(int(qMin(doubled, ceiling)));
    return true;
}

// Inflates the whole stream into out; false on damage, a cut stream or more than maxSize bytes.
bool inflateInto(z_stream& stream, QByteArray& out, qint64 maxSize)
{
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data()) + stream.total_out;
        stream.avail_out = uInt(out.size() - qint64(stream.total_out));
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            return qint64(stream.total_out) <= maxSize;
        if (status != Z_OK && status != Z_BUF_ERROR)
            return false; // damaged data, a preset dictionary or no memory
        if (stream.avail_out == 0) {
            if (!growOutput(out, maxSize))
                return false;
        } else if (stream.avail_in == 0) {
            return false; // the stream ends before its end mark
        }
    }
}
}

QByteArray compressBuffer(const QByteArray& data, int level)
{
    return qCompress(data, level);
}

QByteArray decompressBuffer(const QByteArray& compressed, qint64 maxSize)
{
    if (compressed.size() <= prefixSize)
        return QByteArray();
    const quint32 claimed = qFromBigEndian<quint32>(compressed.constData());
    if (maxSize < 0 || qint64(claimed) > qMin(maxSize, largestByteArray))
        return QByteArray();
    z_stream stream = {};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData())) + prefixSize;
    stream.avail_in = uInt(compressed.size() - prefixSize);
    if (inflateInit(&stream) != Z_OK)
        return QByteArray();
    // The prefix is only the expected size: a smaller one costs growing, as with qUncompress.
    QByteArray out(int(claimed), Qt::Uninitialized);
    const bool ok = inflateInto(stream, out, maxSize);
    const qint64 produced = qint64(stream.total_out);
    inflateEnd(&stream);
    if (!ok)
        return QByteArray();
    out.resize(int(produced));
    return out;
}

QByteArray decompressBuffer(const QByteArray& compressed)
{
    return decompressBuffer(compressed, largestByteArray);
}

qint64 maxCompressedSize(qint64 bodySize)
{
    return qint64(compressBound(uLong(qMax<qint64>(bodySize, 0)))) + prefixSize;
}

QString payloadName(const QByteArray& body)
{
    return sha256Hex(body) + QLatin1String(".bin");
}
