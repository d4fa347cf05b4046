/*
 * Checks the chain from a JSON document to binary JSON, to a compressed body, and to the pointer
 * text that names the body by the SHA-256 of its uncompressed bytes. The tests also go the way
 * back and give the decoding functions damaged, oversized or misnamed input. Bad data is reported
 * by value: decompression gives an empty array and parsing a null document, while the pointer
 * check returns false. Several expectations come from qCompress and qUncompress, which ties the
 * format to Qt's own. The tests share no state and can run in any order.
 */
#include "cataloguefixture.h"
#include "core/sha256.h"
#include "core/sha256.h"
#include "formatfixtures.h"
#include "packages/catalogue.h"
#include "packages/compression.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtEndian>
#include <QtTest>

namespace {
// SHA-256 of zero bytes, the hash that an empty file has in the catalogue.
const QString emptyHash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Reads the uncompressed size that stands before the zlib stream, high byte first. The buffer must
// have at least four bytes, as nothing here checks it.
quint32 lengthPrefix(const QByteArray& buffer)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(buffer.constData()));
}

} // namespace

class TestCatalogue : public QObject
{
    Q_OBJECT
private slots:
    void compressedBufferLayout();
    void emptyBodyIsFourZeroBytes();
    void shortLengthPrefixStillDecompresses();
    void decompressBadInput_data();
    void decompressBadInput();
    void decompressWithinALimit_data();
    void decompressWithinALimit();
    void bombsStopAtTheLimit_data();
    void bombsStopAtTheLimit();
    void compressedBoundCoversEveryBody_data();
    void compressedBoundCoversEveryBody();
    void encodeFollowsTheHashRule();
    void encodedCatalogueDecodes();
    void serverPointer_data();
    void serverPointer();
    void serverBodyDoesNotParse();
    void binaryBadInput_data();
    void binaryBadInput();
    void archiveCatalogueBadInput();
};

void TestCatalogue::compressedBufferLayout()
{
    // 13 bytes repeated 500 times make 6500, so the prefix has to be 00 00 19 64.
    const QByteArray data = QByteArray("Buchungssatz;").repeated(500);
    const QByteArray compressed = compressBuffer(data);
    QCOMPARE(lengthPrefix(compressed), quint32(data.size()));
    // zlib header (RFC 1950): deflate with a 32 KiB window, maximum compression flag.
    QCOMPARE(quint8(compressed.at(4)), quint8(0x78));
    QCOMPARE(quint8(compressed.at(5)), quint8(0xda));
    QCOMPARE(compressed, qCompress(data, 9));
    QCOMPARE(decompressBuffer(compressed), data);
}

void TestCatalogue::emptyBodyIsFourZeroBytes()
{
    const QByteArray payload = compressBuffer(QByteArray());
    QCOMPARE(payload, QByteArray(4, '\0'));
    // Damaged input gives an empty result as well, so emptiness alone does not tell a valid empty
    // body from a failure. The hash in the name does.
    QVERIFY(decompressBuffer(payload).isEmpty());
    QCOMPARE(payloadNameOfBody(decompressBuffer(payload)), emptyHash + ".bin");
    // A published SHA-256 test value, which pins the name to lower-case hex plus ".bin"
    // independently of the code under test.
    QCOMPARE(payloadNameOfBody("abc"),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin"));
}

void TestCatalogue::shortLengthPrefixStillDecompresses()
{
    const QByteArray data = QByteArray("0123456789").repeated(1000);
    QByteArray compressed = compressBuffer(data);
    // The prefix now claims 1 byte for a stream of 10000. Without a limit it may only serve as a
    // hint for the buffer size, never as the point to stop at.
    compressed[0] = compressed[1] = compressed[2] = 0;
    compressed[3] = 1;
    QCOMPARE(decompressBuffer(compressed), data);
}

void TestCatalogue::decompressBadInput_data()
{
    QTest::addColumn<QByteArray>("input");
    const QByteArray good = compressBuffer(QByteArray("Kontovia").repeated(100));
    QByteArray flipped = good;
    // XOR with 0x55 changes four bits whatever the byte was, so the stream is sure to differ.
    flipped[good.size() / 2] = char(flipped.at(good.size() / 2) ^ 0x55);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray(1, 'x');
    // The length is passed explicitly because the literal starts with a zero byte. A plain
    // conversion from the C string would give an empty array and repeat the first row.
    QTest::newRow("four bytes") << QByteArray("\x00\x00\x00\x08", 4);
    QTest::newRow("prefix and garbage") << QByteArray("\x00\x00\x00\x08garbage!", 12);
    // Six bytes take the four of the closing checksum and two more before it.
    QTest::newRow("cut stream") << good.left(good.size() - 6);
    QTest::newRow("flipped byte") << flipped;
    // The four characters "not " stand where the length belongs and read as about 1.85 billion, so
    // a claimed size must not be believed.
    QTest::newRow("plain text") << QByteArray("not compressed at all");
}

void TestCatalogue::decompressBadInput()
{
    QFETCH(QByteArray, input);
    QVERIFY(decompressBuffer(input).isEmpty());
}

void TestCatalogue::decompressWithinALimit_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray data = QByteArray("Buchungssatz;").repeated(800);
    const QByteArray compressed = compressBuffer(data);
    // 13 * 800 = 10400 bytes. The limit counts uncompressed bytes and is inclusive: 10400 passes,
    // 10399 does not.
    const qint64 size = data.size();
    QTest::newRow("exactly the limit") << compressed << size << data;
    QTest::newRow("prefix one above") << compressed << size - 1 << QByteArray();
    // A prefix that is too small is no reason to refuse. The next row shows that it is no way
    // around the limit either, since the bytes produced are counted too.
    QTest::newRow("short prefix, within") << fixture::withPrefix(compressed, 1) << size << data;
    QTest::newRow("short prefix, stream one above") << fixture::withPrefix(compressed, 1) << size - 1 << QByteArray();
    QTest::newRow("zero prefix, stream above") << fixture::withPrefix(compressed, 0) << qint64(100) << QByteArray();
    // The prefix claims 10410 and the stream gives 10400. The claim has to stay within the limit
    // but need not be exact.
    QTest::newRow("long prefix, within") << fixture::withPrefix(compressed, quint32(size + 10)) << size + 10 << data;
    QTest::newRow("incompressible") << compressBuffer(noise(70000, 17)) << qint64(70000)
                                    << noise(70000, 17);
    // All data bytes could still be produced here, as only part of the checksum is gone. The
    // result must be empty all the same, because the stream never reaches its end.
    QTest::newRow("cut before the end mark") << compressed.left(compressed.size() - 3) << size << QByteArray();
    QTest::newRow("trailing bytes after the end mark") << compressed + "trailing" << size << data;
}

void TestCatalogue::decompressWithinALimit()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, limit);
    // Empty means that the input has to be refused.
    QFETCH(QByteArray, expected);
    const QByteArray output = decompressBuffer(input, limit);
    QCOMPARE(output, expected);
    // Fed piece by piece, as a download brings it, and after a false start: the same outcome.
    for (const int piece : {1, 3, 4097}) {
        // Pieces of 1 and 3 bytes split the four-byte prefix over several calls, so the inflater
        // has to collect it before it can compare it with the limit.
        StreamingInflater inflater(limit);
        // Up to 5000 bytes of the same input go in first and are then dropped. Anything that
        // survived restart(), such as the prefix, the output or its count, would spoil the
        // comparison below.
        inflater.feed(input.constData(), qMin(input.size(), 5000));
        inflater.restart();
        for (int at = 0; at < input.size(); at += piece)
            inflater.feed(input.constData() + at, qMin(piece, input.size() - at));
        QCOMPARE(inflater.finish(), expected);
    }
    // Where the limit allows it, the result is what qUncompress reads from the same bytes.
    if (!expected.isEmpty())
        QCOMPARE(output, qUncompress(input));
}

void TestCatalogue::bombsStopAtTheLimit_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("limit");
    // The limit is 1048576 bytes in each row. The first two prefixes exceed it and can be refused
    // before any inflating; the third equals it, so only counting the output stops that stream.
    QTest::newRow("prefix claims 100 MiB") << fixture::zeroBomb() << qint64(1 << 20);
    QTest::newRow("prefix claims 2 GiB") << fixture::withPrefix(fixture::zeroBomb(), 0x7ffffff0u) << qint64(1 << 20);
    QTest::newRow("prefix within, stream 100 MiB") << fixture::withPrefix(fixture::zeroBomb(), 1 << 20) << qint64(1 << 20);
}

void TestCatalogue::bombsStopAtTheLimit()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, limit);
    // Created before the call, so that the rise measured afterwards belongs to the decompression.
    const PeakMemory memory;
    // Checked before the skip, so the refusal itself is tested even where memory cannot be
    // measured.
    QVERIFY(decompressBuffer(input, limit).isEmpty());
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    // 16 MiB leaves room for the allowed 1 MiB of output and working buffers, but not for the 100
    // MiB of the stream.
    QVERIFY2(memory.riseKilobytes() < 16 * 1024, qPrintable(QString::number(memory.riseKilobytes())));
}

void TestCatalogue::compressedBoundCoversEveryBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray(1, 'x');
    QTest::newRow("incompressible") << noise(300000, 17);
    QTest::newRow("compressible") << QByteArray(300000, 'k');
}

void TestCatalogue::compressedBoundCoversEveryBody()
{
    QFETCH(QByteArray, body);
    const QByteArray compressed = compressBuffer(body, 9);
    // The bound has to include the four-byte prefix. For 300000 bytes it may exceed the body by
    // less than 128 + 600 = 728, and for the two smallest bodies by less than 128.
    QVERIFY(compressed.size() <= maxCompressedSize(body.size()));
    // The limit is the exact size of the body, which is 0 for the empty row.
    QCOMPARE(decompressBuffer(compressed, body.size()), body);
    // The incompressible body needs nearly all of it: the bound is not loose by much.
    QVERIFY(maxCompressedSize(body.size()) - body.size() < 128 + body.size() / 500);
}

void TestCatalogue::encodeFollowsTheHashRule()
{
    const EncodedCatalogue encoded = encodeCatalogue(fixtureCatalogue());
    QVERIFY(encoded.binary.startsWith("qbjs"));
    // The hash is taken over the binary before compression, so the name depends on the content and
    // not on how well it was compressed.
    QCOMPARE(encoded.hash, sha256Hex(encoded.binary));
    QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(encoded.hash).hasMatch());
    QCOMPARE(encoded.bodyFileName, encoded.hash + ".bin");
    QCOMPARE(encoded.pointer, encoded.bodyFileName.toUtf8());
    // 64 hex digits and the four characters of ".bin", without a line end.
    QCOMPARE(encoded.pointer.size(), 68);
    QCOMPARE(encoded.body, compressBuffer(encoded.binary, 9));
    QCOMPARE(cataloguePointerFileName(), QStringLiteral("info_v2.bin"));

    // Any change of the document changes the name of its body file.
    QJsonObject root = fixtureCatalogue().object();
    root["version"] = "2024.2";
    QVERIFY(encodeCatalogue(QJsonDocument(root)).hash != encoded.hash);
}

void TestCatalogue::encodedCatalogueDecodes()
{
    const QJsonDocument document = fixtureCatalogue();
    const EncodedCatalogue encoded = encodeCatalogue(document);
    QCOMPARE(catalogueFromBinary(encoded.binary), document);
    // Encoding again has to give the same bytes. Otherwise a catalogue that was merely read and
    // written back would get a new hash and a new file name.
    QCOMPARE(catalogueToBinary(catalogueFromBinary(encoded.binary)), encoded.binary);

    QJsonDocument decoded;
    QVERIFY(decodeServerCatalogue(encoded.pointer, encoded.body, &decoded));
    QCOMPARE(decoded, document);
    // The root's "data" is a list of groups, and each group has a "data" list of file entries.
    const QJsonArray entries = decoded.object()["data"].toArray().at(0).toObject()["data"].toArray();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.at(2).toObject()["sha256"].toString(), emptyHash);
    QVERIFY(entries.at(1).toObject()["time_r"].isNull());

    // The archive form takes the same body but has no pointer, so no hash is compared here.
    QCOMPARE(decodeArchiveCatalogue(encoded.body), document);
}

void TestCatalogue::serverPointer_data()
{
    QTest::addColumn<QByteArray>("pointer");
    QTest::addColumn<bool>("accepted");
    const EncodedCatalogue encoded = encodeCatalogue(fixtureCatalogue());
    const QByteArray hash = encoded.hash.toLatin1();
    QJsonObject other = fixtureCatalogue().object();
    other["version"] = "other";
    const QByteArray otherHash = encodeCatalogue(QJsonDocument(other)).hash.toLatin1();

    QTest::newRow("as written") << encoded.pointer << true;
    // The rule removes ".bin" wherever it stands, so the bare hash names the same body.
    QTest::newRow("bare hash") << hash << true;
    // The comparison is exact: line ends and spaces are not trimmed and upper case is not folded,
    // so a pointer file edited by hand is refused.
    QTest::newRow("line end") << QByteArray(hash + ".bin\n") << false;
    QTest::newRow("CR LF") << QByteArray(hash + ".bin\r\n") << false;
    QTest::newRow("leading space") << QByteArray(" " + hash + ".bin") << false;
    QTest::newRow("upper case") << QByteArray(hash.toUpper() + ".bin") << false;
    // A well-formed name that belongs to a different document, so the hash has to be computed and
    // not just checked for its shape.
    QTest::newRow("other body's hash") << QByteArray(otherHash + ".bin") << false;
    QTest::newRow("empty pointer") << QByteArray() << false;
    QTest::newRow("cut hash") << QByteArray(hash.left(63) + ".bin") << false;
}

void TestCatalogue::serverPointer()
{
    QFETCH(QByteArray, pointer);
    QFETCH(bool, accepted);
    const EncodedCatalogue encoded = encodeCatalogue(fixtureCatalogue());
    QJsonDocument decoded;
    QString expected;
    QCOMPARE(decodeServerCatalogue(pointer, encoded.body, &decoded, &expected), accepted);
    // A refusal leaves a null document, so a caller cannot go on with a body that did not match.
    QCOMPARE(decoded.isNull(), !accepted);
    // The last argument reports the hash that was looked for, even on refusal. For the line end
    // row that is the hash followed by the line feed, as only ".bin" is taken out.
    if (!accepted)
        QCOMPARE(expected, QString::fromUtf8(pointer).remove(".bin"));
}

void TestCatalogue::serverBodyDoesNotParse()
{
    // The hash matches the bytes, but they are no binary JSON: accepted by name, null document.
    const QByteArray binary = damagedCatalogueBinary();
    // Starts with a real document, so that the null check below proves the call replaced it.
    QJsonDocument decoded = fixtureCatalogue();
    // True says only that the hash matched. Callers have to test the document for null as well.
    QVERIFY(decodeServerCatalogue(payloadNameOfBody(binary).toUtf8(), compressBuffer(binary), &decoded));
    QVERIFY(decoded.isNull());

    // A body that does not decompress is empty bytes, whose hash is not the pointer's.
    const EncodedCatalogue encoded = encodeCatalogue(fixtureCatalogue());
    QVERIFY(!decodeServerCatalogue(encoded.pointer, encoded.body.left(20), &decoded));
}

void TestCatalogue::binaryBadInput_data()
{
    QTest::addColumn<QByteArray>("binary");
    const QByteArray good = catalogueToBinary(fixtureCatalogue());
    QByteArray badVersion = good;
    // The version follows the four-byte tag; the garbage row below shows the value 1 there, low
    // byte first.
    badVersion[4] = 2;
    QByteArray badOffset = good;
    // Overwrites the last 12 bytes and leaves the header intact, so the damage can only be found
    // by checking the content.
    for (int i = good.size() - 12; i < good.size(); ++i)
        badOffset[i] = char(0xff);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("tag only") << QByteArray("qbjs");
    QTest::newRow("header only") << good.left(8);
    QTest::newRow("truncated") << good.left(good.size() / 2);
    QTest::newRow("root size too large") << damagedCatalogueBinary();
    QTest::newRow("wrong version") << badVersion;
    QTest::newRow("offset table damaged") << badOffset;
    QTest::newRow("JSON text") << QByteArray("{\"data\": []}");
    // Tag and version are right and only what follows is nonsense. The 29 bytes are 4 + 4 + 21,
    // given explicitly because of the zeros inside.
    QTest::newRow("garbage") << QByteArray("qbjs\x01\x00\x00\x00garbagegarbagegarbage", 29);
}

void TestCatalogue::binaryBadInput()
{
    QFETCH(QByteArray, binary);
    QVERIFY(catalogueFromBinary(binary).isNull());
    // The same bytes inside a valid compressed body: decompression succeeds, and the parser still
    // has to refuse them.
    QVERIFY(decodeArchiveCatalogue(compressBuffer(binary)).isNull());
}

void TestCatalogue::archiveCatalogueBadInput()
{
    QVERIFY(decodeArchiveCatalogue(QByteArray()).isNull());
    QVERIFY(decodeArchiveCatalogue(QByteArray(4, '\0')).isNull());
    // Binary JSON that was never compressed. It must not be accepted as a shortcut, although its
    // content is valid.
    QVERIFY(decodeArchiveCatalogue(catalogueToBinary(fixtureCatalogue())).isNull());
    // The counterpart that has to succeed. Without it, a decoder that refused everything would
    // pass this test.
    QVERIFY(!decodeArchiveCatalogue(encodeCatalogue(fixtureCatalogue()).body).isNull());
}

QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
