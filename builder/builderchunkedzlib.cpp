#include "builder/builderchunkedzlib.h"

#include "packages/compression.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QVector>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <zlib.h>

namespace {

constexpr int chunkSize = payloadChunkSize;
constexpr int dictionarySize = 32 << 10;
constexpr qint64 bufferLimit = std::numeric_limits<int>::max() - 4096;

// Raw deflate of one chunk into out (room bytes); the last chunk ends the stream, the others end
// on a byte boundary. The number of bytes written, -1 on failure.
int deflateChunk(const QByteArray& body, int begin, int end, char* out, qint64 room)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    const auto* data = reinterpret_cast<const Bytef*>(body.constData());
    if (begin > 0) {
        const int from = qMax(0, begin - dictionarySize);
        deflateSetDictionary(&stream, data + from, uInt(begin - from));
    }
    const bool last = end == body.size();
    stream.next_in = const_cast<Bytef*>(data + begin);
    stream.avail_in = uInt(end - begin);
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = uInt(room);
    const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush that filled the room may not have finished its marker.
    const bool ok = last ? result == Z_STREAM_END : (result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0);
    const int written = int(stream.total_out);
    deflateEnd(&stream);
    return ok ? written : -1;
}

} // namespace

bool compressChunked(const QByteArray& body, QByteArray* compressed, QThreadPool* pool)
{
    if (!pool)
        pool = QThreadPool::globalInstance();
    const int count = (body.size() + chunkSize - 1) / chunkSize;
    // Each chunk has the room of its own bound and no more, so that the payload never exceeds
    // maxPayloadSize(): a chunk that would not fit fails the build instead.
    const qint64 slot = maxChunkDeflateSize(chunkSize);
    if (count == 0)
        return false;
    // Each chunk deflates straight into its own slot of the result, and the slots are then closed
    // up in place: no second copy of the compressed bytes, and the pages a slot leaves unused are
    // never touched, so the result costs what its bytes need (a body and its compressed form are
    // what the pipeline budgets for).
    const qint64 header = 4 + 2;
    if (header + count * slot + 4 > bufferLimit)
        return false;
    QByteArray out(int(header + count * slot + 4), Qt::Uninitialized);
    char* const base = out.data();
    QVector<int> sizes(count);
    QSemaphore finished;
    for (int i = 0; i < count; ++i) {
        pool->start([&body, &sizes, &finished, base, header, slot, i] {
            const int begin = i * chunkSize;
            const int end = qMin(body.size(), begin + chunkSize);
            sizes[i] = deflateChunk(body, begin, end, base + header + i * slot, maxChunkDeflateSize(end - begin));
            finished.release();
        });
    }
    finished.acquire(count);

    qToBigEndian<quint32>(quint32(body.size()), base);
    base[4] = char(0x78);   // zlib header: deflate, 32 KB window, maximum compression
    base[5] = char(0xDA);
    qint64 end = header;
    for (int i = 0; i < count; ++i) {
        if (sizes.at(i) < 0)
            return false;
        memmove(base + end, base + header + i * slot, size_t(sizes.at(i)));   // never moves right
        end += sizes.at(i);
    }
    const uLong checksum = adler32_z(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.constData()),
                                     size_t(body.size()));
    qToBigEndian<quint32>(quint32(checksum), base + end);
    out.resize(int(end + 4));
    out.squeeze();   // gives the unused slots back
    *compressed = out;
    return true;
}
