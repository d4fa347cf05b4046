#include "packages/compression.h"

#include "core/sha256.h"
#include "packages/cataloguemodel.h"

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

}

QByteArray compressBuffer(const QByteArray& data, int level)
{
    return qCompress(data, level);
}

QByteArray decompressBuffer(const QByteArray& compressed, qint64 maxSize)
{
    StreamingInflater inflater(maxSize);
    inflater.feed(compressed.constData(), compressed.size());
    return inflater.finish();
}

QByteArray decompressBuffer(const QByteArray& compressed)
{
    return decompressBuffer(compressed, largestByteArray);
}

qint64 maxCompressedSize(qint64 bodySize)
{
    return qint64(compressBound(uLong(qMax<qint64>(bodySize, 0)))) + prefixSize;
}

qint64 maxChunkDeflateSize(qint64 chunkLength)
{
    const qint64 n = qMax<qint64>(chunkLength, 0);
    constexpr qint64 flushRoom = 16;
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 7 + flushRoom;
}

qint64 maxPayloadSize(qint64 bodySize)
{
    if (bodySize <= 0)
        return prefixSize;
    constexpr qint64 zlibHeader = 2;
    constexpr qint64 checksum = 4;
    const qint64 fullChunks = bodySize / payloadChunkSize;
    const qint64 rest = bodySize % payloadChunkSize;
    return prefixSize + zlibHeader + fullChunks * maxChunkDeflateSize(payloadChunkSize)
        + (rest > 0 ? maxChunkDeflateSize(rest) : 0) + checksum;
}

QString payloadNameOfBody(const QByteArray& body)
{
    return payloadFileName(sha256Hex(body));
}

struct StreamingInflater::Stream {
    z_stream z = {};
    bool initialised = false;
    ~Stream()
    {
        if (initialised)
            inflateEnd(&z);
    }
};

StreamingInflater::StreamingInflater(qint64 maxSize)
    : maxSize(maxSize)
{
}

StreamingInflater::StreamingInflater(qint64 maxSize, Sink sink)
    : maxSize(maxSize)
    , sink(std::move(sink))
{
}

StreamingInflater::~StreamingInflater() = default;

void StreamingInflater::restart()
{
    stream.reset();
    prefix.clear();
    out.clear();
    handedOn = 0;
    phase = Phase::Prefix;
}

qint64 StreamingInflater::produced() const
{
    return stream ? qint64(stream->z.total_out) : 0;
}

void StreamingInflater::feed(const char* data, qint64 size)
{
    if (phase == Phase::Prefix) {
        const qint64 taken = qMin<qint64>(size, prefixSize - prefix.size());
        prefix.append(data, int(taken));
        data += taken;
        size -= taken;
        if (prefix.size() < prefixSize)
            return;
        startStream();
    }
    if (phase == Phase::Stream && size > 0)
        inflateInput(data, size);
}

void StreamingInflater::startStream()
{
    // The prefix is refused before anything is allocated.
    const quint32 claimed = qFromBigEndian<quint32>(prefix.constData());
    if (maxSize < 0 || qint64(claimed) > qMin(maxSize, largestByteArray)) {
        phase = Phase::Failed;
        return;
    }
    stream = std::make_unique<Stream>();
    if (inflateInit(&stream->z) != Z_OK) {
        phase = Phase::Failed;
        return;
    }
    stream->initialised = true;
    // The prefix is only the expected size: a smaller one costs growing, as with qUncompress.
    out = QByteArray(sink ? int(qBound<qint64>(4096, qint64(claimed) + 1, sinkPieceSize)) : int(claimed),
                     Qt::Uninitialized);
    phase = Phase::Stream;
}

// Inflates what came; a stream that needs more input waits for the next piece.
void StreamingInflater::inflateInput(const char* data, qint64 size)
{
    z_stream& z = stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = uInt(size);
    for (;;) {
        const qint64 held = qint64(z.total_out) - handedOn;
        z.next_out = reinterpret_cast<Bytef*>(out.data()) + held;
        z.avail_out = uInt(out.size() - held);
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            phase = qint64(z.total_out) <= qMin(maxSize, largestByteArray - 1) ? Phase::Ended : Phase::Failed;
            if (phase == Phase::Ended)
                handOn();
            return;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            phase = Phase::Failed; // damaged data, a preset dictionary or no memory
            return;
        }
        if (z.avail_out == 0) {
            if (!makeRoom()) {
                phase = Phase::Failed;
                return;
            }
        } else if (z.avail_in == 0) {
            handOn();
            return;
        }
    }
}

// A full output grows, or in sink mode goes on to the sink; either stops one byte beyond maxSize.
bool StreamingInflater::makeRoom()
{
    if (!sink)
        return growOutput(out, maxSize);
    if (qint64(stream->z.total_out) > qMin(maxSize, largestByteArray - 1))
        return false;
    handOn();
    return true;
}

void StreamingInflater::handOn()
{
    if (!sink)
        return;
    const qint64 held = qint64(stream->z.total_out) - handedOn;
    // Only what lies within the bound: a longer stream fails before its excess is handed on.
    const qint64 allowed = qMin(held, qMin(maxSize, largestByteArray - 1) - handedOn);
    if (allowed > 0)
        sink(out.constData(), allowed);
    handedOn = qint64(stream->z.total_out);
}

QByteArray StreamingInflater::finish()
{
    // A stream that has not reached its end mark is cut.
    if (phase != Phase::Ended || sink) {
        restart();
        return QByteArray();
    }
    QByteArray body;
    body.swap(out);
    body.resize(int(stream->z.total_out));
    restart();
    return body;
}
