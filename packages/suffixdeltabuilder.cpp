// Making suffix-array deltas: the published bsdiff algorithm (approximate matches found through a
// suffix array of the old body, extended forwards and backwards), its suffix sort by libdivsufsort.
#include "packages/suffixdelta.h"
#include "packages/suffixdeltaformat.h"

#include <QtEndian>
#include <QtAlgorithms>

#include <zstd.h>
#ifdef KV_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The control and extra streams are small: the strongest usual level costs little on them. The
// difference stream is as large as the copied bytes and mostly zeros: level 19 would take longer
// than all the rest of the delta for some 12 % fewer bytes (measured on a 22 MB library). Large
// streams are compressed in jobs of 2 MiB without overlap, so that workers share them (the same
// bytes for any number of workers).
constexpr int smallStreamLevel = 19;
constexpr int differenceLevel = 12;
constexpr int streamJobSize = 2 << 20;
constexpr int streamOverlapLog = 1;
// The new body is matched in stretches of this size, each on its own from the old position 0, so
// that threads share the pass and the bytes do not depend on their number.
constexpr qint64 stretchSize = 4 << 20;
// A match the current offset already reproduces but for a few bytes is stepped over by all but
// this many bytes, not byte by byte: long runs (zero fill) would otherwise cost quadratic time.
constexpr qint64 longMatch = 256;

struct Triple {
    qint64 copy = 0;
    qint64 extra = 0;
    qint64 seek = 0;
};

struct Streams {
    std::vector<Triple> control;
    QByteArray difference;
    QByteArray extra;
};

using Suffixes = std::vector<qint32>;

// How many bytes the two have in common at their starts; eight at a time.
qint64 matchLength(const uchar* old, qint64 oldSize, const uchar* data, qint64 size)
{
    const qint64 limit = qMin(oldSize, size);
    qint64 i = 0;
    for (; i + 8 <= limit; i += 8) {
        quint64 a, b;
        memcpy(&a, old + i, 8);
        memcpy(&b, data + i, 8);
        if (a != b) {
            const quint64 differing = qFromLittleEndian(a) ^ qFromLittleEndian(b);
            return i + qCountTrailingZeroBits(differing) / 8;
        }
    }
    while (i < limit && old[i] == data[i])
        ++i;
    return i;
}

// The longest match of data in the old body, by binary search over its sorted suffixes.
qint64 search(const Suffixes& suffixes, const uchar* old, qint64 oldSize, const uchar* data, qint64 size,
              qint64* position)
{
    qint64 low = 0;
    qint64 high = qint64(suffixes.size()) - 1;
    while (high - low >= 2) {
        const qint64 middle = low + (high - low) / 2;
        const qint64 at = suffixes[size_t(middle)];
        // Compared up to the first difference only (as memcmp would, which sanitizers make read it all).
        const qint64 common = matchLength(old + at, oldSize - at, data, size);
        if (common < qMin(oldSize - at, size) && old[at + common] < data[common])
            low = middle;
        else
            high = middle;
    }
    const qint64 lowLength = matchLength(old + suffixes[size_t(low)], oldSize - suffixes[size_t(low)], data, size);
    const qint64 highLength = matchLength(old + suffixes[size_t(high)], oldSize - suffixes[size_t(high)], data, size);
    if (lowLength > highLength) {
        *position = suffixes[size_t(low)];
        return lowLength;
    }
    *position = suffixes[size_t(high)];
    return highLength;
}

void appendTriple(Streams& streams, const Triple& triple)
{
    // A triple that yields nothing only moves in the old body: the one before it moves instead.
    if (triple.copy == 0 && triple.extra == 0 && !streams.control.empty())
        streams.control.back().seek += triple.seek;
    else
        streams.control.push_back(triple);
}

void diff(const Suffixes& suffixes, const uchar* old, qint64 oldSize, const uchar* data, qint64 size,
          Streams& streams)
{
    qint64 scan = 0, length = 0, position = 0;
    qint64 lastScan = 0, lastPosition = 0, lastOffset = 0;
    while (scan < size) {
        qint64 oldScore = 0;
        scan += length;
        for (qint64 scoreEnd = scan; scan < size;) {
            length = search(suffixes, old, oldSize, data + scan, size - scan, &position);
            for (; scoreEnd < scan + length; ++scoreEnd) {
                if (scoreEnd + lastOffset < oldSize && old[scoreEnd + lastOffset] == data[scoreEnd])
                    ++oldScore;
            }
            if ((length == oldScore && length != 0) || length > oldScore + 8)
                break;
            const qint64 step = length > longMatch ? length - longMatch : 1;
            for (qint64 i = 0; i < step; ++i, ++scan) {
                if (scan + lastOffset < oldSize && old[scan + lastOffset] == data[scan])
                    --oldScore;
            }
        }
        if (length == oldScore && scan != size)
            continue;

        // Extend the last match forwards and this one backwards where more than half the bytes agree.
        qint64 score = 0, bestForward = 0, forward = 0;
        for (qint64 i = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
            if (old[lastPosition + i] == data[lastScan + i])
                ++score;
            ++i;
            if (score * 2 - i > bestForward * 2 - forward) {
                bestForward = score;
                forward = i;
            }
        }
        qint64 backward = 0;
        if (scan < size) {
            score = 0;
            qint64 bestBackward = 0;
            for (qint64 i = 1; scan >= lastScan + i && position >= i; ++i) {
                if (old[position - i] == data[scan - i])
                    ++score;
                if (score * 2 - i > bestBackward * 2 - backward) {
                    bestBackward = score;
                    backward = i;
                }
            }
        }
        // Where the two extensions overlap, split them where the bytes agree best.
        if (lastScan + forward > scan - backward) {
            const qint64 overlap = (lastScan + forward) - (scan - backward);
            score = 0;
            qint64 bestSplit = 0, split = 0;
            for (qint64 i = 0; i < overlap; ++i) {
                if (data[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i])
                    ++score;
                if (data[scan - backward + i] == old[position - backward + i])
                    --score;
                if (score > bestSplit) {
                    bestSplit = score;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }

        const int differenceStart = streams.difference.size();
        streams.difference.resize(differenceStart + int(forward));
        char* difference = streams.difference.data() + differenceStart;
        for (qint64 i = 0; i < forward; ++i)
            difference[i] = char(data[lastScan + i] - old[lastPosition + i]);
        const qint64 extra = (scan - backward) - (lastScan + forward);
        streams.extra.append(reinterpret_cast<const char*>(data + lastScan + forward), int(extra));
        appendTriple(streams, Triple{forward, extra, (position - backward) - (lastPosition + forward)});

        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }
}

// The stretches' streams one after the other: each stretch starts at the old position 0, so the
// last triple of the one before moves back there.
void join(std::vector<Streams>& stretches, Streams& streams)
{
    for (Streams& stretch : stretches) {
        if (!streams.control.empty()) {
            qint64 end = 0;
            for (const Triple& triple : streams.control)
                end += triple.copy + triple.seek;
            streams.control.back().seek -= end;
        }
        for (const Triple& triple : stretch.control)
            appendTriple(streams, triple);
        streams.difference.append(stretch.difference);
        streams.extra.append(stretch.extra);
        stretch = Streams();
    }
}

void diffInStretches(const Suffixes& suffixes, const uchar* old, qint64 oldSize, const uchar* data, qint64 size,
                     int threads, Streams& streams)
{
    std::vector<Streams> stretches(size_t(qMax<qint64>(1, (size + stretchSize - 1) / stretchSize)));
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < stretches.size(); i = next++) {
            const qint64 start = qint64(i) * stretchSize;
            diff(suffixes, old, oldSize, data + start, qMin(stretchSize, size - start), stretches[i]);
        }
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < qMin(threads, int(stretches.size())); ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    join(stretches, streams);
}

void appendU64(QByteArray& bytes, quint64 value)
{
    char encoded[8];
    for (int i = 0; i < 8; ++i)
        encoded[i] = char(value >> (8 * i));
    bytes.append(encoded, 8);
}

struct CContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

bool compressStream(const QByteArray& stream, int level, int threads, QByteArray* frame, QString* error)
{
    std::unique_ptr<ZSTD_CCtx, CContextFree> context(ZSTD_createCCtx());
    if (!context) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    ZSTD_CCtx* c = context.get();
    // The multi-threaded mode gives one output for any worker count, so it is always used.
    for (const auto& parameter : {std::make_pair(ZSTD_c_nbWorkers, qMax(1, threads)),
                                  std::make_pair(ZSTD_c_compressionLevel, level),
                                  std::make_pair(ZSTD_c_windowLog, suffixDeltaWindowLog),
                                  std::make_pair(ZSTD_c_jobSize, streamJobSize),
                                  std::make_pair(ZSTD_c_overlapLog, streamOverlapLog),
                                  std::make_pair(ZSTD_c_contentSizeFlag, 1),
                                  std::make_pair(ZSTD_c_checksumFlag, 1)}) {
        const size_t set = ZSTD_CCtx_setParameter(c, parameter.first, parameter.second);
        if (ZSTD_isError(set)) {
            *error = QString::fromLatin1(ZSTD_getErrorName(set));
            return false;
        }
    }
    frame->resize(int(ZSTD_compressBound(size_t(stream.size()))));
    const size_t written = ZSTD_compress2(c, frame->data(), size_t(frame->size()), stream.constData(),
                                          size_t(stream.size()));
    if (ZSTD_isError(written)) {
        *error = QString::fromLatin1(ZSTD_getErrorName(written));
        return false;
    }
    frame->truncate(int(written));
    return true;
}

} // namespace

bool packSuffixDelta(qint64 oldSize, qint64 newSize, const QByteArray& control, const QByteArray& difference,
                     const QByteArray& extra, int threads, QByteArray* delta, QString* error)
{
    QByteArray frames[3];
    if (!compressStream(control, smallStreamLevel, threads, &frames[0], error)
        || !compressStream(difference, differenceLevel, threads, &frames[1], error)
        || !compressStream(extra, smallStreamLevel, threads, &frames[2], error))
        return false;
    QByteArray container(suffixDeltaMagic, suffixDeltaMagicSize);
    appendU64(container, quint64(oldSize));
    appendU64(container, quint64(newSize));
    for (const QByteArray& frame : frames)
        appendU64(container, quint64(frame.size()));
    for (const QByteArray& frame : frames)
        container.append(frame);
    *delta = container;
    return true;
}

bool canMakeSuffixDelta()
{
#ifdef KV_HAVE_DIVSUFSORT
    return true;
#else
    return false;
#endif
}

qint64 suffixDeltaWorkingMemory(qint64 oldSize, qint64 newSize)
{
    // The suffix array, the difference and extra bytes (together at most the new body) and their
    // frames (as large again at worst), the control triples of about a sixteenth of the new body.
    return 4 * oldSize + 2 * newSize + newSize / 16;
}

bool makeSuffixDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
                     int threads)
{
#ifdef KV_HAVE_DIVSUFSORT
    if (oldBody.isEmpty() || qint64(oldBody.size()) >= qint64(INT_MAX)) {
        *error = QStringLiteral("old body empty or too large for a suffix sort");
        return false;
    }
    const auto* old = reinterpret_cast<const uchar*>(oldBody.constData());
    Suffixes suffixes(size_t(oldBody.size()));
    if (divsufsort(old, suffixes.data(), saidx_t(oldBody.size())) != 0) {
        *error = QStringLiteral("suffix sort failed");
        return false;
    }
    Streams streams;
    diffInStretches(suffixes, old, oldBody.size(), reinterpret_cast<const uchar*>(newBody.constData()),
                    newBody.size(), qMax(1, threads), streams);
    Suffixes().swap(suffixes);

    QByteArray control;
    control.reserve(int(streams.control.size() * suffixDeltaTripleSize));
    for (const Triple& triple : streams.control) {
        appendU64(control, quint64(triple.copy));
        appendU64(control, quint64(triple.extra));
        appendU64(control, quint64(triple.seek));
    }
    return packSuffixDelta(oldBody.size(), newBody.size(), control, streams.difference, streams.extra, threads, delta,
                           error);
#else
    Q_UNUSED(oldBody)
    Q_UNUSED(newBody)
    Q_UNUSED(delta)
    Q_UNUSED(threads)
    *error = QStringLiteral("built without libdivsufsort");
    return false;
#endif
}
