#include "packages/delta.h"

#include "packages/mappedpages.h"

// The block-by-block decoder (ZSTD_decompressContinue) decodes into memory the caller owns, with no
// window buffer of its own; it is among zstd's advanced functions, stable in the library for years.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>

namespace {

struct CContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
    void operator()(ZSTD_DDict* dictionary) const { ZSTD_freeDDict(dictionary); }
};

// How much of the new body is rebuilt between two releases of the maps' pages.
constexpr qint64 releaseInterval = 8ll << 20;

QString zstdText(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

} // namespace

int deltaWindowLog(qint64 oldSize, qint64 newSize)
{
    const qint64 reach = oldSize + newSize;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    const int upper = qMin(bounds.upperBound, maxDeltaWindowLog);
    int log = bounds.lowerBound;
    while (log < upper && (qint64(1) << log) < reach)
        ++log;
    return log;
}

QString deltaPayloadName(const QString& newHash, const QString& oldHash)
{
    return newHash + QLatin1String(".from.") + oldHash + QLatin1String(".bin");
}

namespace {

// One whole frame, nothing after it, announcing the size the catalogue gives, with a window no
// larger than the old and the new body together (at most 2^maxDeltaWindowLog).
bool checkFrame(qint64 oldSize, const char* delta, qint64 deltaSize, qint64 expectedSize, QString* error)
{
    const size_t frameSize = ZSTD_findFrameCompressedSize(delta, size_t(deltaSize));
    if (ZSTD_isError(frameSize) || frameSize != size_t(deltaSize)) {
        *error = QStringLiteral("not a single zstd frame");
        return false;
    }
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, delta, size_t(deltaSize)) != 0 || header.frameType != ZSTD_frame) {
        *error = QStringLiteral("not a single zstd frame");
        return false;
    }
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || expectedSize < 0
        || header.frameContentSize != (unsigned long long)expectedSize) {
        *error = QStringLiteral("frame size differs from the catalogue size");
        return false;
    }
    if (header.windowSize > (1ull << deltaWindowLog(oldSize, expectedSize))) {
        *error = QStringLiteral("Frame requires too much memory for decoding");
        return false;
    }
    return true;
}

} // namespace

struct DeltaDecoder::Context {
    ZSTD_DCtx* zstd;
};

DeltaDecoder::DeltaDecoder() : decoder(new Context{ZSTD_createDCtx()}) {}

DeltaDecoder::~DeltaDecoder()
{
    ZSTD_freeDCtx(decoder->zstd);
    delete decoder;
}

bool applyDeltaInto(const char* oldBody, qint64 oldSize, const char* delta, qint64 deltaSize, char* newBody,
                    qint64 expectedSize, DeltaBuffers buffers, const DeltaOutputSink& produced, QString* error)
{
    return applyDeltaInto(oldBody, oldSize, delta, deltaSize, newBody, expectedSize, buffers, produced, error, nullptr);
}

bool applyDeltaInto(const char* oldBody, qint64 oldSize, const char* delta, qint64 deltaSize, char* newBody,
                    qint64 expectedSize, DeltaBuffers buffers, const DeltaOutputSink& produced, QString* error,
                    DeltaDecoder* decoder)
{
    if (!checkFrame(oldSize, delta, deltaSize, expectedSize, error))
        return false;
    // Every begin below resets the context, whatever the rebuild before it left there.
    std::unique_ptr<ZSTD_DCtx, CContextFree> own(decoder ? nullptr : ZSTD_createDCtx());
    ZSTD_DCtx* d = decoder ? decoder->context()->zstd : own.get();
    if (!d) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    // The old body by reference and as plain content, as a reference prefix is taken: nothing in
    // it is read as a dictionary's header.
    std::unique_ptr<ZSTD_DDict, CContextFree> prefix;
    size_t result = 0;
    if (oldSize > 0) {
        prefix.reset(ZSTD_createDDict_advanced(oldBody, size_t(oldSize), ZSTD_dlm_byRef, ZSTD_dct_rawContent,
                                               ZSTD_defaultCMem));
        if (!prefix) {
            *error = QStringLiteral("out of memory");
            return false;
        }
        result = ZSTD_decompressBegin_usingDDict(d, prefix.get());
    } else {
        result = ZSTD_decompressBegin(d);
    }
    if (ZSTD_isError(result)) {
        *error = zstdText(result);
        return false;
    }
    char spare = 0; // a body of 0 bytes still needs somewhere to point
    char* out = expectedSize > 0 ? newBody : &spare;
    qint64 in = 0;
    qint64 done = 0;
    qint64 released = 0;
    for (size_t wanted = ZSTD_nextSrcSizeToDecompress(d); wanted > 0; wanted = ZSTD_nextSrcSizeToDecompress(d)) {
        if (qint64(wanted) > deltaSize - in) {
            *error = QStringLiteral("frame is shorter than announced");
            return false;
        }
        const size_t decoded = ZSTD_decompressContinue(d, out + done, size_t(expectedSize - done), delta + in, wanted);
        if (ZSTD_isError(decoded)) {
            *error = zstdText(decoded);
            return false;
        }
        in += qint64(wanted);
        if (decoded > 0 && produced)
            produced(out + done, qint64(decoded));
        done += qint64(decoded);
        if (buffers == DeltaBuffers::FileMaps && done - released >= releaseInterval) {
            releaseMappedPages(oldBody, oldSize);
            releaseMappedPages(newBody, done);
            releaseMappedPages(delta, in);
            released = done;
        }
    }
    if (done != expectedSize || in != deltaSize) {
        *error = QStringLiteral("frame is shorter than announced");
        return false;
    }
    return true;
}

bool applyDelta(const QByteArray& oldBody, const QByteArray& delta, qint64 expectedSize, QByteArray* newBody,
                QString* error)
{
    if (expectedSize > qint64(INT_MAX)) {
        *error = QStringLiteral("frame size differs from the catalogue size");
        return false;
    }
    QByteArray body(int(qMax<qint64>(expectedSize, 0)), Qt::Uninitialized);
    if (!applyDeltaInto(oldBody.constData(), oldBody.size(), delta.constData(), delta.size(), body.data(),
                        expectedSize, DeltaBuffers::InMemory, DeltaOutputSink(), error))
        return false;
    *newBody = body;
    return true;
}
