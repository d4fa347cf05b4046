// One old/new body pair: full payload against delta payload, in size and time. Usage:
//   kv_deltabench OLD NEW ROUNDS
//   kv_deltabench --synthetic MEGABYTES CHANGED_BYTES ROUNDS   (noise, CHANGED_BYTES spread over it)
// Prints one line: body bytes, payload bytes, delta bytes, then seconds (best of ROUNDS) to make
// the delta, to compress the payload, to rebuild the body from the delta, to decompress the payload,
// then the zstd delta's, the suffix-array delta's and the x86-64 delta's bytes (0 for one not
// made). For native code the delta is the smallest of them, as an updater fetches it; its making
// time is that of all, as the builder makes them.
// Deltas are made with one zstd worker per core, as the builder does.
#include "builder/buildercompressor.h"
#include "builder/deltabuilder.h"
#include "builder/suffixdeltabuilder.h"
#include "builder/x86deltabuilder.h"
#include "packages/compression.h"
#include "packages/delta.h"
#include "packages/suffixdelta.h"
#include "packages/x86delta.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {
QByteArray readAll(const char* path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Deterministic noise (xorshift), which no compressor shrinks: every saved byte is a match.
QByteArray noise(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    quint64 state = 88172645463325252ull;
    for (int i = 0; i + 8 <= bytes.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(bytes.data() + i, &state, 8);
    }
    return bytes;
}

QByteArray withChanges(QByteArray body, int changed)
{
    const int stride = qMax(1, body.size() / 3 / qMax(1, changed));
    for (int i = 0; i < changed; ++i)
        body[body.size() / 3 + i * stride] = char(body[body.size() / 3 + i * stride] ^ 0x5a);
    return body;
}

double best(int rounds, const std::function<void()>& run)
{
    double fastest = 1e30;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        fastest = qMin(fastest, timer.nsecsElapsed() / 1e9);
    }
    return fastest;
}
}

int main(int argc, char** argv)
{
    const bool synthetic = argc == 5 && qstrcmp(argv[1], "--synthetic") == 0;
    if (argc != 4 && !synthetic)
        return 2;
    const QByteArray oldBody = synthetic ? noise(qint64(atoi(argv[2])) << 20) : readAll(argv[1]);
    const QByteArray newBody = synthetic ? withChanges(oldBody, atoi(argv[3])) : readAll(argv[2]);
    const int rounds = qMax(1, atoi(argv[argc - 1]));
    const int threads = QThread::idealThreadCount();
    QByteArray payload;
    QByteArray delta;
    QByteArray rebuilt;
    QString error;
    bool ok = true;
    // At the builder's level: native code's zstd delta is made beside its own deltas.
    const ZstdDeltaRole role = looksLikeNativeCode(oldBody) && looksLikeNativeCode(newBody)
                                   ? ZstdDeltaRole::BesideNativeDeltas
                                   : ZstdDeltaRole::Only;
    double makeSeconds = best(rounds, [&] { ok &= makeDelta(oldBody, newBody, &delta, &error, threads, role); });
    const int zstdSize = delta.size();
    QByteArray suffixDelta;
    QByteArray x86Delta;
    if (looksLikeNativeCode(oldBody) && looksLikeNativeCode(newBody)) {
        // As the builder does: one plain match for the suffix-array delta, the x86-64 delta's own from it.
        makeSeconds += best(rounds, [&] {
            SuffixMatch plain;
            ok &= matchForSuffixDelta(oldBody, newBody, &plain, &error, threads)
               && packSuffixMatch(oldBody.size(), newBody.size(), plain, threads, &suffixDelta, &error);
            x86Delta.clear();
            if (looksLikeX86Image(oldBody) && looksLikeX86Image(newBody)
                && !makeX86Delta(oldBody, newBody, plain, &x86Delta, &error, threads))
                x86Delta.clear();
        });
    }
    enum class Chosen { Zstd, Suffix, X86 } chosen = Chosen::Zstd;
    qint64 smallest = delta.size();
    if (!suffixDelta.isEmpty() && suffixDelta.size() < smallest) {
        chosen = Chosen::Suffix;
        smallest = suffixDelta.size();
    }
    if (!x86Delta.isEmpty() && x86Delta.size() < smallest)
        chosen = Chosen::X86;
    const double compressSeconds = best(rounds, [&] { ok &= compressPayload(newBody, &payload); });
    const double applySeconds = best(rounds, [&] {
        if (chosen == Chosen::Zstd) {
            ok &= applyDelta(oldBody, delta, newBody.size(), &rebuilt, &error);
            return;
        }
        rebuilt.clear();
        rebuilt.reserve(newBody.size());
        const auto sink = [&](const char* data, qint64 size, QString*) {
            rebuilt.append(data, int(size));
            return true;
        };
        const ByteView old{oldBody.constData(), oldBody.size()};
        ok &= chosen == Chosen::Suffix
                  ? applySuffixDelta(old, ByteView{suffixDelta.constData(), suffixDelta.size()}, newBody.size(), sink, &error)
                  : applyX86Delta(old, ByteView{x86Delta.constData(), x86Delta.size()}, newBody.size(), sink, &error);
    });
    const int suffixSize = suffixDelta.size();
    if (chosen == Chosen::Suffix)
        delta = suffixDelta;
    else if (chosen == Chosen::X86)
        delta = x86Delta;
    QByteArray decompressed;
    const double decompressSeconds = best(rounds, [&] { decompressed = decompressBuffer(payload); });
    if (!ok || rebuilt != newBody || decompressed != newBody) {
        std::fprintf(stderr, "kv_deltabench: round trip failed: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%d %d %d %.3f %.3f %.3f %.3f %d %d %d\n", newBody.size(), payload.size(), delta.size(), makeSeconds,
                compressSeconds, applySeconds, decompressSeconds, zstdSize, suffixSize, x86Delta.size());
    return 0;
}
