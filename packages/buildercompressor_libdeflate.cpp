#include "packages/buildercompressor.h"

#include "packages/builderchunkedzlib.h"
#include "packages/compression.h"

#include <QtEndian>
#include <libdeflate.h>

#include <limits>
#include <memory>

namespace {

// Leaves room for QByteArray's own header below its size limit.
constexpr qint64 bufferLimit = std::numeric_limits<int>::max() - 4096;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread: its state is several hundred KB and must not be shared.
libdeflate_compressor* threadCompressor()
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(9));
    return compressor.get();
}

} // namespace

bool compressPayload(const QByteArray& body, QByteArray* compressed, QThreadPool* pool)
{
    if (body.isEmpty()) {
        *compressed = QByteArray(4, '\0');
        return true;
    }
    if (body.size() >= chunkedCompressionThreshold)
        return compressChunked(body, compressed, pool);
    libdeflate_compressor* compressor = threadCompressor();
    const size_t bound = libdeflate_zlib_compress_bound(compressor, size_t(body.size()));
    if (qint64(bound) + 4 > bufferLimit)
        return false;
    QByteArray out(int(bound + 4), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(body.size()), out.data());
    const size_t written = libdeflate_zlib_compress(compressor, body.constData(), size_t(body.size()),
                                                    out.data() + 4, bound);
    // libdeflate's own bound lies above the one the updater accepts; zlib stays within it.
    if (written == 0 || qint64(written) + 4 > maxPayloadSize(body.size())) {
        *compressed = qCompress(body, 9);
        return !compressed->isEmpty() && compressed->size() <= maxPayloadSize(body.size());
    }
    out.resize(int(written + 4));
    // Give back the unused bound of compressible bodies: many of them wait in memory at once.
    if (out.capacity() - out.size() > out.size() / 4)
        out.squeeze();
    *compressed = out;
    return true;
}

qint64 maxPayloadBodySize()
{
    // The deflate bound grows by 5 bytes per block of at least 5000 bytes, plus a small constant.
    return bufferLimit - bufferLimit / 500 - 4096;
}

QString payloadCompressorName()
{
    return QStringLiteral("libdeflate " LIBDEFLATE_VERSION_STRING);
}
