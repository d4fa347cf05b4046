#include "packages/zstdframereader.h"

#include <zstd.h>

#include <cstring>

namespace {
constexpr size_t bufferSize = 64 * 1024;
}

quint64 readLittleEndian64(const char* bytes)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | quint8(bytes[i]);
    return value;
}

bool zstdFrameContentSize(const char* frame, quint64 size, quint64* contentSize)
{
    const size_t whole = ZSTD_findFrameCompressedSize(frame, size_t(size));
    if (ZSTD_isError(whole) || whole != size)
        return false;
    const unsigned long long content = ZSTD_getFrameContentSize(frame, size_t(size));
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR)
        return false;
    *contentSize = content;
    return true;
}

void ZstdFrameReader::ContextFree::operator()(ZSTD_DCtx_s* c) const
{
    ZSTD_freeDCtx(c);
}

ZstdFrameReader::ZstdFrameReader() = default;
ZstdFrameReader::~ZstdFrameReader() = default;

bool ZstdFrameReader::open(const char* data, quint64 size, int windowLog, QString* error)
{
    context.reset(ZSTD_createDCtx());
    if (!context) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    const size_t set = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLog);
    if (ZSTD_isError(set)) {
        *error = QString::fromLatin1(ZSTD_getErrorName(set));
        return false;
    }
    input = data;
    inputSize = size_t(size);
    inputPosition = 0;
    buffer.resize(bufferSize);
    position = filled = 0;
    frameDone = false;
    return true;
}

bool ZstdFrameReader::read(char* target, size_t count, QString* error)
{
    while (count > 0) {
        if (position == filled && !refill(error))
            return false;
        const size_t part = qMin(count, filled - position);
        memcpy(target, buffer.data() + position, part);
        position += part;
        target += part;
        count -= part;
    }
    return true;
}

bool ZstdFrameReader::atEnd(QString* error)
{
    if (position != filled || (!frameDone && refill(error)) || !frameDone || inputPosition != inputSize) {
        *error = QStringLiteral("a stream holds more than its triples use");
        return false;
    }
    return true;
}

bool ZstdFrameReader::refill(QString* error)
{
    position = filled = 0;
    while (filled == 0) {
        if (frameDone) {
            *error = QStringLiteral("a stream ends early");
            return false;
        }
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        ZSTD_inBuffer in{input, inputSize, inputPosition};
        const size_t result = ZSTD_decompressStream(context.get(), &output, &in);
        if (ZSTD_isError(result)) {
            *error = QString::fromLatin1(ZSTD_getErrorName(result));
            return false;
        }
        const bool moved = in.pos != inputPosition;
        inputPosition = in.pos;
        filled = output.pos;
        frameDone = result == 0;
        if (filled == 0 && !frameDone && !moved) {
            *error = QStringLiteral("a stream is cut short");
            return false;
        }
    }
    return true;
}
