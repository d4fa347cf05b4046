/*
 * Pins the binary format of the offline archive and the way writer and reader treat it. The sample
 * helpers supply records and a matching catalogue, writeArchive() puts them in a file and
 * readAll() collects what the reader's handler receives. An archive is a header with signature,
 * year and record count, then the records, then the catalogue at the very end. The writer
 * therefore has to be opened, given its records and finished in that order, and the reader has to
 * get past the records to reach the catalogue. The remaining tests cover early stops, cut files,
 * failed opens and writes, and records that contradict the catalogue.
 */
#include "core/sha256.h"
#include "packages/catalogue.h"
#include "packages/compression.h"
#include "packages/offlinearchive.h"
#include "testsupport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// Expected encodings, spelled out byte by byte rather than through QDataStream.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, reinterpret_cast<uchar*>(bytes.data()));
    return bytes;
}

// The length in front counts bytes, not characters: a hash of 64 hex digits gets the prefix 128
// (0x80). Each character follows with its high byte first.
QByteArray utf16beText(const QString& text)
{
    QByteArray bytes = be32(quint32(text.size() * 2));
    // The low byte is wrapped in a QByteArray so that + joins bytes; two plain chars would be
    // added as integers.
    for (const QChar c : text)
        bytes += char(c.unicode() >> 8) + QByteArray(1, char(c.unicode() & 0xff));
    return bytes;
}

struct Record {
    QString hash;
    qint32 component;
    qint32 entry;
    QByteArray body;
};

// The set holds the awkward cases: an empty body, one of 70000 bytes, which is more than 16 bits
// can count, and the same body twice under different component and entry numbers.
QVector<Record> sampleRecords()
{
    const QByteArray a = QByteArray("Mandant 1;Konto 1200\n").repeated(300);
    const QByteArray empty;
    const QByteArray c = QByteArray(70000, 'k');
    return {{sha256Hex(a), 0, 1, a}, {sha256Hex(empty), 0, 2, empty},
            {sha256Hex(c), 1, 0, c}, {sha256Hex(a), 1, 3, a}};
}

// A catalogue that names the sample records' bodies, as the builder writes it with them.
QByteArray sampleCatalogueBody()
{
    QJsonArray entries;
    // entries.size() is read before the append, so the target paths run from "0" to "3". All four
    // entries sit in one component although two records carry component 1, so the records' numbers
    // are not positions in this catalogue; the hash is what links them.
    for (const Record& r : sampleRecords())
        entries.append(QJsonObject{{"targetpath", QString::number(entries.size())}, {"isdir", false},
                                   {"sha256", r.hash}, {"size", r.body.size()}});
    const QJsonObject component{{"name", "Programm"}, {"count", entries.size()}, {"data", entries}};
    return encodeCatalogue(QJsonDocument(QJsonObject{{"version", "2024.1"}, {"data", QJsonArray{component}}})).body;
}

// Stops at the first failing step, in which case the file gets no catalogue. With no records it
// still writes header and catalogue.
bool writeArchive(const QString& path, qint32 year, const QVector<Record>& records)
{
    OfflineArchiveWriter writer;
    if (!writer.open(path, year))
        return false;
    for (const Record& r : records)
        if (!writer.appendRecord(r.hash, r.component, r.entry, compressBuffer(r.body)))
            return false;
    return writer.finish(sampleCatalogueBody());
}

// The handler stores a record before it decides whether to go on, so stopAfter = 1 returns one
// record. The default -1 equals no size, and reading runs to the end.
QVector<Record> readAll(const QString& path, ArchiveReadResult* result, int stopAfter = -1)
{
    QVector<Record> records;
    *result = readOfflineArchive(path, [&](const QString& hash, qint32 component, qint32 entry,
                                           const QByteArray& body) {
        records.append({hash, component, entry, body});
        return records.size() != stopAfter;
    });
    return records;
}

} // namespace

class TestOfflineArchive : public QObject
{
    Q_OBJECT
private slots:
    void layoutByteForByte();
    void countFieldFollowsEachRecord();
    void releaseWithoutFiles();
    void roundTrip();
    void handlerStops_data();
    void handlerStops();
    void openCreatesFolders();
    void openFailures();
    void writeFailureIsReported();
    void readerCannotOpen();
    void recordsBoundByTheCatalogue();
};

// Offsets for one record: signature length 0, signature 4, year 76, count 80, hash length 84, hash
// 88, component 216, entry 220, payload length 224, payload 228, then the catalogue with its own
// length.
void TestOfflineArchive::layoutByteForByte()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("archive.dat");
    const QByteArray body = "Kontovia";
    const QString hash = sha256Hex(body);
    const QByteArray payload = compressBuffer(body);
    const QByteArray catalogue = sampleCatalogueBody();

    OfflineArchiveWriter writer;
    QVERIFY(writer.open(path, 2024));
    QVERIFY(writer.isOpen());
    // This hash is not in the sample catalogue; the writer accepts it, as matching the two is left
    // to the reader.
    QVERIFY(writer.appendRecord(hash, 1, 4, payload));
    QCOMPARE(writer.recordCount(), 1);
    QVERIFY(writer.finish(catalogue));
    QVERIFY(!writer.isOpen());

    const QByteArray bytes = readFile(path);
    QByteArray expected;
    // 0x48 is 72 bytes, or 36 characters of two bytes, which makes the field 76 bytes long. The
    // length is spelled out here and the helper's own prefix dropped by mid(4), so the two cannot
    // be wrong together.
    expected += QByteArray::fromHex("00000048");
    expected += utf16beText(archiveSignature()).mid(4);
    QCOMPARE(bytes.left(76), expected);
    QCOMPARE(bytes.mid(5, 3), QByteArray("\x39\x00\x65", 3)); // "9e" in UTF-16BE
    // 0x7e8 is 2024, the year passed to open().
    QCOMPARE(bytes.mid(76, 4), QByteArray::fromHex("000007e8"));
    QCOMPARE(bytes.mid(80, 4), QByteArray::fromHex("00000001"));
    QCOMPARE(bytes.mid(84, 4), QByteArray::fromHex("00000080"));
    QCOMPARE(bytes.mid(84, 132), utf16beText(hash));
    QCOMPARE(bytes.mid(216, 8), QByteArray::fromHex("0000000100000004"));
    QCOMPARE(bytes.mid(224, 4 + payload.size()), be32(payload.size()) + payload);
    const int catalogueAt = 228 + payload.size();
    // mid() without a length takes everything up to the end, so this also shows that nothing
    // follows the catalogue.
    QCOMPARE(bytes.mid(catalogueAt), be32(catalogue.size()) + catalogue);
}

void TestOfflineArchive::countFieldFollowsEachRecord()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("archive.dat");
    OfflineArchiveWriter writer;
    QVERIFY(writer.open(path, 0));
    const QVector<Record> records = sampleRecords();
    // The header alone: 76 bytes of signature, 4 of year and 4 of record count.
    qint64 expectedSize = 84;
    for (int i = 0; i < records.size(); ++i) {
        const QByteArray payload = compressBuffer(records[i].body);
        QVERIFY(writer.appendRecord(records[i].hash, records[i].component, records[i].entry, payload));
        // On disk, not only in a buffer: a build stopped here leaves a consistent count.
        const QByteArray bytes = readFile(path);
        // Hash length, 64 hash characters in UTF-16, component and entry, payload length: 144
        // bytes per record besides the payload.
        expectedSize += 4 + 128 + 8 + 4 + payload.size();
        QCOMPARE(bytes.mid(80, 4), be32(i + 1));
        QCOMPARE(qint64(bytes.size()), expectedSize);
    }
    QVERIFY(writer.finish(sampleCatalogueBody()));
}

void TestOfflineArchive::releaseWithoutFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("empty.dat");
    QVERIFY(writeArchive(path, 0, {}));
    const QByteArray catalogue = sampleCatalogueBody();
    const QByteArray bytes = readFile(path);
    // With year 0 and no records, two zero fields are followed directly by the catalogue's length
    // and bytes.
    QCOMPARE(bytes.mid(76), be32(0) + be32(0) + be32(catalogue.size()) + catalogue);

    ArchiveReadResult result;
    QVERIFY(readAll(path, &result).isEmpty());
    QCOMPARE(result.outcome, ArchiveReadResult::Read);
    QVERIFY(!result.streamError);
    QVERIFY(result.catalogue.isLoaded());
}

void TestOfflineArchive::roundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("archive.dat");
    const QVector<Record> written = sampleRecords();
    QVERIFY(writeArchive(path, 2025, written));

    ArchiveReadResult result;
    const QVector<Record> read = readAll(path, &result);
    QCOMPARE(result.outcome, ArchiveReadResult::Read);
    QCOMPARE(result.catalogueYear, 2025);
    QCOMPARE(result.recordCount, written.size());
    QCOMPARE(result.recordsDelivered, written.size());
    QVERIFY(!result.streamError);
    QVERIFY(!result.stoppedByHandler);
    // Both sides are compared after decoding, so the test does not depend on how the reader holds
    // the catalogue in binary form.
    QCOMPARE(catalogueFromBinary(result.catalogueBinary), decodeArchiveCatalogue(sampleCatalogueBody()));
    // The typed catalogue comes with it, read once.
    const Catalogue expected = Catalogue::fromDocument(decodeArchiveCatalogue(sampleCatalogueBody()));
    QVERIFY2(result.catalogue.isLoaded(), qPrintable(result.catalogueError));
    QCOMPARE(result.catalogue.components().size(), expected.components().size());
    QCOMPARE(result.catalogue.version(), expected.version());
    QCOMPARE(read.size(), written.size());
    for (int i = 0; i < read.size(); ++i) {
        QCOMPARE(read[i].hash, written[i].hash);
        QCOMPARE(read[i].component, written[i].component);
        QCOMPARE(read[i].entry, written[i].entry);
        QCOMPARE(read[i].body, written[i].body);
    }
}

// A stop is not an error: the reader still passes over the remaining records to fetch the
// catalogue behind them. If those records are cut short, the stream error must show and no
// catalogue is loaded.
void TestOfflineArchive::handlerStops_data()
{
    QTest::addColumn<int>("stopAfter");
    QTest::addColumn<bool>("cutInRecords");
    QTest::addColumn<bool>("streamError");
    QTest::addColumn<bool>("catalogueRead");
    QTest::newRow("after the first") << 1 << false << false << true;
    // There are four sample records, so nothing is left to skip, but the stop still has to be
    // reported.
    QTest::newRow("after the last") << 4 << false << false << true;
    QTest::newRow("skipped records cut short") << 1 << true << true << false;
}

void TestOfflineArchive::handlerStops()
{
    QFETCH(int, stopAfter);
    QFETCH(bool, cutInRecords);
    QFETCH(bool, streamError);
    QFETCH(bool, catalogueRead);
    QTemporaryDir dir;
    const QString path = dir.filePath("archive.dat");
    QVERIFY(writeArchive(path, 2024, sampleRecords()));
    const QByteArray full = readFile(path);
    // Cutting into the last payload leaves the delivered record intact.
    const int cut = cutInRecords ? sampleCatalogueBody().size() + 4 + 10 : 0;
    QVERIFY(writeFile(path, full.left(full.size() - cut)));

    ArchiveReadResult result;
    // In the cut row the first record arrives although no catalogue can be read: without the Skip
    // argument, the reader does not hold records back for that.
    QCOMPARE(readAll(path, &result, stopAfter).size(), stopAfter);
    QCOMPARE(result.recordsDelivered, stopAfter);
    QVERIFY(result.stoppedByHandler);
    QCOMPARE(result.streamError, streamError);
    QCOMPARE(result.catalogue.isLoaded(), catalogueRead);
}

void TestOfflineArchive::openCreatesFolders()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a/b/c/archive.dat");
    QVERIFY(writeFile(dir.filePath("old.dat"), QByteArray(5000, 'x')));
    QVERIFY(writeArchive(path, 1, {}));
    QVERIFY(QFileInfo(path).isFile());
    // An existing file is truncated, not overwritten in place.
    QVERIFY(writeArchive(dir.filePath("old.dat"), 1, {}));
    // Year, records and catalogue are the same for both files, so any remainder of the 5000 old
    // bytes would show up as a difference.
    QCOMPARE(readFile(dir.filePath("old.dat")), readFile(path));
}

void TestOfflineArchive::openFailures()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("file"), "x"));
    OfflineArchiveWriter writer;
    QString error;
    // "file" is a regular file, so no folder of that name can be created for the archive.
    QVERIFY(!writer.open(dir.filePath("file/archive.dat"), 2024, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!writer.isOpen());
    // Cleared so that the message of the first failure cannot satisfy the check of the second.
    error.clear();
    // The path is an existing folder, which cannot be opened as a file for writing.
    QVERIFY(!writer.open(dir.path(), 2024, &error));
    QVERIFY(!error.isEmpty());
    // After a failed open, the writer has to refuse records and the catalogue instead of
    // pretending success.
    QVERIFY(!writer.appendRecord(sha256Hex("x"), 0, 0, compressBuffer("x")));
    QVERIFY(!writer.finish(sampleCatalogueBody()));
}

void TestOfflineArchive::writeFailureIsReported()
{
    if (!QFileInfo::exists("/dev/full"))
        QSKIP("needs /dev/full");
    // Writes to /dev/full fail once the buffer is flushed, and it cannot seek to the count.
    OfflineArchiveWriter writer;
    QVERIFY(writer.open("/dev/full", 2024));
    QVERIFY(!writer.finish(sampleCatalogueBody()));

    OfflineArchiveWriter seeking;
    QVERIFY(seeking.open("/dev/full", 2024));
    // Unlike finish() above, this fails at the first record, because the count in the header has
    // to be updated after it.
    QVERIFY(!seeking.appendRecord(sha256Hex("x"), 0, 0, compressBuffer("x")));
    QVERIFY(!seeking.statusOk());
    // The failure sticks: once a record was lost, finish() must not report a complete archive.
    QVERIFY(!seeking.finish(sampleCatalogueBody()));
}

void TestOfflineArchive::readerCannotOpen()
{
    QTemporaryDir dir;
    ArchiveReadResult result;
    QVERIFY(readAll(dir.filePath("missing.dat"), &result).isEmpty());
    QCOMPARE(result.outcome, ArchiveReadResult::OpenFailed);
    QVERIFY(!result.errorText.isEmpty());
    QVERIFY(!result.catalogue.isLoaded());

    // The same result object is used again; readAll() overwrites it as a whole, so nothing of the
    // first attempt is left in it.
    QVERIFY(readAll(dir.path(), &result).isEmpty());
    QCOMPARE(result.outcome, ArchiveReadResult::OpenFailed);
}

void TestOfflineArchive::recordsBoundByTheCatalogue()
{
    // The catalogue gives a's hash its size and names nothing else; the records claim otherwise.
    const QByteArray a = QByteArray("Mandant 1;Konto 1200\n").repeated(300);
    // a has 21 * 300 = 6300 bytes, so this body has 6308, eight more than the catalogue allows for
    // the hash.
    const QByteArray bigger = a + "one more";
    const QJsonArray entries{QJsonObject{{"targetpath", "a"}, {"isdir", false}, {"sha256", sha256Hex(a)},
                                         {"size", a.size()}}};
    const QJsonObject component{{"name", "Programm"}, {"data", entries}};
    const QByteArray catalogue = encodeCatalogue(QJsonDocument(QJsonObject{{"data", QJsonArray{component}}})).body;
    QByteArray lyingPrefix = compressBuffer(bigger);
    // Overwrites the first four bytes of the payload, so that it announces 6300 bytes while its
    // compressed data still yields 6308. A reader that trusted the announced size would miss this.
    qToBigEndian(quint32(a.size()), reinterpret_cast<uchar*>(lyingPrefix.data()));
    QTemporaryDir dir;
    const QString path = dir.filePath("archive.dat");
    OfflineArchiveWriter writer;
    QVERIFY(writer.open(path, 2024));
    // Four records: a correct one, one that is openly too long, one too long behind a false size,
    // and one whose hash the catalogue does not name.
    QVERIFY(writer.appendRecord(sha256Hex(a), 0, 0, compressBuffer(a)));
    QVERIFY(writer.appendRecord(sha256Hex(a), 0, 1, compressBuffer(bigger)));
    QVERIFY(writer.appendRecord(sha256Hex(a), 0, 2, lyingPrefix));
    QVERIFY(writer.appendRecord(sha256Hex("unnamed"), 0, 3, compressBuffer("unnamed")));
    QVERIFY(writer.finish(catalogue));

    ArchiveReadResult result;
    const QVector<Record> read = readAll(path, &result);
    QCOMPARE(result.recordCount, 4);
    // The two oversized records are still delivered, but with an empty body, so the handler learns
    // which entry is affected. The unnamed one is skipped without a call. None of this counts as a
    // stream error, since the records' framing is intact.
    QCOMPARE(result.recordsDelivered, 3);
    QCOMPARE(result.recordsSkipped, 1);
    QVERIFY(!result.streamError);
    QCOMPARE(read.size(), 3);
    QCOMPARE(read[0].body, a);
    QCOMPARE(read[1].entry, 1);
    QVERIFY(read[1].body.isEmpty()); // more than its size: as if damaged
    QCOMPARE(read[2].entry, 2);
    QVERIFY(read[2].body.isEmpty());

    // Without a readable catalogue the start-up takes none of the records.
    QVERIFY(writeFile(path, readFile(path).left(readFile(path).size() - 10)));
    int delivered = 0;
    // The handler's result is always true, so a count of 0 comes from the Skip mode and not from
    // an early stop.
    result = readOfflineArchive(path, [&](const QString&, qint32, qint32, const QByteArray&) { return ++delivered > 0; },
                                UncataloguedRecords::Skip);
    QVERIFY(!result.catalogue.isLoaded());
    QCOMPARE(delivered, 0);
    QCOMPARE(result.recordsDelivered, 0);
}

QTEST_GUILESS_MAIN(TestOfflineArchive)
#include "tst_offlinearchive.moc"
