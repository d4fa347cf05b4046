/*
 * Reads a committed set of sound and damaged archive files and checks what the reader makes of
 * each. The first test ties the files to the generator that describes them, so the expectations of
 * the later tests rest on known bytes. The table-driven test then compares outcome, stream error,
 * catalogue and record counts for each file. The last one, on Linux, repeats the reading of files
 * with huge claimed sizes under an address-space limit. Both reading tests go through one helper,
 * which counts the bodies whose hash is right.
 */
#include "core/sha256.h"
#include "formatfixtures.h"
#include "packages/catalogue.h"
#include "packages/offlinearchive.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Keeps the reader's own report beside a count made independently of it, so a record that was
// delivered but is damaged shows up as a difference between the two.
struct Reading {
    ArchiveReadResult result;
    int intactBodies = 0;
};

// The handler hashes each body and returns true even on a mismatch. Reading therefore goes on past
// a damaged record, and damagedArchives() can require that stoppedByHandler stays false.
Reading readFixture(const QString& name)
{
    Reading reading;
    reading.result = readOfflineArchive(fixturePath("formats/" + name),
                                        [&](const QString& hash, qint32, qint32, const QByteArray& body) {
                                            if (sha256Hex(body) == hash)
                                                ++reading.intactBodies;
                                            return true;
                                        });
    return reading;
}

#ifdef Q_OS_LINUX
// The first field of statm is the total virtual size in pages, so it is multiplied by the page
// size to get bytes. A failed open gives -1 and an unreadable field gives 0; the caller's check
// for a positive value stops on both.
qint64 addressSpaceInUse()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(0).toLongLong() * sysconf(_SC_PAGESIZE);
}
#endif

} // namespace

class TestFormatCorpus : public QObject
{
    Q_OBJECT
private slots:
    void corpusIsReproducible();
    void damagedArchives_data();
    void damagedArchives();
    void claimedSizesDoNotAllocate_data();
    void claimedSizesDoNotAllocate();
};

// Works in both directions: the loop finds a fixture whose committed bytes differ from the
// generator, and the name comparison finds a .dat file that no generator entry accounts for.
void TestFormatCorpus::corpusIsReproducible()
{
    QStringList expectedNames;
    for (const FormatFixture& fixture : formatFixtures()) {
        expectedNames << fixture.name;
        QVERIFY2(readFile(fixturePath("formats/" + fixture.name)) == fixture.bytes,
                 qPrintable(fixture.name + " differs from its generator; run kv_make_format_fixtures"));
    }
    QStringList committed = QDir(fixturePath("formats")).entryList({"*.dat"}, QDir::Files);
    // Both lists are sorted the same way, since the generator's order need not be the directory's
    // order.
    expectedNames.sort();
    committed.sort();
    QCOMPARE(committed, expectedNames);
}

void TestFormatCorpus::damagedArchives_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<bool>("streamError");     // C
    QTest::addColumn<bool>("catalogueRead");   // not D
    QTest::addColumn<int>("delivered");
    QTest::addColumn<int>("intact");
    // The outcomes travel through the table as plain int, which QFETCH can handle without a
    // metatype declared for the enum.
    const int read = ArchiveReadResult::Read;
    const int wrong = ArchiveReadResult::WrongSignature;
    auto row = [](const char* file, int outcome, bool c, bool catalogue, int delivered, int intact) {
        QTest::newRow(file) << QString::fromLatin1(file) << outcome << c << catalogue << delivered << intact;
    };
    row("valid.dat", read, false, true, 2, 2);
    row("count-zero.dat", read, false, true, 0, 0);
    row("duplicate-hash.dat", read, false, true, 2, 2);
    row("empty.dat", wrong, false, false, 0, 0);
    row("garbage.dat", wrong, false, false, 0, 0);
    row("other-signature.dat", wrong, false, false, 0, 0);
    row("truncated-signature.dat", wrong, false, false, 0, 0);
    row("truncated-year.dat", read, true, false, 0, 0);
    row("truncated-count.dat", read, true, false, 0, 0);
    row("truncated-first-hash.dat", read, true, false, 0, 0);
    // Records are handed over as they are read, so the one before the cut still counts as
    // delivered.
    row("truncated-second-payload.dat", read, true, false, 1, 1);
    row("truncated-before-catalogue.dat", read, false, false, 2, 2);
    row("truncated-catalogue.dat", read, false, false, 2, 2);
    // The false count does not hold back the two real records; the error comes when the reader
    // looks for a third.
    row("huge-count.dat", read, true, false, 2, 2);
    row("huge-count-no-records.dat", read, true, false, 0, 0);
    row("negative-count.dat", read, false, false, 0, 0);
    row("huge-payload-length.dat", read, true, false, 0, 0);
    row("huge-hash-length.dat", read, true, false, 0, 0);
    row("odd-hash-length.dat", read, true, false, 0, 0);
    row("huge-catalogue-length.dat", read, false, false, 2, 2);
    // A payload that does not decompress arrives as empty bytes; the hash check catches it later.
    row("damaged-payload.dat", read, false, true, 2, 1);
    row("damaged-catalogue.dat", read, false, false, 2, 2);
    row("damaged-catalogue-stream.dat", read, false, false, 2, 2);
}

void TestFormatCorpus::damagedArchives()
{
    QFETCH(QString, file);
    QFETCH(int, outcome);
    QFETCH(bool, streamError);
    QFETCH(bool, catalogueRead);
    QFETCH(int, delivered);
    QFETCH(int, intact);
    const Reading reading = readFixture(file);
    QCOMPARE(int(reading.result.outcome), outcome);
    QCOMPARE(reading.result.streamError, streamError);
    QCOMPARE(reading.result.catalogue.isLoaded(), catalogueRead);
    QCOMPARE(reading.result.recordsDelivered, delivered);
    QCOMPARE(reading.intactBodies, intact);
    QVERIFY(!reading.result.stoppedByHandler);
    if (catalogueRead)
        QCOMPARE(catalogueFromBinary(reading.result.catalogueBinary), fixtureCatalogue());
    // The year is checked even after a stream error, as long as it was read whole. That is why the
    // file cut inside the year is left out.
    if (outcome == ArchiveReadResult::Read && !file.startsWith("truncated-year"))
        QCOMPARE(reading.result.catalogueYear, file == "count-zero.dat" ? 2023 : 2024);
}

void TestFormatCorpus::claimedSizesDoNotAllocate_data()
{
    QTest::addColumn<QString>("file");
    for (const char* file : {"huge-count.dat", "huge-count-no-records.dat", "huge-payload-length.dat",
                             "huge-hash-length.dat", "huge-catalogue-length.dat"})
        QTest::newRow(file) << QString::fromLatin1(file);
}

void TestFormatCorpus::claimedSizesDoNotAllocate()
{
#ifdef Q_OS_LINUX
    if (builtWithAddressSanitizer())
        QSKIP("AddressSanitizer reserves address space beyond any small limit");
    QFETCH(QString, file);
    // Each file claims 1 to 2 GiB; with the address space capped at 256 MiB above the current
    // use, reading must not try to reserve what the file only claims.
    const qint64 inUse = addressSpaceInUse();
    QVERIFY(inUse > 0);
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_AS, &previous), 0);
    rlimit capped = previous;
    capped.rlim_cur = rlim_t(inUse + (256 << 20));
    // An existing soft limit that is already lower stays in force, so the test does not loosen it.
    if (previous.rlim_cur != RLIM_INFINITY && previous.rlim_cur < capped.rlim_cur)
        capped.rlim_cur = previous.rlim_cur;
    QCOMPARE(setrlimit(RLIMIT_AS, &capped), 0);
    bool capEffective = false;
    try {
        // Probes the cap: 1 GiB cannot fit into the 256 MiB of headroom, so this must throw.
        // Without the probe, a limit that had no effect would let the test pass without proving
        // anything.
        QByteArray tooLarge(1 << 30, Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        capEffective = true;
    }
    bool allocationFailed = false;
    Reading reading;
    try {
        reading = readFixture(file);
    } catch (const std::bad_alloc&) {
        // The failure is only noted here, because a failing check inside the handler would leave
        // the function with the cap still set.
        allocationFailed = true;
    }
    // The old limit comes back before the results are checked. A failing QVERIFY returns at once,
    // and the cap would then stay on for the following rows.
    QCOMPARE(setrlimit(RLIMIT_AS, &previous), 0);
    QVERIFY(capEffective);
    QVERIFY(!allocationFailed);
    QCOMPARE(reading.result.outcome, ArchiveReadResult::Read);
    QVERIFY(!reading.result.catalogue.isLoaded());
#else
    QSKIP("address-space limits are a Linux facility here");
#endif
}

QTEST_GUILESS_MAIN(TestFormatCorpus)
#include "tst_formatcorpus.moc"
