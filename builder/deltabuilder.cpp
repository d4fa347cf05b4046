#include "builder/deltabuilder.h"

#include "packages/delta.h"

// ZSTD_getCParams, the tables a level uses for given sizes, is among zstd's advanced functions.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <memory>

namespace {

// Measured on real library pairs (docs/delta-payloads.md): level 19 gives the smallest deltas, but
// on a 69 MB library it takes some 80 s; on a 22 MB library 19 takes 5 s for 20 % fewer bytes than
// 12's 0.7 s. Level 9 comes within 3 % of level 12 in about two thirds of its time (0.45 s on the
// 22 MB library, 8 s against 11 s on the 69 MB one): the delta is made while the whole build
// waits for it, and native code has its suffix-array delta beside it. Beyond 256 MB long-distance
// matching does the work: level 9 with its own tables.
constexpr qint64 strongLevelLimit = 8ll << 20;
constexpr int strongLevel = 19;
constexpr int laterLevel = 9;
// Beside native code's own deltas, which updaters that know them take (on the 4-8 MiB libraries
// of real pairs a tenth to a half of level 19's zstd delta), level 19 costs 2-2.7 s on one thread
// per body while the build waits for it. Level 12 takes a tenth of that (0.2-0.3 s) for deltas
// 0-17 % larger (libpython3.11: 492 KB against 420 KB, libcrypto.so.3: 494 KB against 421 KB,
// libssl.so.3: 60 KB against 52 KB, openssl: 34 KB alike); levels 13 to 18 cost 0.65-1.8 s for
// less than level 12 saves over them. Up to a mebibyte level 19 costs a fifth of a second at most.
constexpr int besideNativeLevel = 12;
constexpr qint64 besideNativeStrongLimit = 1ll << 20;
// With tables that large, level 9's deeper search finds 0.4 % more than level 7's in 15 % more
// time (69 MB library: 8.09 MB in 8.1–9.2 s against 8.13 MB in 7.1–7.7 s). A hash table of a
// quarter of the chain table instead of half of it gives 8.83 MB in 5.8–6.2 s: the build waits for
// this delta alone, and the suffix-array delta beside it is the one the newer updaters take.
constexpr int largeTablesLevel = 7;
// Native code moves by a few bytes everywhere, so matches are short and must be found far back:
// once the two bodies pass 64 MiB, a chain table of up to 2^26 entries (256 MB, the hash table a
// quarter of it) holds the old body; below that the level's own tables do nearly as well, and faster.
constexpr qint64 largeTablesLimit = 256ll << 20;
constexpr int ownTablesReachLog = 26;
constexpr int largestChainLog = 26;
// Beyond 256 MiB zstd's single-threaded mode: the multi-threaded one copies the whole new body into
// a buffer of its own, and holds a third body beside the two (400 MB of noise with 8 bytes
// changed: 0.9 GB against 1.7 GB, 1.3 s against 1.5 s, the same 44,828 bytes). On real code it
// also matches better: four real release pairs one after the other (362 MB) give 14.7 MB in 2.0 s
// against 23.8 MB in 2.7 s, as the later jobs of the multi-threaded mode see the old body only
// through long-distance matching.
constexpr qint64 singleThreadedLimit = largeTablesLimit;

struct CContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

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

DeltaParameters deltaParametersFor(qint64 oldSize, qint64 newSize, ZstdDeltaRole role)
{
    DeltaParameters parameters;
    const bool strong = role == ZstdDeltaRole::Only ? newSize <= strongLevelLimit : newSize <= besideNativeStrongLimit;
    parameters.level = strong ? strongLevel : newSize <= strongLevelLimit ? besideNativeLevel : laterLevel;
    parameters.windowLog = deltaWindowLog(oldSize, newSize);
    if (newSize > strongLevelLimit && newSize <= largeTablesLimit && parameters.windowLog > ownTablesReachLog) {
        parameters.level = largeTablesLevel;
        parameters.chainLog = qMin(largestChainLog, parameters.windowLog - 2);
        parameters.hashLog = parameters.chainLog - 2;
    }
    parameters.singleThreaded = newSize > singleThreadedLimit;
    return parameters;
}

qint64 deltaWorkingMemory(qint64 oldSize, qint64 newSize, ZstdDeltaRole role)
{
    const DeltaParameters parameters = deltaParametersFor(oldSize, newSize, role);
    // The level's own tables as zstd sizes them for these bodies: small for small bodies, so that
    // a small file's delta is not charged as if it were a large one's.
    const ZSTD_compressionParameters own =
        ZSTD_getCParams(parameters.level, (unsigned long long)qMax<qint64>(newSize, 1), size_t(oldSize));
    const int chainLog = parameters.chainLog ? parameters.chainLog : int(own.chainLog);
    const int hashLog = parameters.hashLog ? parameters.hashLog : int(own.hashLog);
    // The two match tables of 4-byte entries and long-distance matching's table (about a
    // sixteenth of the window); the multi-threaded mode's copy of the new body; the rest of zstd's
    // state is small beside them.
    return (qint64(4) << chainLog) + (qint64(4) << hashLog) + (qint64(1) << qMax(0, parameters.windowLog - 4))
         + (parameters.singleThreaded ? 0 : newSize);
}

bool makeDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
               int threads, ZstdDeltaRole role)
{
    std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
    if (!context) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    ZSTD_CCtx* c = context.get();
    const DeltaParameters parameters = deltaParametersFor(oldBody.size(), newBody.size(), role);
    // Up to 256 MiB the multi-threaded mode, even with one thread: its output is the same for any
    // number of workers, but not the same as the single-threaded mode's. At high levels it matches
    // across a large window far better: with level 19 a 400 MB body with 1 KB changed gave a delta
    // of 60 KB, not 200 MB.
    if (!setParameter(c, ZSTD_c_nbWorkers, parameters.singleThreaded ? 0 : qMax(1, threads), error)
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
