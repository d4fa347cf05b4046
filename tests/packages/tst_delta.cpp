// Delta payloads: making a delta against an old body and rebuilding the new body from it.
#include "packages/delta.h"
#include "builder/deltabuilder.h"
#include "testsupport.h"

#include <QtTest>

namespace {
// A "build" of noise with a few bytes changed in the middle and a tail added.
QByteArray patched(const QByteArray& body)
{
    QByteArray copy = body;
    for (int i = copy.size() / 2; i < copy.size() / 2 + 64 && i < copy.size(); ++i)
        copy[i] = char(~copy[i]);
    return copy + QByteArray("appended tail");
}

// Larger than one of zstd's jobs, and large enough that zstd's single-threaded mode at its
// strongest level loses most matches into the old body. Made once for the whole suite.
const QByteArray& largeNoise()
{
    static const QByteArray body = noise(64 << 20, 5);
    return body;
}
}

class TestDelta : public QObject
{
    Q_OBJECT

private slots:
    void rebuildsTheNewBody_data();
    void rebuildsTheNewBody();
    void isDeterministic_data();
    void isDeterministic();
    void rejectsWhatDoesNotFit_data();
    void rejectsWhatDoesNotFit();
    void namesBothHashes();
    void parametersFollowSizeAndRole_data();
    void parametersFollowSizeAndRole();
};

void TestDelta::rebuildsTheNewBody_data()
{
    QTest::addColumn<QByteArray>("oldBody");
    QTest::addColumn<QByteArray>("newBody");
    QTest::addColumn<int>("largestDelta");   // a small change must give a small delta
    const QByteArray large = noise(3 << 20, 7);
    QTest::newRow("small change in 3 MB of noise") << large << patched(large) << 4096;
    // Far apart in a body larger than zstd's default window: only long-distance matching finds it.
    QByteArray moved = large.mid(large.size() / 2) + large.left(large.size() / 2);
    QTest::newRow("halves swapped") << large << moved << 4096;
    // The change must still be found against the whole old body.
    QTest::newRow("small change in 64 MB of noise") << largeNoise() << patched(largeNoise()) << (64 << 10);
    QTest::newRow("empty old body") << QByteArray() << QByteArray("new") << 64;
    QTest::newRow("empty new body") << QByteArray("old") << QByteArray() << 64;
    const QByteArray other = noise(100000, 8);
    QTest::newRow("unrelated bodies") << noise(100000, 9) << other << 100000 + 512;
}

void TestDelta::rebuildsTheNewBody()
{
    QFETCH(QByteArray, oldBody);
    QFETCH(QByteArray, newBody);
    QFETCH(int, largestDelta);
    QByteArray delta;
    QString error;
    QVERIFY2(makeDelta(oldBody, newBody, &delta, &error), qPrintable(error));
    QVERIFY2(delta.size() <= largestDelta, qPrintable(QString::number(delta.size())));
    QByteArray rebuilt;
    QVERIFY2(applyDelta(oldBody, delta, newBody.size(), &rebuilt, &error), qPrintable(error));
    QCOMPARE(rebuilt.size(), newBody.size());
    QVERIFY(rebuilt == newBody);
}

void TestDelta::isDeterministic_data()
{
    QTest::addColumn<QByteArray>("oldBody");
    QTest::addColumn<QByteArray>("newBody");
    const QByteArray small = noise(1 << 20, 3);
    QTest::newRow("one job") << small << patched(small);
    // Two of zstd's jobs, so that workers really share the frame.
    QTest::newRow("two jobs") << largeNoise() << patched(largeNoise());
}

// Builds on machines with any number of cores must publish the same delta files.
void TestDelta::isDeterministic()
{
    QFETCH(QByteArray, oldBody);
    QFETCH(QByteArray, newBody);
    QByteArray first;
    QString error;
    QVERIFY2(makeDelta(oldBody, newBody, &first, &error, 1), qPrintable(error));
    for (int threads : {2, 3, 8}) {
        QByteArray again;
        QVERIFY2(makeDelta(oldBody, newBody, &again, &error, threads), qPrintable(error));
        QVERIFY2(again == first, qPrintable(QStringLiteral("%1 threads").arg(threads)));
    }
}

void TestDelta::rejectsWhatDoesNotFit_data()
{
    QTest::addColumn<QByteArray>("reference");   // what the applier is given as the old body
    QTest::addColumn<QByteArray>("delta");
    QTest::addColumn<qint64>("expectedSize");

    const QByteArray oldBody = noise(200000, 11);
    const QByteArray newBody = patched(oldBody);
    QByteArray delta;
    QString error;
    makeDelta(oldBody, newBody, &delta, &error);
    const qint64 size = newBody.size();
    QByteArray flipped = delta;
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x40);
    QTest::newRow("size one more than the frame") << oldBody << delta << size + 1;
    QTest::newRow("size one less than the frame") << oldBody << delta << size - 1;
    QTest::newRow("negative size") << oldBody << delta << qint64(-1);
    QTest::newRow("frame cut short") << oldBody << delta.left(delta.size() - 5) << size;
    QTest::newRow("bytes after the frame") << oldBody << delta + QByteArray("x") << size;
    QTest::newRow("damaged frame") << oldBody << flipped << size;
    QTest::newRow("another old body") << noise(200000, 12) << delta << size;
    QTest::newRow("no old body") << QByteArray() << delta << size;
    QTest::newRow("empty delta") << oldBody << QByteArray() << size;
    QTest::newRow("not zstd") << oldBody << QByteArray(64, 'z') << size;
}

void TestDelta::rejectsWhatDoesNotFit()
{
    QFETCH(QByteArray, reference);
    QFETCH(QByteArray, delta);
    QFETCH(qint64, expectedSize);
    QByteArray rebuilt("untouched");
    QString error;
    QVERIFY(!applyDelta(reference, delta, expectedSize, &rebuilt, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(rebuilt, QByteArray("untouched"));
}

void TestDelta::namesBothHashes()
{
    QCOMPARE(deltaPayloadName(QStringLiteral("aa11"), QStringLiteral("bb22")), QStringLiteral("aa11.from.bb22.bin"));
}

QTEST_GUILESS_MAIN(TestDelta)
// Level and mode by the new body's size and by whether native code's own deltas are made beside.
void TestDelta::parametersFollowSizeAndRole_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("singleThreaded");
    const int only = int(ZstdDeltaRole::Only);
    const int beside = int(ZstdDeltaRole::BesideNativeDeltas);
    QTest::newRow("small, alone") << qint64(1) << only << 19 << false;
    QTest::newRow("1 MiB native") << qint64(1 << 20) << beside << 19 << false;
    QTest::newRow("over 1 MiB native") << qint64(1 << 20) + 1 << beside << 12 << false;
    QTest::newRow("8 MiB alone") << qint64(8 << 20) << only << 19 << false;
    QTest::newRow("8 MiB native") << qint64(8 << 20) << beside << 12 << false;
    QTest::newRow("256 MiB") << qint64(256) * (1 << 20) << only << 7 << false;
    // zstd's multi-threaded mode copies the whole new body: beyond 256 MiB the single-threaded one.
    QTest::newRow("over 256 MiB") << qint64(256) * (1 << 20) + 1 << only << 9 << true;
    QTest::newRow("over 256 MiB native") << qint64(256) * (1 << 20) + 1 << beside << 9 << true;
}

void TestDelta::parametersFollowSizeAndRole()
{
    QFETCH(qint64, size);
    QFETCH(int, role);
    QFETCH(int, level);
    QFETCH(bool, singleThreaded);
    const DeltaParameters parameters = deltaParametersFor(size, size, ZstdDeltaRole(role));
    QCOMPARE(parameters.level, level);
    QCOMPARE(parameters.singleThreaded, singleThreaded);
}

#include "tst_delta.moc"
