#include "packages/delta.h"

#include <zstd.h>

#include <memory>

namespace {

// Measured on real library pairs (docs/delta-payloads.md): level 19 gives the smallest deltas, but
// on a 69 MB library it takes some 80 s. Level 12 with match tables sized to the window comes
// within 15 % of it in 7 s; on a 22 MB library 19 takes 5 s for 20 % fewer bytes than 12's 0.6 s.
// Beyond 256 MB long-distance matching does the work: level 9 with its own tables.
constexpr qint64 strongLevelLimit = 8ll << 20;
constexpr qint64 middleLevelLimit = 256ll << 20;
constexpr int strongLevel = 19;
constexpr int middleLevel = 12;
constexpr int largeLevel = 9;
// Native code moves by a few bytes everywhere, so matches are short and must be found far back:
// a chain table of up to 2^26 entries (256 MB, the hash table half of it) holds the old body.
constexpr int largestChainLog = 26;
constexpr int ownTablesLog = 23;

struct CContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// A window that reaches from the end of the new body back to the start of the old one.
int windowLogFor(qint64 oldSize, qint64 newSize)
{
    const qint64 reach = oldSize + newSize;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    const int upper = qMin(bounds.upperBound, maxDeltaWindowLog);
    int log = bounds.lowerBound;
    while (log < upper && (qint64(1) << log) < reach)
        ++log;
    return log;
}

QString zstdText(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

bool setParameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value, QString* error)
{
    const size_t result = ZSTD_CCtx_setParameter(context, parameter, value);
    if (!ZSTD_isError(result))
        return true;
    *error = zstdText(result);
    return false;
}

} // namespace

DeltaParameters deltaParametersFor(qint64 oldSize, qint64 newSize)
{
    DeltaParameters parameters;
    parameters.level = newSize <= strongLevelLimit ? strongLevel
                     : newSize <= middleLevelLimit ? middleLevel
                                                   : largeLevel;
    parameters.windowLog = windowLogFor(oldSize, newSize);
    // Only ever larger than the level's own tables (2^23 entries at most for these sizes).
    if (parameters.level == middleLevel && parameters.windowLog - 2 > ownTablesLog) {
        parameters.chainLog = qMin(largestChainLog, parameters.windowLog - 2);
        parameters.hashLog = parameters.chainLog - 1;
    }
    return parameters;
}

qint64 deltaWorkingMemory(qint64 oldSize, qint64 newSize)
{
    const DeltaParameters parameters = deltaParametersFor(oldSize, newSize);
    const int chainLog = parameters.chainLog ? parameters.chainLog : ownTablesLog + 1;
    const int hashLog = parameters.hashLog ? parameters.hashLog : ownTablesLog;
    // The two match tables of 4-byte entries and long-distance matching's table (about a
    // sixteenth of the window); the rest of zstd's state is small beside them.
    return (qint64(4) << chainLog) + (qint64(4) << hashLog) + (qint64(1) << qMax(0, parameters.windowLog - 4));
}

QString deltaPayloadName(const QString& newHash, const QString& oldHash)
{
    return newHash + QLatin1String(".from.") + oldHash + QLatin1String(".bin");
}

bool makeDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
               int threads)
{
    std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
    if (!context) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    ZSTD_CCtx* c = context.get();
    const DeltaParameters parameters = deltaParametersFor(oldBody.size(), newBody.size());
    // Always the multi-threaded mode, even with one thread: its output is the same for any number
    // of workers, but not the same as the single-threaded mode's. It also matches across a large
    // window far better: a 400 MB body with 1 KB changed gives a delta of 60 KB, not 200 MB.
    if (!setParameter(c, ZSTD_c_nbWorkers, qMax(1, threads), error)
        || !setParameter(c, ZSTD_c_compressionLevel, parameters.level, error)
        || (parameters.chainLog && !setParameter(c, ZSTD_c_chainLog, parameters.chainLog, error))
        || (parameters.hashLog && !setParameter(c, ZSTD_c_hashLog, parameters.hashLog, error))
        || !setParameter(c, ZSTD_c_windowLog, parameters.windowLog, error)
        || !setParameter(c, ZSTD_c_enableLongDistanceMatching, 1, error)
        || !setParameter(c, ZSTD_c_checksumFlag, 1, error)
        || !setParameter(c, ZSTD_c_contentSizeFlag, 1, error))
        return false;
    const size_t referenced = ZSTD_CCtx_refPrefix(c, oldBody.constData(), size_t(oldBody.size()));
    if (ZSTD_isError(referenced)) {
        *error = zstdText(referenced);
        return false;
    }
    QByteArray frame(int(ZSTD_compressBound(size_t(newBody.size()))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(c, frame.data(), size_t(frame.size()), newBody.constData(),
                                          size_t(newBody.size()));
    if (ZSTD_isError(written)) {
        *error = zstdText(written);
        return false;
    }
    frame.truncate(int(written));
    *delta = frame;
    return true;
}

bool applyDelta(const QByteArray& oldBody, const QByteArray& delta, qint64 expectedSize, QByteArray* newBody,
                QString* error)
{
    // One whole frame, nothing after it, announcing the size the catalogue gives.
    const size_t frameSize = ZSTD_findFrameCompressedSize(delta.constData(), size_t(delta.size()));
    if (ZSTD_isError(frameSize) || frameSize != size_t(delta.size())) {
        *error = QStringLiteral("not a single zstd frame");
        return false;
    }
    const unsigned long long contentSize = ZSTD_getFrameContentSize(delta.constData(), size_t(delta.size()));
    if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN || contentSize == ZSTD_CONTENTSIZE_ERROR || expectedSize < 0
        || contentSize != (unsigned long long)expectedSize || expectedSize > qint64(INT_MAX)) {
        *error = QStringLiteral("frame size differs from the catalogue size");
        return false;
    }
    std::unique_ptr<ZSTD_DCtx, CContextFree> context(ZSTD_createDCtx());
    if (!context) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    ZSTD_DCtx* d = context.get();
    // Decoded into one flat buffer, so the window costs no memory of its own; a frame whose window
    // reaches further than the old and new body together (at most 2^maxDeltaWindowLog) is not one
    // this format makes.
    size_t result = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLogFor(oldBody.size(), expectedSize));
    if (!ZSTD_isError(result))
        result = ZSTD_DCtx_refPrefix(d, oldBody.constData(), size_t(oldBody.size()));
    if (ZSTD_isError(result)) {
        *error = zstdText(result);
        return false;
    }
    QByteArray body(int(expectedSize), Qt::Uninitialized);
    const size_t decoded = ZSTD_decompressDCtx(d, body.data(), size_t(body.size()), delta.constData(),
                                               size_t(delta.size()));
    if (ZSTD_isError(decoded)) {
        *error = zstdText(decoded);
        return false;
    }
    if (decoded != size_t(expectedSize)) {
        *error = QStringLiteral("frame is shorter than announced");
        return false;
    }
    *newBody = body;
    return true;
}
