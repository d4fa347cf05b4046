/*
 * Builds suffix-array deltas between two bodies, applies them through a sink that takes the output
 * piece by piece, and checks that the result is the new body. The helpers make the material:
 * rebuiltBuild imitates a new build, triples and packed put containers together by hand, and
 * sortedSuffixes with longestMatchByHand give slow but simple answers to hold the fast search
 * against. The refusal tests first prove that an undamaged delta applies and then break one thing
 * per row. Program files found on the machine serve as bodies, so sizes differ from one system to
 * another.
 */
#include "packages/delta.h"
#include "builder/deltabuilder.h"
#include "builder/suffixdeltabuilder.h"
#include "packages/suffixdelta.h"
#include "packages/suffixdeltaformat.h"
#include "builder/suffixdeltasearch.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {
// A rebuild into one buffer.
bool rebuild(const QByteArray& oldBody, const QByteArray& delta, qint64 size, QByteArray* body, QString* error)
{
    // The sink only appends, so bytes from an earlier call would end up in front of the new ones.
    body->clear();
    return applySuffixDelta(ByteView{oldBody.constData(), oldBody.size()}, ByteView{delta.constData(), delta.size()},
                            size, [body](const char* data, qint64 length, QString*) {
                                body->append(data, int(length));
                                // True asks for the next piece; false would stop the rebuild.
                                return true;
                            },
                            error);
}

// What a rebuilt build of a program looks like: a few bytes of code changed, and a block inserted
// in the middle that moves what follows, so that many 32-bit offsets after it change by its size.
QByteArray rebuiltBuild(const QByteArray& body, bool shifted)
{
    QByteArray result = body;
    // Sixteen bytes spread evenly: in a body of 1700 bytes they are at 100, 200 and so on to 1600.
    // XOR with a mask other than 0 changes each of them. The product size * 16 has to fit the type
    // of size().
    for (int i = 1; i <= 16; ++i)
        result[result.size() * i / 17] = char(result[result.size() * i / 17] ^ 0x33);
    return shifted ? rebuiltProgram(result) : result;
}

void putU64(QByteArray& bytes, quint64 value)
{
    // Lowest byte first: 0x0102 becomes 02 01 and six zeros.
    for (int i = 0; i < 8; ++i)
        bytes.append(char(value >> (8 * i)));
}

// Puts each triple into 24 bytes: how much to copy, how many extra bytes to insert, and how far to
// move in the old body afterwards. Negative values go in as two's complement, so -3 is fd followed
// by seven ff.
QByteArray triples(const QVector<std::array<qint64, 3>>& list)
{
    QByteArray control;
    for (const auto& triple : list) {
        for (qint64 value : triple)
            putU64(control, quint64(value));
    }
    return control;
}

// The suffixes of a small body in the order libdivsufsort gives them (a prefix before its extensions).
std::vector<qint32> sortedSuffixes(const QByteArray& body)
{
    std::vector<qint32> suffixes(size_t(body.size()));
    std::iota(suffixes.begin(), suffixes.end(), 0);
    // Bytes are compared unsigned. Where char is signed, 0x80 and above would otherwise sort
    // before 0, and the binary search would run over a wrong order.
    std::sort(suffixes.begin(), suffixes.end(), [&](qint32 a, qint32 b) {
        return std::lexicographical_compare(body.constBegin() + a, body.constEnd(), body.constBegin() + b,
                                            body.constEnd(), [](char x, char y) { return uchar(x) < uchar(y); });
    });
    return suffixes;
}

// The longest match of data anywhere in the body, position by position.
qint64 longestMatchByHand(const QByteArray& body, const QByteArray& data)
{
    // Compares the start of data with each position of the body. The cost is the product of both
    // lengths at worst, which is why the test bodies are kept small.
    qint64 longest = 0;
    for (int at = 0; at < body.size(); ++at) {
        qint64 length = 0;
        while (at + length < body.size() && length < data.size() && body[int(at + length)] == data[int(length)])
            ++length;
        longest = qMax(longest, length);
    }
    return longest;
}

// Passes sizes and streams on as given, even where they contradict each other, so that a row can
// describe a container the builder would not make.
QByteArray packed(qint64 oldSize, qint64 newSize, const QByteArray& control, const QByteArray& difference,
                  const QByteArray& extra)
{
    QByteArray delta;
    QString error;
    if (!packSuffixDelta(oldSize, newSize, control, difference, extra, 1, &delta, &error))
        qWarning() << error;
    return delta;
}
}

class TestSuffixDelta : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls the _data slot first to fill the table, then the slot of the same name once
    // for each row.
    void roundTripOnSystemBinaries_data();
    void roundTripOnSystemBinaries();
    void sameBytesForAnyThreadCount();
    void searchFindsTheLongestMatch_data();
    void searchFindsTheLongestMatch();
    void nativeCodeByMagic_data();
    void nativeCodeByMagic();
    void handMadeContainer();
    void corruptContainerRefused_data();
    void corruptContainerRefused();
    void sinkFailureStops();
};

void TestSuffixDelta::roundTripOnSystemBinaries_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("shifted");
    // This suite's own program and one of the system's: real native code, always at hand.
    const QString self = QCoreApplication::applicationFilePath();
    // Without /usr/bin/ls the rows stay and use this program a second time.
    const QString system = QFile::exists(QStringLiteral("/usr/bin/ls")) ? QStringLiteral("/usr/bin/ls") : self;
    QTest::newRow("own program, bytes changed") << self << false;
    QTest::newRow("own program, block inserted") << self << true;
    QTest::newRow("system program, bytes changed") << system << false;
    QTest::newRow("system program, block inserted") << system << true;
}

void TestSuffixDelta::roundTripOnSystemBinaries()
{
    QFETCH(QString, path);
    QFETCH(bool, shifted);
    const QByteArray oldBody = readFile(path);
    QVERIFY(looksLikeNativeCode(oldBody));
    const QByteArray newBody = rebuiltBuild(oldBody, shifted);
    QByteArray delta;
    QString error;
    QVERIFY2(makeSuffixDelta(oldBody, newBody, &delta, &error), qPrintable(error));
    QByteArray body;
    QVERIFY2(rebuild(oldBody, delta, newBody.size(), &body, &error), qPrintable(error));
    QCOMPARE(body, newBody);
    // Small beside the body; where offsets move, smaller than zstd's patch-from delta too.
    QVERIFY2(delta.size() < newBody.size() / 20, qPrintable(QString::number(delta.size())));
    // The comparison with zstd is made only for the inserted block, where many offsets change by
    // the same amount. With a few single bytes changed nothing is claimed.
    if (shifted) {
        QByteArray zstdDelta;
        QVERIFY(makeDelta(oldBody, newBody, &zstdDelta, &error));
        QVERIFY2(delta.size() < zstdDelta.size(),
                 qPrintable(QStringLiteral("%1 against %2").arg(delta.size()).arg(zstdDelta.size())));
    }
}

// A body of several of the stretches that threads match on their own: they join into one delta
// that rebuilds it, the same for any number of threads.
void TestSuffixDelta::sameBytesForAnyThreadCount()
{
    const QByteArray program = readFile(QCoreApplication::applicationFilePath());
    QByteArray oldBody;
    // Repeats the program until there are at least 9 MiB. The number after each copy makes the
    // copies differ and shifts the next one.
    for (int copy = 0; oldBody.size() < (9 << 20); ++copy)
        oldBody += program + QByteArray::number(copy);
    const QByteArray newBody = rebuiltBuild(oldBody, true);
    QByteArray one, four;
    QString error;
    // The last argument is the number of threads.
    QVERIFY(makeSuffixDelta(oldBody, newBody, &one, &error, 1));
    QVERIFY(makeSuffixDelta(oldBody, newBody, &four, &error, 4));
    QVERIFY(four == one);
    QByteArray body;
    // One rebuild is enough, since both deltas were just found equal.
    QVERIFY2(rebuild(oldBody, one, newBody.size(), &body, &error), qPrintable(error));
    QVERIFY(body == newBody);
}

void TestSuffixDelta::searchFindsTheLongestMatch_data()
{
    QTest::addColumn<QByteArray>("oldBody");
    QTest::addColumn<QByteArray>("data");
    const QByteArray zeros(8000, '\0');
    // A suffix that ends inside the data sorts before the data: the search must pass it by. Taken
    // for one that sorts after, it sent the search to the shortest suffixes of the run, so every
    // position of a long run searched again, comparing the whole run each time.
    QTest::newRow("old body ends in the run the data continues") << "ab" + zeros << zeros + zeros;
    // The data has 8100 zeros, so the best match is the inner run of 8000, although the run at the
    // end sorts close by with only 3000.
    QTest::newRow("longer run inside, shorter run at the end")
        << "x" + zeros + "ab" + zeros.left(3000) << zeros + zeros.left(100) + "y";
    // The same with the places exchanged: now the 8000 at the end must win over the 3000 inside.
    QTest::newRow("run at the end longer than the one inside")
        << "x" + zeros.left(3000) + "ab" + zeros << zeros + zeros.left(100) + "y";
    // 64 KiB keep the plain sort and the position-by-position search quick enough.
    const QByteArray program = readFile(QCoreApplication::applicationFilePath()).left(1 << 16);
    QTest::newRow("code, a piece of itself") << program << program.mid(40000, 3000);
    // The match can use the last 500 bytes of the old body and then has to stop at its end, though
    // the data goes on.
    QTest::newRow("code, a piece running past its end") << program << program.right(500) + zeros;
    // The length is 0 here, yet the position must still be set to one inside the body.
    QTest::newRow("no byte in common") << QByteArray("aaaa") << QByteArray("bbbb");
}

void TestSuffixDelta::searchFindsTheLongestMatch()
{
    QFETCH(QByteArray, oldBody);
    QFETCH(QByteArray, data);
    const std::vector<qint32> suffixes = sortedSuffixes(oldBody);
    const auto* old = reinterpret_cast<const uchar*>(oldBody.constData());
    // A value no search may return, so a position left unset is noticed.
    qint64 position = -1;
    const qint64 length = longestSuffixMatch(suffixes.data(), qint64(suffixes.size()), old, oldBody.size(),
                                             reinterpret_cast<const uchar*>(data.constData()), data.size(), &position);
    // Only lengths are compared, because a match of the same length may occur in several places.
    // The checks below make sure that the position given really carries it.
    QCOMPARE(length, longestMatchByHand(oldBody, data));
    QVERIFY(position >= 0 && position + length <= oldBody.size());
    QCOMPARE(oldBody.mid(int(position), int(length)), data.left(int(length)));
}

void TestSuffixDelta::nativeCodeByMagic_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("native");
    QByteArray pe(0x100, '\0');
    pe.replace(0, 2, "MZ");
    // The four bytes at 0x3c hold the offset of the PE header, here 0x80.
    pe[0x3c] = char(0x80);
    // The length is given because a plain literal would end at its first NUL.
    pe.replace(0x80, 4, QByteArray("PE\0\0", 4));
    QByteArray peOutside = pe;
    // Makes the offset 0x7f80 = 32640 in a file of 256 bytes.
    peOutside[0x3d] = char(0x7f);   // e_lfanew beyond the file
    QByteArray dosOnly = pe;
    // Read as a C string the literal ends after "NE", so two bytes replace four and the array
    // shrinks to 254. The zeros that follow still complete the four-byte signature.
    dosOnly.replace(0x80, 4, "NE\0\0");
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    QTest::newRow("ELF") << QByteArray("\x7f" "ELF\x02\x01\x01", 7) << true;
    QTest::newRow("PE") << pe << true;
    QTest::newRow("PE header offset outside the file") << peOutside << false;
    QTest::newRow("DOS program without PE header") << dosOnly << false;
    // Too short to hold the offset at 0x3c, which must not be read.
    QTest::newRow("short MZ") << QByteArray("MZ") << false;
    QTest::newRow("text") << QByteArray("ELF is not at the start") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestSuffixDelta::nativeCodeByMagic()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, native);
    QCOMPARE(looksLikeNativeCode(body), native);
}

// The byte layout as documented: copy with additions, extra bytes, moves back and forth.
void TestSuffixDelta::handMadeContainer()
{
    const QByteArray oldBody("0123456789");
    // Difference bytes are added to the old ones: '3' + 1 = '4'. The length is given because the
    // first byte is a NUL.
    QByteArray difference("\x00\x01\x00", 3);   // "234" becomes "244"
    const QByteArray control = triples({{3, 2, -3}, {2, 0, 0}});   // from 2: "244"+"xy", then from 2: "23"
    // The triple {0, 0, 2} in front copies nothing and only moves to position 2. Copying 3 leads
    // to 5, the move of -3 back to 2, and two more bytes end the body: 3 + 2 + 2 = 7.
    const QByteArray delta = packed(oldBody.size(), 7, triples({{0, 0, 2}}) + control,
                                    difference + QByteArray(2, '\0'), "xy");
    QByteArray body;
    QString error;
    QVERIFY2(rebuild(oldBody, delta, 7, &body, &error), qPrintable(error));
    QCOMPARE(body, QByteArray("244xy23"));
}

void TestSuffixDelta::corruptContainerRefused_data()
{
    QTest::addColumn<QByteArray>("oldBody");
    QTest::addColumn<QByteArray>("delta");
    QTest::addColumn<qint64>("size");
    const QByteArray oldBody = readFile(QCoreApplication::applicationFilePath()).left(1 << 16);
    const QByteArray newBody = rebuiltBuild(oldBody, true);
    QByteArray good;
    QString error;
    QVERIFY(makeSuffixDelta(oldBody, newBody, &good, &error));
    const qint64 size = newBody.size();
    QByteArray body;
    // Without this check a builder or reader that was broken altogether would make each refusal
    // below look right.
    QVERIFY2(rebuild(oldBody, good, size, &body, &error) && body == newBody, "the undamaged delta applies");
    // Overwrites one 8-byte little-endian number of the header. After the 8-byte magic come the
    // old size at 8, the new size at 16 and the stream lengths at 24, 32 and 40, so the streams
    // start at 48.
    const auto withField = [&](int offset, quint64 value) {
        QByteArray bytes = good;
        for (int i = 0; i < 8; ++i)
            bytes[offset + i] = char(value >> (8 * i));
        return bytes;
    };
    QTest::newRow("empty") << oldBody << QByteArray() << size;
    QTest::newRow("header only") << oldBody << good.left(48) << size;
    QTest::newRow("cut short") << oldBody << good.left(good.size() - 1) << size;
    QTest::newRow("byte after the streams") << oldBody << good + 'x' << size;
    QTest::newRow("other magic") << oldBody << QByteArray("KVSADIF2") + good.mid(8) << size;
    // Starts with the magic number of a zstd frame, as the other kind of delta does.
    QTest::newRow("zstd delta") << oldBody << QByteArray("\x28\xb5\x2f\xfd") + good.mid(4) << size;
    QTest::newRow("other old size") << oldBody << withField(8, quint64(oldBody.size()) + 1) << size;
    QTest::newRow("other new size") << oldBody << withField(16, quint64(size) - 1) << size;
    // The container agrees with itself; only the size the caller expects is different.
    QTest::newRow("catalogue size differs") << oldBody << good << size + 1;
    QTest::newRow("negative catalogue size") << oldBody << good << qint64(-1);
    // The largest 64-bit number: added to another length it wraps, and read as signed it is -1.
    QTest::newRow("control length beyond the delta") << oldBody << withField(24, ~quint64(0)) << size;
    quint64 controlLength = 0;
    // Reads the length from its highest byte down. quint8 keeps bytes from 0x80 up from being
    // sign-extended.
    for (int i = 7; i >= 0; --i)
        controlLength = (controlLength << 8) | quint8(good[24 + i]);
    // One byte more or less moves the border between two streams, so that neither is whole any
    // more.
    QTest::newRow("control length one more") << oldBody << withField(24, controlLength + 1) << size;
    QTest::newRow("control length one less") << oldBody << withField(24, controlLength - 1) << size;
    QTest::newRow("extra length huge") << oldBody << withField(40, quint64(1) << 63) << size;
    QByteArray flipped = good;
    flipped[flipped.size() - 3] = char(flipped[flipped.size() - 3] ^ 0xff);   // the extra stream's checksum
    QTest::newRow("damaged stream") << oldBody << flipped << size;

    // Hand-made containers for a 10-byte old body and a 4-byte new one.
    const qint64 four = 4;
    const QByteArray zeros(4, '\0');
    const QByteArray ten("0123456789");
    // Copying 4 bytes from position 8 would need 8 to 11, but the body ends at 9.
    QTest::newRow("copy beyond the old body") << ten << packed(10, 4, triples({{0, 0, 8}, {4, 0, 0}}), zeros, {}) << four;
    // After two bytes the position is 2, and 2 - 3 is before the start.
    QTest::newRow("move before the start") << ten << packed(10, 4, triples({{2, 0, -3}, {2, 0, 0}}), zeros, {}) << four;
    QTest::newRow("move beyond the end") << ten << packed(10, 4, triples({{2, 0, 9}, {2, 0, 0}}), zeros, {}) << four;
    // -2^63 has no positive counterpart, so a check that negates the move would overflow.
    QTest::newRow("most negative move") << ten << packed(10, 4, triples({{4, 0, qint64(1ull << 63)}}), zeros, {}) << four;
    // Two difference and two extra bytes add up to the 4 of the body, so the sizes agree and only
    // the triple asks for too much.
    QTest::newRow("copy beyond the difference stream")
        << ten << packed(10, 4, triples({{4, 0, 0}}), zeros.left(2), "ab") << four;
    QTest::newRow("extra beyond the extra stream") << ten << packed(10, 4, triples({{2, 2, 0}}), zeros, {}) << four;
    // A triple that makes no output is allowed first, where it sets the starting position, but not
    // later.
    QTest::newRow("empty triple after the first")
        << ten << packed(10, 4, triples({{4, 0, 0}, {0, 0, 1}}), zeros, {}) << four;
    QTest::newRow("difference stream longer than the body") << ten << packed(10, 4, triples({{4, 0, 0}, {1, 0, 0}}), zeros + '\0', {})
                                           << four;
    // 25 bytes, one more than a whole triple.
    QTest::newRow("control not whole triples") << ten << packed(10, 4, triples({{4, 0, 0}}) + 'x', zeros, {}) << four;
    QTest::newRow("old body of another size") << QByteArray("012345678") << packed(10, 4, triples({{4, 0, 0}}), zeros, {})
                                               << four;
    QTest::newRow("streams larger than the body") << ten << packed(10, 4, triples({{4, 0, 0}}), zeros, "ab") << four;
    // The streams hold 4 bytes but the triples use only 2 of them, so the output would end early.
    QTest::newRow("triples short of the body") << ten << packed(10, 4, triples({{2, 0, 0}}), zeros.left(2), "ab") << four;
    // Read unsigned, -1 is 2^64 - 1, and adding 5 wraps to 4, just the size of the body. A check
    // of the sum alone would let it through.
    QTest::newRow("copy length wraps")
        << ten << packed(10, 4, triples({{-1, 5, 0}}), zeros, {}) << four;
}

void TestSuffixDelta::corruptContainerRefused()
{
    QFETCH(QByteArray, oldBody);
    QFETCH(QByteArray, delta);
    QFETCH(qint64, size);
    QByteArray body;
    QString error;
    QVERIFY(!rebuild(oldBody, delta, size, &body, &error));
    // A refusal has to say why. What the sink received before it is not checked.
    QVERIFY(!error.isEmpty());
}

void TestSuffixDelta::sinkFailureStops()
{
    // The whole program is used so that the output comes in at least three pieces.
    const QByteArray oldBody = readFile(QCoreApplication::applicationFilePath());
    const QByteArray newBody = rebuiltBuild(oldBody, false);
    QByteArray delta;
    QString error;
    QVERIFY(makeSuffixDelta(oldBody, newBody, &delta, &error));
    int pieces = 0;
    bool piecesBounded = true;
    const bool ok = applySuffixDelta(ByteView{oldBody.constData(), oldBody.size()}, ByteView{delta.constData(), delta.size()},
                                     newBody.size(), [&](const char*, qint64 length, QString* sinkError) {
                                         // Pieces are never empty and at most 64 KiB long, so a
                                         // sink can count on a bounded buffer.
                                         piecesBounded = piecesBounded && length > 0 && length <= 64 * 1024;
                                         // The first two pieces are taken and the third is
                                         // refused; a call after that would raise the count above
                                         // 3.
                                         if (++pieces < 3)
                                             return true;
                                         *sinkError = QStringLiteral("disk full");
                                         return false;
                                     },
                                     &error);
    QVERIFY(!ok);
    QVERIFY(piecesBounded);
    QCOMPARE(pieces, 3);
    // The sink's own message has to reach the caller unchanged.
    QCOMPARE(error, QStringLiteral("disk full"));
}

QTEST_GUILESS_MAIN(TestSuffixDelta)
#include "tst_suffixdelta.moc"
