/*
 * Builds offline archives in memory as test input: one valid archive and variants that are cut
 * short, altered or given false counts and lengths. An archive is a signature, year and record
 * count, then the records, then the compressed catalogue. Small helpers encode each piece with the
 * archive's stream version, and formatFixtures() joins, cuts or replaces the pieces. Records and
 * catalogue are derived from the same two bodies, so hashes and sizes agree unless a variant
 * breaks them on purpose.
 */
#include "formatfixtures.h"

#include "core/sha256.h"
#include "packages/catalogue.h"
#include "packages/compression.h"
#include "packages/offlinearchive.h"

#include <QBuffer>
#include <QDataStream>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>

namespace {

// Each call uses a stream of its own. QDataStream writes no header or padding, so pieces encoded
// apart and joined with + equal one continuous stream.
QByteArray encoded(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    out.setVersion(archiveStreamVersion);
    write(out);
    return bytes;
}

QByteArray text(const QString& value) { return encoded([&](QDataStream& s) { s << value; }); }
QByteArray int32(qint32 value) { return encoded([&](QDataStream& s) { s << value; }); }
QByteArray byteArray(const QByteArray& value) { return encoded([&](QDataStream& s) { s << value; }); }
// Writes a bare length prefix, letting a fixture announce more data than really follows.
QByteArray uint32(quint32 value) { return encoded([&](QDataStream& s) { s << value; }); }

QByteArray header(const QString& signature, qint32 year, qint32 count)
{
    return text(signature) + int32(year) + int32(count);
}

QByteArray record(const QString& hash, qint32 component, qint32 entry, const QByteArray& payload)
{
    return text(hash) + int32(component) + int32(entry) + byteArray(payload);
}

// Component 0 and entry 1 are positions in fixtureCatalogue(): its entries are the folder at 0,
// bin/a.txt at 1 and bin/empty.txt at 2. Reordering them there means changing these numbers too.
QByteArray recordA() { return record(sha256Hex(fixtureBodyA()), 0, 1, compressBuffer(fixtureBodyA())); }
QByteArray recordB() { return record(sha256Hex(fixtureBodyB()), 0, 2, compressBuffer(fixtureBodyB())); }
QByteArray catalogueBody() { return byteArray(encodeCatalogue(fixtureCatalogue()).body); }

// A fixed seed gives the same bytes on every run, so a failure can be repeated. The unsigned
// arithmetic wraps at 32 bits by design; seed 7 gives 0x6c as its first byte.
QByteArray pseudoRandom(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return bytes;
}

QByteArray withFlippedByte(QByteArray bytes, int index)
{
    // XOR with a value other than 0 changes the byte whatever it was, so the damage is certain.
    // The index must lie inside the array.
    bytes[index] = char(bytes.at(index) ^ 0x5a);
    return bytes;
}

QJsonObject fileEntry(const QString& path, const QByteArray& body)
{
    return QJsonObject{{"targetpath", path}, {"isdir", false}, {"sha256", sha256Hex(body)},
                       {"size", body.size()}, {"time_c", "2024-03-01T10:00:00"},
                       {"time_m", "2024-03-02T11:30:00"}, {"time_r", QJsonValue()}};
}

} // namespace

// 21 bytes repeated 40 times make 840 bytes, while body B covers the empty file.
QByteArray fixtureBodyA() { return QByteArray("Kontovia test body A\n").repeated(40); }
QByteArray fixtureBodyB() { return QByteArray(); }

QJsonDocument fixtureCatalogue()
{
    const QJsonObject folder{{"targetpath", "bin"}, {"isdir", true}, {"sha256", ""}, {"size", 0},
                             {"time_c", QJsonValue()}, {"time_m", QJsonValue()}, {"time_r", QJsonValue()}};
    const QJsonArray entries{folder, fileEntry("bin/a.txt", fixtureBodyA()),
                             fileEntry("bin/empty.txt", fixtureBodyB())};
    // Size and count are computed from the content: 840 + 0 bytes, and 3 entries because the
    // folder counts too.
    const QJsonObject component{{"name", "Programm"}, {"version", "1.0"}, {"type", "exec"},
                                {"subtype", 3}, {"os", ""}, {"bit64", true}, {"beta", false},
                                {"cert", false}, {"active", ""}, {"disable", ""},
                                {"size", fixtureBodyA().size() + fixtureBodyB().size()},
                                {"count", entries.size()}, {"data", entries}};
    return QJsonDocument(QJsonObject{{"version", "2024.1"}, {"main_info", QJsonArray()},
                                     {"data", QJsonArray{component}}});
}

QByteArray damagedCatalogueBinary()
{
    // Bytes 8..11 hold the root's size (little-endian); make it exceed the data.
    QByteArray binary = catalogueToBinary(fixtureCatalogue());
    // Bytes 9 and 10 are the middle ones of the size, so it becomes at least 0x7f7f00, or 8355584.
    // The caller compresses the result afresh, so the damage lies in the catalogue's structure and
    // not in the compression.
    binary[9] = char(0x7f);
    binary[10] = char(0x7f);
    return binary;
}

QVector<FormatFixture> formatFixtures()
{
    const QString signature = archiveSignature();
    const QByteArray head = header(signature, 2024, 2);
    const QByteArray records = recordA() + recordB();
    const QByteArray valid = head + records + catalogueBody();
    // Offset just behind the last record, from which the cuts around the second payload and the
    // catalogue are measured.
    const int recordsEnd = head.size() + records.size();
    QByteArray damagedBodyRecord = compressBuffer(fixtureBodyA());
    damagedBodyRecord = withFlippedByte(damagedBodyRecord, damagedBodyRecord.size() / 2);
    QByteArray damagedZlibCatalogue = encodeCatalogue(fixtureCatalogue()).body;
    damagedZlibCatalogue = withFlippedByte(damagedZlibCatalogue, damagedZlibCatalogue.size() / 2);

    // Cut points fall inside a field where possible: signature size + 2 splits the year, and + 6
    // splits the count after the year's 4 bytes. A hash of 64 UTF-16 characters takes 128 bytes,
    // so a length of 127 ends in the middle of a character.
    return {
        {"valid.dat", valid},
        {"empty.dat", QByteArray()},
        {"garbage.dat", pseudoRandom(300, 7)},
        {"other-signature.dat",
         header("00000000-0000-0000-0000-000000000000", 2024, 2) + records + catalogueBody()},
        {"count-zero.dat", header(signature, 2023, 0) + catalogueBody()},
        {"duplicate-hash.dat", head + recordA() + record(sha256Hex(fixtureBodyA()), 0, 3,
                                                         compressBuffer(fixtureBodyA()))
                                   + catalogueBody()},
        {"huge-count.dat", header(signature, 2024, 0x7fffffff) + records + catalogueBody()},
        {"huge-count-no-records.dat", header(signature, 2024, 0x7fffffff)},
        {"negative-count.dat", header(signature, 2024, -1) + records + catalogueBody()},
        {"truncated-signature.dat", valid.left(40)},
        {"truncated-year.dat", valid.left(text(signature).size() + 2)},
        {"truncated-count.dat", valid.left(text(signature).size() + 6)},
        {"truncated-first-hash.dat", valid.left(head.size() + 50)},
        {"truncated-second-payload.dat", valid.left(recordsEnd - 3)},
        {"truncated-before-catalogue.dat", valid.left(recordsEnd)},
        {"truncated-catalogue.dat", valid.left(valid.size() - 10)},
        {"huge-payload-length.dat",
         head + text(sha256Hex(fixtureBodyA())) + int32(0) + int32(1) + uint32(0x40000000)
             + pseudoRandom(10, 3)},
        {"huge-hash-length.dat", head + uint32(0x7ffffffe) + pseudoRandom(64, 5)},
        {"odd-hash-length.dat", head + uint32(127) + valid.mid(head.size() + 4)},
        {"huge-catalogue-length.dat", head + records + uint32(0x7ffffff0) + pseudoRandom(10, 9)},
        {"damaged-payload.dat", head + record(sha256Hex(fixtureBodyA()), 0, 1, damagedBodyRecord)
                                    + recordB() + catalogueBody()},
        {"damaged-catalogue.dat", head + records + byteArray(compressBuffer(damagedCatalogueBinary()))},
        {"damaged-catalogue-stream.dat", head + records + byteArray(damagedZlibCatalogue)},
    };
}
