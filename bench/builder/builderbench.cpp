// Helpers of bench/builder/run.sh:
//   kv_builderbench generate DIR MB FILES  writes a release of mixed compressibility
//   kv_builderbench compressors DIR        level-9 zlib (qCompress) against the builder's compressor,
//                                          one core each, on the files below the chunking size
#include "builder/builderchunkedzlib.h"
#include "builder/buildercompressor.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cmath>
#include <cstdio>

namespace {

// Text-like: words of a generated vocabulary in a skewed distribution, with numbers, markup and
// line ends, like sources, HTML and logs.
QByteArray textCorpus(QRandomGenerator& random, int size)
{
    static const char* syllables[] = {"bu", "chung", "kon", "to", "be", "leg", "steu", "er", "um", "satz",
                                      "da", "tum", "man", "dant", "sal", "do", "ha", "ben", "vor", "ab",
                                      "schluss", "re", "turn", "con", "st", "ty", "pe", "in", "fo", "ex"};
    QVector<QByteArray> vocabulary;
    // The upper bound of bounded() is exclusive, so a word has one to four syllables. Duplicate
    // words may occur and only skew the distribution further.
    for (int i = 0; i < 6000; ++i) {
        QByteArray word;
        for (int n = random.bounded(1, 5); n > 0; --n)
            word += syllables[random.bounded(int(sizeof syllables / sizeof *syllables))];
        vocabulary.append(word);
    }
    QByteArray text;
    text.reserve(size + 64);
    // Cubing a number in [0, 1) keeps the index below the vocabulary's size and pulls it to the
    // front: 0.5 becomes 0.125, index 750 of 6000, so half of the words drawn come from the first
    // eighth.
    while (text.size() < size) {
        // Small indexes are far more frequent, as in natural text.
        const int index = int(vocabulary.size() * std::pow(random.generateDouble(), 3.0));
        text += vocabulary.at(index);
        switch (random.bounded(16)) {
        case 0: text += QByteArray::number(random.bounded(1000000)); break;
        case 1: text += "\r\n"; break;
        case 2: text += "</td><td class=\"b\">"; break;
        case 3: text += ", "; break;
        default: text += ' ';
        }
    }
    // The last word and its separator may overshoot; the cut gives the exact size, even in the
    // middle of a word.
    text.resize(size);
    return text;
}

// Binary-like: bytes of a skewed distribution (many zeros and small values) mixed with copies of
// recent snippets, like machine code, resources and databases.
QByteArray binaryCorpus(QRandomGenerator& random, int size)
{
    QByteArray data;
    data.reserve(size + 128);
    while (data.size() < size) {
        // A copy reaches back at most 4095 bytes, so it has to wait until more than 4096 exist.
        if (data.size() > 4096 && random.bounded(3) == 0) {
            const int length = random.bounded(4, 48);
            // The distance exceeds the length, so the source ends before the bytes being appended:
            // at size 5000 and length 10, from lies in 905 to 4989 and the last byte read is at
            // most 4998.
            const int from = data.size() - random.bounded(length + 1, 4096);
            for (int i = 0; i < length; ++i)
                data += data.at(from + i);
        } else {
            // The fourth power favours small values: 0.5 gives 16, and every draw below 0.25 gives
            // 0, about a quarter of these bytes.
            for (int n = random.bounded(4, 32); n > 0; --n)
                data += char(int(256 * std::pow(random.generateDouble(), 4.0)));
        }
    }
    data.resize(size);
    return data;
}

QByteArray noise(QRandomGenerator& random, int size)
{
    QByteArray data(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

// Needs more than four files and more than 96 MB, since the small files share what the large ones
// leave. Files written before a failure stay in the folder.
int generate(const QString& folder, qint64 totalMb, int fileCount)
{
    // The fixed seed makes the same arguments produce the same sizes and text, so runs can be
    // compared.
    QRandomGenerator random(4711);
    // Each corpus must stay larger than the largest file, because the slices below start at a
    // random offset under corpus size minus file size.
    const QByteArray text = textCorpus(random, 32 << 20);
    const QByteArray binary = binaryCorpus(random, 32 << 20);
    const qint64 total = totalMb << 20;
    const qint64 largeSize = 24 << 20;   // four large files take 96 MB of the total
    const qint64 smallMean = (total - 4 * largeSize) / (fileCount - 4);
    qint64 written = 0;
    for (int i = 0; i < fileCount; ++i) {
        // With 4000 files the large ones are 0, 1000, 2000 and 3000, all text by the switch below;
        // with 4004 the step is 1001 and each kind gets one.
        const bool large = i % (fileCount / 4) == 0;
        // From an eighth to fifteen eighths of the mean, which averages to the mean and keeps the
        // total near the requested size.
        const int size = int(large ? largeSize : random.bounded(int(smallMean / 8), int(smallMean * 15 / 8)));
        QByteArray body;
        switch (i % 4) {
        case 0: body = text.mid(random.bounded(text.size() - size), size); break;
        case 1: body = binary.mid(random.bounded(binary.size() - size), size); break;
        case 2: body = noise(random, size); break;
        default: // half text, half noise: an archive-like mix
            body = text.mid(random.bounded(text.size() - size / 2), size / 2) + noise(random, size - size / 2);
        }
        const QString path = QStringLiteral("%1/c%2/d%3/f%4.dat").arg(folder).arg(i % 2).arg(i % 17).arg(i);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        written += body.size();
    }
    std::printf("%d files, %lld MB\n", fileCount, written >> 20);
    return 0;
}

// Sums bytes and times over all files before dividing, so large files weigh more than small ones.
// The first file that fails ends the comparison.
int compareCompressors(const QString& folder)
{
    qint64 input = 0, zlibSize = 0, ownSize = 0, zlibNs = 0, ownNs = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    QElapsedTimer timer;
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray body = file.readAll();
        if (body.size() >= chunkedCompressionThreshold)
            continue;   // those are cut into chunks on all cores; this compares one core each
        input += body.size();
        timer.start();
        const QByteArray zlib = qCompress(body, 9);
        zlibNs += timer.nsecsElapsed();
        timer.start();
        QByteArray own;
        if (!compressPayload(body, &own))
            return 1;
        ownNs += timer.nsecsElapsed();
        // Checked after the time is taken, so it costs the builder's compressor nothing. Its
        // output has to stay readable by qUncompress.
        if (qUncompress(own) != body) {
            std::fprintf(stderr, "qUncompress does not restore %s\n", qPrintable(file.fileName()));
            return 1;
        }
        zlibSize += zlib.size();
        ownSize += own.size();
    }
    const double mb = input / 1048576.0;
    std::printf("qCompress level 9: %.1f MB/s, %.4f of the input\n", mb / (zlibNs / 1e9), double(zlibSize) / input);
    std::printf("%s level 9: %.1f MB/s, %.4f of the input\n", qPrintable(payloadCompressorName()),
                mb / (ownNs / 1e9), double(ownSize) / input);
    // Above 1 in speed means the builder's compressor is faster (8 s against 2 s gives 4.00);
    // below 1 in size means its output is smaller.
    std::printf("speed ratio builder/qCompress: %.2f, size ratio builder/qCompress: %.4f\n",
                double(zlibNs) / ownNs, double(ownSize) / zlibSize);
    return 0;
}

} // namespace

// Returns 2 for wrong usage, apart from the 1 of a run that failed. The counts include the
// program's name.
int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("generate"))
        return generate(args.at(2), args.at(3).toLongLong(), args.at(4).toInt());
    if (args.size() == 3 && args.at(1) == QLatin1String("compressors"))
        return compareCompressors(args.at(2));
    std::fprintf(stderr, "usage: kv_builderbench generate DIR MB FILES | compressors DIR\n");
    return 2;
}
