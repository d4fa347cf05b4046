// Making suffix-array deltas: the published bsdiff algorithm (approximate matches found through a
// suffix array of the old body, extended forwards and backwards), its suffix sort by libdivsufsort.
#include "builder/suffixdeltabuilder.h"

#include "builder/suffixdeltasearch.h"
#include "packages/suffixdelta.h"
#include "packages/suffixdeltaformat.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QtEndian>
#include <QtAlgorithms>

#include <divsufsort.h>
#include <zstd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The control and extra streams are small: the strongest usual level costs little on them. The
// difference stream is as large as the copied bytes and mostly zeros: level 19 would take longer
// than all the rest of the delta for some 12 % fewer bytes (measured on a 22 MB library). Its
// matches are runs of zeros and repeats close by, so small match tables (2^20 entries, not the
// level's 2^23) lose nothing and spare each job filling 64 MB of tables. Large streams are
// compressed in jobs of 2 MiB without overlap, so that workers share them (the same bytes for any
// number of workers).
constexpr int smallStreamLevel = 19;
constexpr int differenceLevel = 12;
constexpr int differenceTablesLog = 20;
constexpr int streamJobSize = 2 << 20;
constexpr int streamOverlapLog = 1;
// The new body is matched in stretches of this size, each on its own against a window of the old
// body around the stretch's own place in it (its position scaled by the two sizes), reaching this
// far beyond the stretch on either side. Two builds of a program keep their layout but for shifts
// of a few kilobytes, so the window holds what the stretch matches; each window has a suffix array
// of its own, sorted on the thread that matches the stretch, so that the sort (single-threaded in
// libdivsufsort, and most of the work) runs on every thread too. The windows, not the threads,
// decide the bytes.
constexpr qint64 stretchSize = 2 << 20;
constexpr qint64 windowMargin = 1 << 20;
constexpr qint64 windowSize = stretchSize + 2 * windowMargin;
// A match the current offset already reproduces but for a few bytes is stepped over by all but
// this many bytes, not byte by byte: long runs (zero fill) would otherwise cost quadratic time.
constexpr qint64 longMatch = 256;

using Triple = SuffixDeltaTriple;
using Streams = SuffixMatch;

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

} // namespace

qint64 longestSuffixMatch(const qint32* suffixes, qint64 count, const uchar* old, qint64 oldSize, const uchar* data,
                          qint64 size, qint64* position)
{
    qint64 low = 0;
    qint64 high = count - 1;
    while (high - low >= 2) {
        const qint64 middle = low + (high - low) / 2;
        const qint64 at = suffixes[middle];
        // Compared up to the first difference only (as memcmp would, which sanitizers make read it all).
        // A suffix that ends inside data sorts before it: taken for "not before", it would send the
        // search away from the long matches that follow it (the end of a body is often a short run
        // of zeros), and every search in a long run would compare that run again, byte after byte.
        const qint64 common = matchLength(old + at, oldSize - at, data, size);
        if (common < size && (common == oldSize - at || old[at + common] < data[common]))
            low = middle;
        else
            high = middle;
    }
    const qint64 lowLength = matchLength(old + suffixes[low], oldSize - suffixes[low], data, size);
    const qint64 highLength = matchLength(old + suffixes[high], oldSize - suffixes[high], data, size);
    if (lowLength > highLength) {
        *position = suffixes[low];
        return lowLength;
    }
    *position = suffixes[high];
    return highLength;
}

namespace {

qint64 search(const Suffixes& suffixes, const uchar* old, qint64 oldSize, const uchar* data, qint64 size,
              qint64* position)
{
    return longestSuffixMatch(suffixes.data(), qint64(suffixes.size()), old, oldSize, data, size, position);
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

struct Stretch {
    qint64 windowStart = 0;   // where its window starts in the old body
    Streams streams;          // old positions relative to the window
};

// Where the window of the stretch [start, start + length) of the new body lies in the old body.
qint64 windowStartFor(qint64 start, qint64 length, qint64 oldSize, qint64 newSize, qint64 window)
{
    const qint64 center = (start + length / 2) * oldSize / qMax<qint64>(1, newSize);
    return qBound<qint64>(0, center - window / 2, oldSize - window);
}

bool sortSuffixes(const uchar* text, qint64 size, Suffixes& suffixes)
{
    suffixes.resize(size_t(size));
    return divsufsort(text, suffixes.data(), saidx_t(size)) == 0;
}

// The stretches' streams one after the other: each stretch starts at its window's start, so the
// last triple of the one before moves there.
void join(std::vector<Stretch>& stretches, Streams& streams)
{
    qint64 at = 0;   // the old position after the triples so far
    for (Stretch& stretch : stretches) {
        if (stretch.windowStart != at)
            appendTriple(streams, Triple{0, 0, stretch.windowStart - at});
        at = stretch.windowStart;
        for (const Triple& triple : stretch.streams.control) {
            appendTriple(streams, triple);
            at += triple.copy + triple.seek;
        }
        streams.difference.append(stretch.streams.difference);
        streams.extra.append(stretch.streams.extra);
        stretch = Stretch();
    }
}

} // namespace

void runOnThreads(int threads, QThreadPool* pool, const std::function<void()>& work)
{
    const int helperCount = qMax(0, threads - 1);
    std::vector<std::thread> helpers;
    QSemaphore helpersDone;
    for (int i = 0; i < helperCount; ++i) {
        if (pool)
            pool->start([&] { work(); helpersDone.release(); });
        else
            helpers.emplace_back(work);
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    if (pool)
        helpersDone.acquire(helperCount);
}

namespace {

// An old body no larger than a window has one suffix array, which all stretches share.
bool diffInStretches(const uchar* old, qint64 oldSize, const uchar* data, qint64 size, int threads,
                     QThreadPool* pool, Streams& streams)
{
    std::vector<Stretch> stretches(size_t(qMax<qint64>(1, (size + stretchSize - 1) / stretchSize)));
    const bool shared = oldSize <= windowSize;
    Suffixes whole;
    if (shared && !sortSuffixes(old, oldSize, whole))
        return false;
    const qint64 window = qMin(oldSize, windowSize);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        Suffixes own;
        for (size_t i = next++; i < stretches.size(); i = next++) {
            const qint64 start = qint64(i) * stretchSize;
            const qint64 length = qMin(stretchSize, size - start);
            Stretch& stretch = stretches[i];
            stretch.windowStart = shared ? 0 : windowStartFor(start, length, oldSize, size, window);
            if (!shared && !sortSuffixes(old + stretch.windowStart, window, own)) {
                failed = true;
                return;
            }
            diff(shared ? whole : own, old + stretch.windowStart, window, data + start, length, stretch.streams);
        }
    };
    runOnThreads(qMin(threads, int(stretches.size())), pool, work);
    if (failed)
        return false;
    join(stretches, streams);
    return true;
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

// tablesLog: the match tables' size, 0 for the level's own.
bool compressStream(const QByteArray& stream, int level, int tablesLog, int threads, QByteArray* frame,
                    QString* error)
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
    if (tablesLog > 0) {
        for (const ZSTD_cParameter table : {ZSTD_c_chainLog, ZSTD_c_hashLog}) {
            const size_t set = ZSTD_CCtx_setParameter(c, table, tablesLog);
            if (ZSTD_isError(set)) {
                *error = QString::fromLatin1(ZSTD_getErrorName(set));
                return false;
            }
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
    if (!compressDeltaStreams({{&control, DeltaStream::Small, &frames[0]},
                               {&difference, DeltaStream::Difference, &frames[1]},
                               {&extra, DeltaStream::Small, &frames[2]}},
                              threads, error))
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

qint64 suffixDeltaWorkingMemory(qint64 oldSize, qint64 newSize, int threads)
{
    // The suffix arrays (4 bytes per byte of a window, one window per thread at a time, or one for
    // the whole old body when it is no larger), the difference and extra bytes (together at most
    // the new body) and their frames (as large again at worst), the control triples of about a
    // sixteenth of the new body.
    const qint64 stretches = qMax<qint64>(1, (newSize + stretchSize - 1) / stretchSize);
    const qint64 sorting = oldSize <= windowSize ? oldSize : qMin<qint64>(qMax(1, threads), stretches) * windowSize;
    return 4 * sorting + 2 * newSize + newSize / 16;
}

bool compressDeltaStream(const QByteArray& stream, DeltaStream kind, int threads, QByteArray* frame, QString* error)
{
    return kind == DeltaStream::Small ? compressStream(stream, smallStreamLevel, 0, threads, frame, error)
                                      : compressStream(stream, differenceLevel, differenceTablesLog, threads, frame, error);
}

bool compressDeltaStreams(const std::vector<DeltaStreamJob>& jobs, int threads, QString* error)
{
    std::vector<QString> errors(jobs.size());
    std::vector<char> done(jobs.size(), 0);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < jobs.size(); ++i) {
        workers.emplace_back([&, i] {
            done[i] = compressDeltaStream(*jobs[i].stream, jobs[i].kind, threads, jobs[i].frame, &errors[i]);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!done[i]) {
            *error = errors[i];
            return false;
        }
    }
    return true;
}

bool matchForSuffixDelta(const QByteArray& oldBody, const QByteArray& newBody, SuffixMatch* match, QString* error,
                         int threads, QThreadPool* pool)
{
    if (oldBody.isEmpty() || qint64(oldBody.size()) >= qint64(INT_MAX)) {
        *error = QStringLiteral("old body empty or too large for a suffix sort");
        return false;
    }
    *match = SuffixMatch();
    if (!diffInStretches(reinterpret_cast<const uchar*>(oldBody.constData()), oldBody.size(),
                         reinterpret_cast<const uchar*>(newBody.constData()), newBody.size(), qMax(1, threads),
                         pool, *match)) {
        *error = QStringLiteral("suffix sort failed");
        return false;
    }
    return true;
}

QByteArray encodeTriples(const std::vector<SuffixDeltaTriple>& control)
{
    QByteArray encoded;
    encoded.reserve(int(control.size() * suffixDeltaTripleSize));
    for (const Triple& triple : control) {
        appendU64(encoded, quint64(triple.copy));
        appendU64(encoded, quint64(triple.extra));
        appendU64(encoded, quint64(triple.seek));
    }
    return encoded;
}

bool packSuffixMatch(qint64 oldSize, qint64 newSize, const SuffixMatch& match, int threads, QByteArray* delta,
                     QString* error)
{
    return packSuffixDelta(oldSize, newSize, encodeTriples(match.control), match.difference, match.extra, threads,
                           delta, error);
}

bool makeSuffixDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error,
                     int threads, QThreadPool* pool)
{
    SuffixMatch match;
    return matchForSuffixDelta(oldBody, newBody, &match, error, threads, pool)
        && packSuffixMatch(oldBody.size(), newBody.size(), match, threads, delta, error);
}
