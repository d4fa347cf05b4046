// One old/new body pair: full payload against delta payload, in size and time. Usage:
//   kv_deltabench OLD NEW ROUNDS
//   kv_deltabench --synthetic MEGABYTES CHANGED_BYTES ROUNDS   (noise, CHANGED_BYTES spread over it)
// Prints one line: body bytes, payload bytes, delta bytes, then seconds (best of ROUNDS) to make
// the delta, to compress the payload, to rebuild the body from the delta, to decompress the payload,
// then the zstd delta's bytes. For native code the delta is the smaller of the zstd delta and the
// suffix-array delta, as the builder chooses; its making time is that of both.
// Deltas are made with one zstd worker per core, as the builder does.
#include "builder/buildercompressor.h"
#include "builder/deltabuilder.h"
#include "builder/suffixdeltabuilder.h"
#include "packages/compression.h"
#include "packages/delta.h"
#include "packages/suffixdelta.h"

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
    double makeSeconds = best(rounds, [&] { ok &= makeDelta(oldBody, newBody, &delta, &error, threads); });
    const int zstdSize = delta.size();
    QByteArray suffixDelta;
    if (looksLikeNativeCode(oldBody) && looksLikeNativeCode(newBody)) {
        makeSeconds += best(rounds, [&] { ok &= makeSuffixDelta(oldBody, newBody, &suffixDelta, &error, threads); });
    }
    const bool suffixChosen = !suffixDelta.isEmpty() && suffixDelta.size() < delta.size();
    const double compressSeconds = best(rounds, [&] { ok &= compressPayload(newBody, &payload); });
    const double applySeconds = best(rounds, [&] {
        if (!suffixChosen) {
            ok &= applyDelta(oldBody, delta, newBody.size(), &rebuilt, &error);
            return;
        }
        rebuilt.clear();
        rebuilt.reserve(newBody.size());
        ok &= applySuffixDelta(ByteView{oldBody.constData(), oldBody.size()},
                               ByteView{suffixDelta.constData(), suffixDelta.size()}, newBody.size(),
                               [&](const char* data, qint64 size, QString*) {
                                   rebuilt.append(data, int(size));
                                   return true;
                               },
                               &error);
    });
    if (suffixChosen)
        delta = suffixDelta;
    QByteArray decompressed;
    const double decompressSeconds = best(rounds, [&] { decompressed = decompressBuffer(payload); });
    if (!ok || rebuilt != newBody || decompressed != newBody) {
        std::fprintf(stderr, "kv_deltabench: round trip failed: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%d %d %d %.3f %.3f %.3f %.3f %d\n", newBody.size(), payload.size(), delta.size(), makeSeconds,
                compressSeconds, applySeconds, decompressSeconds, zstdSize);
    return 0;
}
