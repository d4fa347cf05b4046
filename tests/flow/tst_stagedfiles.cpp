/*
 * Checks the staging store that keeps many bodies back to back in one file and finds them again
 * through records. appendBody reports the offset at which a body begins, and that offset together
 * with a length makes up a StagedFile, from which readBody or StagedBodyReader gets the bytes
 * back. The records sit in a StagedFileMap under a text key that several may share, so a pair of
 * numbers tells them apart and a flag marks the needed ones. Each test builds its own file or map,
 * so the tests do not depend on each other's order.
 */
#include "flow/stagedfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <csignal>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <unistd.h>
#endif

// Lets a StagedFile travel in a QVariant, which the "record" column of readInPieces_data needs.
Q_DECLARE_METATYPE(StagedFile)

class TestStagedFiles : public QObject
{
    Q_OBJECT
private slots:
    void appendAndReadBack();
    void noNameInTheTemporaryFolder();
    void emptyBodyWritesNothing();
    void sameKeyKeptApart();
    void neededMarks();
    void foldersComeFirst();
    void manyRecordsOfOneKey();
    void copiesChangeApart();
    void appendAfterReadsLandsAtEnd();
    void shortWriteFails_data();
    void shortWriteFails();
    void readInPieces_data();
    void readInPieces();
};

namespace {
#ifdef Q_OS_UNIX
// Caps the size of files this process writes; a write past the cap comes back short.
class FileSizeCap
{
public:
    explicit FileSizeCap(rlim_t bytes)
    {
        // Comes before the limit is lowered: by default SIGXFSZ ends the process, while an ignored
        // one lets the write return an error that the test can see.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous);
        // Only the soft limit changes. The hard limit stays as it was, so the destructor may raise
        // the soft one again without special rights.
        rlimit capped = previous;
        capped.rlim_cur = bytes;
        ok = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    // The limit goes back first and the handler second, so no write can meet the cap while the
    // signal's earlier action is in force.
    ~FileSizeCap()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    // A constructor has no return value, so the test asks here whether the cap took hold before it
    // relies on it.
    bool ok = false;

private:
    rlimit previous = {};
    void (*previousHandler)(int) = nullptr;
};
#endif
}

void TestStagedFiles::appendAndReadBack()
{
    StagingFile file;
    qint64 offset = -1;
    QVERIFY(appendBody(file, "hello", &offset));
    // A default-constructed handle counts as having no file, so the first append must have opened
    // one.
    QVERIFY(file);
    QCOMPARE(offset, qint64(0));
    QVERIFY(appendBody(file, "world!", &offset));
    QCOMPARE(offset, qint64(5));
    StagedFile record;
    record.offset = 5;
    record.length = 6;
    QCOMPARE(readBody(file, record), QByteArray("world!"));
    record.length = 100; // past the end: a short read, which the hash check later catches
    QCOMPARE(readBody(file, record), QByteArray("world!"));
}

void TestStagedFiles::noNameInTheTemporaryFolder()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows gives the staging file a name that the system deletes with its last handle");
#else
    // A staging file that has a name there would outlive a killed process.
    QTemporaryDir temporary;
    const QByteArray previous = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    StagingFile file;
    qint64 offset = -1;
    // The result is only stored here. A failing QVERIFY returns from the function at once and
    // would leave TMPDIR pointing at a folder that is about to be deleted.
    const bool appended = appendBody(file, "staged body", &offset);
    qputenv("TMPDIR", previous);
    QVERIFY(appended);
    // Hidden and System belong to the filter, or a dot file or special file left in the folder
    // would go unnoticed.
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    QCOMPARE(readBody(file, StagedFile{offset, 11, 0, 0, true}), QByteArray("staged body"));
    // The file lives in the temporary folder all the same: its space is taken from there.
    char target[4096] = {};
    const QByteArray descriptorLink = "/proc/self/fd/" + QByteArray::number(file->handle());
    // readlink writes no terminating zero. The zeroed buffer and the byte held back supply it.
    QVERIFY(::readlink(descriptorLink.constData(), target, sizeof target - 1) > 0);
    const QString opened = QFile::decodeName(target);
    // The link in /proc shows the resolved path, so the folder is resolved too in case it is
    // reached through a symbolic link. The added slash keeps a sibling folder with the same
    // beginning from matching.
    QVERIFY2(opened.startsWith(QFileInfo(temporary.path()).canonicalFilePath() + "/"), qPrintable(opened));
#endif
}

void TestStagedFiles::emptyBodyWritesNothing()
{
    StagingFile file;
    qint64 offset = -1;
    // An empty body still gets a valid offset, the current end of the file: 0 here instead of the
    // initial -1, and 3 after "abc".
    QVERIFY(appendBody(file, QByteArray(), &offset));
    QCOMPARE(offset, qint64(0));
    QVERIFY(appendBody(file, "abc", &offset));
    QVERIFY(appendBody(file, QByteArray(), &offset));
    QCOMPARE(offset, qint64(3));
    QCOMPARE(file->size(), qint64(3));
}

void TestStagedFiles::sameKeyKeptApart()
{
    StagedFileMap map;
    addRecord(map, QStringLiteral("aa"), StagedFile{0, 3, 0, 1, false});
    addRecord(map, QStringLiteral("aa"), StagedFile{3, 3, 0, 2, false});
    QCOMPARE(map.count(QStringLiteral("aa")), 2);
    QCOMPARE(findRecord(map, QStringLiteral("aa"), 0, 2)->offset, qint64(3));
    QCOMPARE(findRecord(map, QStringLiteral("aa"), 0, 1)->offset, qint64(0));
    // Both numbers must match: the key has a record (0, 1), but none (1, 1).
    QVERIFY(!findRecord(map, QStringLiteral("aa"), 1, 1));
    QVERIFY(!findRecord(map, QStringLiteral("bb"), 0, 1));
}

void TestStagedFiles::neededMarks()
{
    StagedFileMap map;
    addRecord(map, QString(), StagedFile{0, 0, 0, 0, true});
    addRecord(map, QStringLiteral("aa"), StagedFile{0, 3, 0, 1, false});
    addRecord(map, QStringLiteral("aa"), StagedFile{3, 3, 0, 2, false});
    QCOMPARE(countNeeded(map), 1); // folder records count
    QVERIFY(setNeeded(map, QStringLiteral("aa"), 0, 2, true));
    // An unknown pair is reported as false and changes nothing: the count below is 2 from the mark
    // set before, and the map still ends with three records.
    QVERIFY(!setNeeded(map, QStringLiteral("aa"), 5, 5, true));
    QCOMPARE(countNeeded(map), 2);
    QVERIFY(!findRecord(map, QStringLiteral("aa"), 0, 1)->needed);
    QCOMPARE(findRecord(map, QStringLiteral("aa"), 0, 2)->offset, qint64(3));
    clearAllNeeded(map);
    QCOMPARE(countNeeded(map), 0);
    QCOMPARE(map.size(), 3);
}

void TestStagedFiles::foldersComeFirst()
{
    StagedFileMap map;
    // Added as "ff", empty, "0a" so that insertion order differs from the sorted order expected
    // below, in which the empty key leads.
    addRecord(map, QStringLiteral("ff"), StagedFile{0, 1, 0, 3, true});
    addRecord(map, QString(), StagedFile{0, 0, 0, 5, true});
    addRecord(map, QStringLiteral("0a"), StagedFile{1, 1, 0, 4, true});
    QStringList keys;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        keys << it.key();
    QCOMPARE(keys, (QStringList{QString(), QStringLiteral("0a"), QStringLiteral("ff")}));
}

void TestStagedFiles::manyRecordsOfOneKey()
{
    // As many empty files or folders give: every record found by its own identity.
    StagedFileMap map;
    // The offset encodes the pair, so a mix-up shows: c = 2 and f = 1999 give 21999, and since f
    // stays below 10000 no two pairs share a value.
    for (qint32 c = 0; c < 3; ++c)
        for (qint32 f = 0; f < 2000; ++f)
            addRecord(map, QString(), StagedFile{c * 10000 + f, 0, c, f, false});
    QCOMPARE(map.count(QString()), 6000);
    for (qint32 c = 0; c < 3; ++c)
        for (qint32 f = 0; f < 2000; ++f) {
            const StagedFile* record = findRecord(map, QString(), c, f);
            QVERIFY(record);
            QCOMPARE(record->offset, qint64(c * 10000 + f));
        }
    // These pairs lie just past the ranges filled above, c up to 2 and f up to 1999.
    QVERIFY(!findRecord(map, QString(), 3, 0));
    QVERIFY(!findRecord(map, QString(), 0, 2000));
    QVERIFY(!findRecord(map, QStringLiteral("aa"), 0, 0));
}

void TestStagedFiles::copiesChangeApart()
{
    // The installation walks a copy while it changes the marks of the original.
    StagedFileMap original;
    addRecord(original, QStringLiteral("aa"), StagedFile{0, 3, 0, 1, true});
    addRecord(original, QStringLiteral("aa"), StagedFile{3, 3, 0, 2, true});
    StagedFileMap copy;
    copy = original;
    QVERIFY(setNeeded(original, QStringLiteral("aa"), 0, 1, false));
    QCOMPARE(countNeeded(original), 1);
    QCOMPARE(countNeeded(copy), 2);
    QVERIFY(findRecord(copy, QStringLiteral("aa"), 0, 1)->needed);

    // Now the other direction: a change to the copy must not reach the original.
    QVERIFY(setNeeded(copy, QStringLiteral("aa"), 0, 2, false));
    QCOMPARE(countNeeded(copy), 1);
    QVERIFY(findRecord(original, QStringLiteral("aa"), 0, 2)->needed);
    QVERIFY(!findRecord(original, QStringLiteral("aa"), 0, 1)->needed);

    // Records added after the copy belong to one side only, and are found there.
    const StagedFileMap second(original);
    addRecord(original, QStringLiteral("bb"), StagedFile{6, 1, 1, 0, true});
    QVERIFY(findRecord(original, QStringLiteral("bb"), 1, 0));
    QCOMPARE(second.size(), 2);
    QCOMPARE(original.size(), 3);
    clearAllNeeded(original);
    QCOMPARE(countNeeded(original), 0);
    // The two copies differ by when they were taken: second has only (0, 2) marked, because (0, 1)
    // was already cleared in the original, while copy has only (0, 1) left.
    QCOMPARE(countNeeded(second), 1);
    QCOMPARE(countNeeded(copy), 1);
}

void TestStagedFiles::appendAfterReadsLandsAtEnd()
{
    StagingFile file;
    qint64 first = -1, second = -1;
    QVERIFY(appendBody(file, "first", &first));
    // Reads just two bytes, so that the file's position may be left inside the first body. An
    // append that wrote there, at 2, would overwrite "rst"; it has to land at 5.
    QCOMPARE(readBody(file, StagedFile{first, 2, 0, 0, true}), QByteArray("fi"));
    QVERIFY(appendBody(file, "second", &second));
    QCOMPARE(second, qint64(5));
    QCOMPARE(readBody(file, StagedFile{first, 5, 0, 0, true}), QByteArray("first"));
    QCOMPARE(readBody(file, StagedFile{second, 6, 0, 1, true}), QByteArray("second"));
}

void TestStagedFiles::shortWriteFails_data()
{
    // With the head of 4000 bytes and the cap of 6000, only 2000 bytes of room remain, so both
    // sizes fail, one within the write buffer and one beyond it.
    QTest::addColumn<int>("size");
    QTest::newRow("body smaller than the write buffer") << 3000;
    QTest::newRow("body larger than the write buffer") << 100000;
}

void TestStagedFiles::shortWriteFails()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a file size limit (RLIMIT_FSIZE)");
#else
    QFETCH(int, size);
    StagingFile file;
    const QByteArray head(4000, 'h');
    const QByteArray body(size, 'b');
    qint64 headOffset = -1, offset = -1;
    QString error;
    {
        // Lives only in this block, so the limit is lifted before the reads and the append that
        // follow.
        const FileSizeCap cap(6000);
        QVERIFY(cap.ok);
        QVERIFY(appendBody(file, head, &headOffset));
        // The body does not fit: the append must say so at once, not at some later read.
        QVERIFY(!appendBody(file, body, &offset, &error));
    }
    // With room again, the earlier body reads back and a new one lands after every byte written.
    const StagedFile headRecord{headOffset, head.size(), 0, 0, true};
    QCOMPARE(readBody(file, headRecord), head);
    QVERIFY(appendBody(file, "tail", &offset));
    // Only a lower bound, since the failed append may have left part of its body behind the head.
    QVERIFY(offset >= head.size());
    QCOMPARE(readBody(file, StagedFile{offset, 4, 0, 1, true}), QByteArray("tail"));
    // Read a second time to show that the new body did not overwrite the head.
    QCOMPARE(readBody(file, headRecord), head);
#endif
}

void TestStagedFiles::readInPieces_data()
{
    // Bodies "first" at 0 and "second" at 5; a record may claim more than the file holds.
    QTest::addColumn<StagedFile>("record");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<bool>("appendBetweenPieces");
    QTest::addColumn<QByteArray>("expected");
    // Six bytes in pieces of four arrive as 4, then 2, then 0.
    QTest::newRow("in pieces that do not divide it") << StagedFile{5, 6, 0, 1, true} << 4 << false << QByteArray("second");
    QTest::newRow("with appends between the pieces") << StagedFile{0, 5, 0, 0, true} << 2 << true << QByteArray("first");
    QTest::newRow("in one piece larger than it") << StagedFile{0, 5, 0, 0, true} << 64 << false << QByteArray("first");
    QTest::newRow("empty body") << StagedFile{5, 0, 0, 0, true} << 4 << false << QByteArray();
    // The file holds 11 bytes, so a record that claims 9 from offset 5 yields the 6 that exist.
    QTest::newRow("cut short by the file's end") << StagedFile{5, 9, 0, 1, true} << 4 << false << QByteArray("second");
    QTest::newRow("beyond the file's end") << StagedFile{40, 3, 0, 1, true} << 4 << false << QByteArray();
}

void TestStagedFiles::readInPieces()
{
    QFETCH(StagedFile, record);
    QFETCH(int, pieceSize);
    QFETCH(bool, appendBetweenPieces);
    QFETCH(QByteArray, expected);
    StagingFile file;
    qint64 offset = -1;
    QVERIFY(appendBody(file, "first", &offset));
    QVERIFY(appendBody(file, "second", &offset));
    StagedBodyReader reader(file, record);
    QByteArray read;
    QByteArray piece(pieceSize, Qt::Uninitialized);
    // Ends on 0 as well as on a negative result. The buffer may start uninitialized because only
    // the first size bytes of it are used.
    for (qint64 size; (size = reader.read(piece.data(), piece.size())) > 0;) {
        QVERIFY(size <= pieceSize);
        read += piece.left(int(size));
        // An append between two pieces moves the file's position; the reader keeps its own.
        if (appendBetweenPieces)
            QVERIFY(appendBody(file, "appended", &offset));
    }
    QCOMPARE(read, expected);
    // Counts the bytes delivered, not those the record claims: 6 rather than 9 in the row cut
    // short by the file's end.
    QCOMPARE(reader.bytesRead(), qint64(expected.size()));
    // A reader that has reached its end keeps answering 0.
    QCOMPARE(reader.read(piece.data(), piece.size()), qint64(0));
    // Without a staging file there is nothing to read.
    QCOMPARE(StagedBodyReader(StagingFile(), record).read(piece.data(), piece.size()), qint64(0));
}

QTEST_GUILESS_MAIN(TestStagedFiles)
#include "tst_stagedfiles.moc"
