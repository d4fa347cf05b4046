#include "builder/buildercompressor.h"

#include "builder/builderchunkedzlib.h"
#include "packages/compression.h"

#include <QMutex>
#include <QtEndian>
#include <libdeflate.h>

#include <limits>
#include <vector>

namespace {

// Leaves room for QByteArray's own header below its size limit.
constexpr qint64 bufferLimit = std::numeric_limits<int>::max() - 4096;

// Compressors kept for reuse: each holds several hundred KB of state and must not be shared
// by two threads at once. Not thread_local: with mingw-w64, a thread_local object's destructor
// goes through a winpthreads key that libstdc++ deletes while the process exits, inside
// ExitProcess, and the program never ended there. The pool's memory is plain heap memory.
class CompressorPool
{
public:
    ~CompressorPool()
    {
        for (libdeflate_compressor* compressor : idle)
            libdeflate_free_compressor(compressor);
    }
    libdeflate_compressor* acquire()
    {
        {
            QMutexLocker lock(&mutex);
            if (!idle.empty()) {
                libdeflate_compressor* compressor = idle.back();
                idle.pop_back();
                return compressor;
            }
        }
        return libdeflate_alloc_compressor(9);
    }
    void release(libdeflate_compressor* compressor)
    {
        if (!compressor)
            return;
        QMutexLocker lock(&mutex);
        idle.push_back(compressor);
    }

private:
    QMutex mutex;
    std::vector<libdeflate_compressor*> idle;   // at most as many as threads ever compressed at once
};

CompressorPool& compressorPool()
{
    static CompressorPool pool;
    return pool;
}

// A compressor of the pool for one call, given back when the call ends.
class CompressorLease
{
public:
    CompressorLease() : compressor(compressorPool().acquire()) {}
    ~CompressorLease() { compressorPool().release(compressor); }
    CompressorLease(const CompressorLease&) = delete;
    CompressorLease& operator=(const CompressorLease&) = delete;
    libdeflate_compressor* get() const { return compressor; }

private:
    libdeflate_compressor* compressor;
};

} // namespace

bool compressPayload(const QByteArray& body, QByteArray* compressed, QThreadPool* pool)
{
    if (body.isEmpty()) {
        *compressed = QByteArray(4, '\0');
        return true;
    }
    if (body.size() >= chunkedCompressionThreshold)
        return compressChunked(body, compressed, pool);
    const CompressorLease lease;
    libdeflate_compressor* compressor = lease.get();
    if (!compressor) {
        *compressed = qCompress(body, 9);
        return !compressed->isEmpty() && compressed->size() <= maxPayloadSize(body.size());
    }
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
