#include "builderchunkedzlib.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QVector>
#include <QtEndian>

#include <limits>
#include <zlib.h>

namespace {

constexpr int chunkSize = 1 << 20;
constexpr int dictionarySize = 32 << 10;
constexpr qint64 bufferLimit = std::numeric_limits<int>::max() - 4096;

// Raw deflate of one chunk; the last one ends the stream, the others end on a byte boundary.
QByteArray deflateChunk(const QByteArray& body, int begin, int end)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const auto* data = reinterpret_cast<const Bytef*>(body.constData());
    if (begin > 0) {
        const int from = qMax(0, begin - dictionarySize);
        deflateSetDictionary(&stream, data + from, uInt(begin - from));
    }
    const bool last = end == body.size();
    QByteArray out(int(deflateBound(&stream, uLong(end - begin)) + 16), Qt::Uninitialized);
    stream.next_in = const_cast<Bytef*>(data + begin);
    stream.avail_in = uInt(end - begin);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = last ? result == Z_STREAM_END : (result == Z_OK && stream.avail_in == 0);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return ok ? out : QByteArray();
}

} // namespace

bool compressChunked(const QByteArray& body, QByteArray* compressed, QThreadPool* pool)
{
    if (!pool)
        pool = QThreadPool::globalInstance();
    const int count = (body.size() + chunkSize - 1) / chunkSize;
    if (count == 0)
        return false;
    QVector<QByteArray> chunks(count);
    QSemaphore finished;
    for (int i = 0; i < count; ++i) {
        pool->start([&body, &chunks, &finished, i] {
            chunks[i] = deflateChunk(body, i * chunkSize, qMin(body.size(), (i + 1) * chunkSize));
            finished.release();
        });
    }
    finished.acquire(count);

    qint64 total = 4 + 2 + 4;
    for (const QByteArray& chunk : chunks) {
        if (chunk.isEmpty())
            return false;
        total += chunk.size();
    }
    if (total > bufferLimit)
        return false;
    QByteArray out(int(total), Qt::Uninitialized);
    char* p = out.data();
    qToBigEndian<quint32>(quint32(body.size()), p);
    p[4] = char(0x78);   // zlib header: deflate, 32 KB window, maximum compression
    p[5] = char(0xDA);
    p += 6;
    for (const QByteArray& chunk : chunks) {
        memcpy(p, chunk.constData(), size_t(chunk.size()));
        p += chunk.size();
    }
    const uLong checksum = adler32_z(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.constData()),
                                     size_t(body.size()));
    qToBigEndian<quint32>(quint32(checksum), p);
    *compressed = out;
    return true;
}
