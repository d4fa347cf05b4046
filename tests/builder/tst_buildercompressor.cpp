#include "builder/builderchunkedzlib.h"
#include "builder/buildercompressor.h"
#include "packages/compression.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QThreadPool>
#include <QtEndian>

#include <QtTest>

// Payload compression must give what qUncompress reads, whichever path a body takes.
class TestBuilderCompressor : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void chunksDoNotDependOnThreads();
    void chunkedBodyCostsOneCompressedCopy();
    void payloadsStayWithinTheirBound_data();
    void payloadsStayWithinTheirBound();

private:
    static QByteArray body(int size, int seed);
};

QByteArray TestBuilderCompressor::body(int size, int seed)
{
    // Alternating text-like and random stretches, so chunks see both matches and noise.
    QRandomGenerator random{quint32(seed)};
    QByteArray data;
    data.reserve(size);
    while (data.size() < size) {
        if (random.bounded(2))
            data += QByteArray("Buchung Konto Beleg ").repeated(random.bounded(1, 400));
        else
            for (int n = random.bounded(1, 5000); n > 0; --n)
                data += char(random.bounded(256));
    }
    data.resize(size);
    return data;
}

void TestBuilderCompressor::roundTrip_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("below the chunk threshold") << chunkedCompressionThreshold - 1;
    QTest::newRow("at the chunk threshold") << chunkedCompressionThreshold;
    QTest::newRow("whole chunks") << 6 * (1 << 20);
    QTest::newRow("last chunk short") << 5 * (1 << 20) + 17;
}

void TestBuilderCompressor::roundTrip()
{
    QFETCH(int, size);
    const QByteArray data = body(size, size);
    QByteArray compressed;
    QVERIFY(compressPayload(data, &compressed));
    QVERIFY(compressed.size() >= 4);
    QCOMPARE(qFromBigEndian<quint32>(compressed.constData()), quint32(size));
    QCOMPARE(decompressBuffer(compressed), data);
    if (size > 0)
        QCOMPARE(qUncompress(compressed), data);
    else
        QCOMPARE(compressed, QByteArray(4, '\0'));
    // Level 9: no larger than qCompress gives, give or take the chunk seams.
    QVERIFY(compressed.size() <= qCompress(data, 9).size() * 101 / 100 + 64);
}

void TestBuilderCompressor::payloadsStayWithinTheirBound_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("one byte") << 1;
    QTest::newRow("one deflate block") << 5000;
    QTest::newRow("below the chunk threshold") << chunkedCompressionThreshold - 1;
    QTest::newRow("at the chunk threshold") << chunkedCompressionThreshold;
    QTest::newRow("last chunk short") << 10 * (1 << 20) + 3;
}

// Random bytes give the largest payloads; the bound the updater accepts must hold them, and stay
// close to the body's size.
void TestBuilderCompressor::payloadsStayWithinTheirBound()
{
    QFETCH(int, size);
    const QByteArray data = noise(size, quint32(size));
    QByteArray compressed;
    QVERIFY(compressPayload(data, &compressed));
    QVERIFY2(compressed.size() <= maxPayloadSize(size),
             qPrintable(QStringLiteral("%1 > %2").arg(compressed.size()).arg(maxPayloadSize(size))));
    QVERIFY(maxPayloadSize(size) - size <= size / 2000 + 64);
    QCOMPARE(decompressBuffer(compressed, size), data);
}

void TestBuilderCompressor::chunksDoNotDependOnThreads()
{
    const QByteArray data = body(7 * (1 << 20) + 12345, 3);
    QThreadPool one;
    one.setMaxThreadCount(1);
    QThreadPool several;
    several.setMaxThreadCount(5);
    QByteArray a;
    QByteArray b;
    QVERIFY(compressChunked(data, &a, &one));
    QVERIFY(compressChunked(data, &b, &several));
    QCOMPARE(a, b);
    QCOMPARE(qUncompress(a), data);
}

void TestBuilderCompressor::chunkedBodyCostsOneCompressedCopy()
{
    // An incompressible body: its compressed form is as large as the body itself. The pipeline
    // budgets twice a body's size while it is compressed, so the chunks must not cost a second copy.
    if (builtWithAddressSanitizer())
        QSKIP("peak memory is not meaningful under AddressSanitizer");
    const int size = 48 << 20;
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(11);
    random.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    const PeakMemory memory;
    if (!memory.available())
        QSKIP("the peak resident size cannot be reset here");
    QByteArray compressed;
    QVERIFY(compressChunked(data, &compressed, &pool));
    const qint64 rise = memory.riseKilobytes();
    QVERIFY(compressed.size() > size);
    QVERIFY2(rise < (size + size / 2) / 1024,
             qPrintable(QStringLiteral("%1 kB above %2 kB").arg(rise).arg(memory.baseline())));
    QCOMPARE(qUncompress(compressed), data);
}

QTEST_GUILESS_MAIN(TestBuilderCompressor)
#include "tst_buildercompressor.moc"
