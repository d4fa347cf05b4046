// One old/new body pair: full payload against delta payload, in size and time. Usage:
//   kv_deltabench OLD NEW ROUNDS
// Prints one line: body bytes, payload bytes, delta bytes, then seconds (best of ROUNDS) to make
// the delta, to compress the payload, to rebuild the body from the delta, to decompress the payload.
#include "packages/buildercompressor.h"
#include "packages/compression.h"
#include "packages/delta.h"

#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <functional>

namespace {
QByteArray readAll(const char* path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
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
    if (argc != 4)
        return 2;
    const QByteArray oldBody = readAll(argv[1]);
    const QByteArray newBody = readAll(argv[2]);
    const int rounds = qMax(1, atoi(argv[3]));
    QByteArray payload;
    QByteArray delta;
    QByteArray rebuilt;
    QString error;
    bool ok = true;
    const double makeSeconds = best(rounds, [&] { ok &= makeDelta(oldBody, newBody, &delta, &error); });
    const double compressSeconds = best(rounds, [&] { ok &= compressPayload(newBody, &payload); });
    const double applySeconds = best(rounds, [&] {
        ok &= applyDelta(oldBody, delta, newBody.size(), &rebuilt, &error);
    });
    QByteArray decompressed;
    const double decompressSeconds = best(rounds, [&] { decompressed = decompressBuffer(payload); });
    if (!ok || rebuilt != newBody || decompressed != newBody) {
        std::fprintf(stderr, "kv_deltabench: round trip failed: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("%d %d %d %.3f %.3f %.3f %.3f\n", newBody.size(), payload.size(), delta.size(), makeSeconds,
                compressSeconds, applySeconds, decompressSeconds);
    return 0;
}
