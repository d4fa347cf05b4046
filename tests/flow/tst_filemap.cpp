#include "core/filemap.h"
#include "core/regularfile.h"
#include "flow/stagingfile.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Maps of the files a delta is rebuilt from and into, opened as the search opens them: the installed
// file through openRegularFile, the staging file and the delta's spool through openStagingFile.
class TestFileMap : public QObject
{
    Q_OBJECT
private slots:
    void readsTheInstalledFile_data();
    void readsTheInstalledFile();
    void writesThroughToTheStagingFile_data();
    void writesThroughToTheStagingFile();
    void noMapPastTheEnd();
};

namespace {

// Bytes that differ at every offset of interest, so a map shifted by any amount is seen.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

} // namespace

void TestFileMap::readsTheInstalledFile_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("size");
    QTest::newRow("whole file") << 0 << 300000;
    // Not a multiple of any page or allocation granularity.
    QTest::newRow("part in the middle") << 70001 << 1000;
    QTest::newRow("last byte") << 299999 << 1;
}

void TestFileMap::readsTheInstalledFile()
{
    QFETCH(int, offset);
    QFETCH(int, size);
    QTemporaryDir folder;
    const QByteArray body = pattern(300000);
    {
        QFile out(folder.filePath("kontovia.dll"));
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(body) == body.size());
    }
    QFile installed;
    QString error;
    QCOMPARE(openRegularFile(installed, folder.filePath("kontovia.dll"), &error), RegularFileStatus::Opened);

    const FileMap map(installed, offset, size);
    QVERIFY(map.ok(size));
    QCOMPARE(QByteArray(map.data(), size), body.mid(offset, size));
}

void TestFileMap::writesThroughToTheStagingFile_data()
{
    QTest::addColumn<int>("offset");
    QTest::newRow("at the start") << 0;
    QTest::newRow("behind a body") << 65536 * 2 + 13;
}

// What is written into the map is what the installation later reads back from the staging file.
void TestFileMap::writesThroughToTheStagingFile()
{
    QFETCH(int, offset);
    QString error;
    std::unique_ptr<QFile> staging(openStagingFile(&error));
    QVERIFY2(staging, qPrintable(error));
    const QByteArray before(offset, 'x');
    QCOMPARE(staging->write(before), qint64(before.size()));
    const QByteArray body = pattern(100000);
    QVERIFY(reserveStagingSpace(*staging, offset, body.size(), &error));
    {
        const FileMap map(*staging, offset, body.size());
        QVERIFY(map.ok(body.size()));
        memcpy(map.data(), body.constData(), size_t(body.size()));
    }
    QVERIFY(staging->seek(0));
    QCOMPARE(staging->readAll(), before + body);
}

void TestFileMap::noMapPastTheEnd()
{
    QString error;
    std::unique_ptr<QFile> staging(openStagingFile(&error));
    QVERIFY2(staging, qPrintable(error));
    QCOMPARE(staging->write(pattern(1000)), qint64(1000));
    const FileMap map(*staging, 990, 20);
    QVERIFY(!map.ok(20));
    QCOMPARE(staging->size(), qint64(1000));
    QVERIFY(FileMap(*staging, 0, 0).ok(0));
}

QTEST_GUILESS_MAIN(TestFileMap)
#include "tst_filemap.moc"
