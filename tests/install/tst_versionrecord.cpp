/*
 * Checks how versioninfo.dat is read into VersionRecordValues and how it is written. The reading
 * tests go through complete, short and odd contents and show which values fall back to defaults.
 * The writing tests cover the exact bytes, the replacing of files, folders and links that already
 * have the name, and what a failure leaves in the folder and in the log. Apart from the case
 * without an installation folder, each test works in its own temporary folder, passed with a
 * trailing slash.
 */
#include "install/versionrecord.h"

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// A folder path ending with "/", as the installation folder always does.
QString folderOf(const QTemporaryDir& dir)
{
    return dir.path() + QLatin1Char('/');
}

// Year, edition, certificate flag, beta flag and 64-bit flag, joined by CR LF with none at the
// end: 8 digits and 4 line ends of 2 bytes make 16 bytes.
const QByteArray kExample("2017\r\n1\r\n1\r\n0\r\n1");

} // namespace

class TestVersionRecord : public QObject {
    Q_OBJECT

private slots:
    void reading_data();
    void reading();
    void readingAFolderKeepsDefaults();
    void noInstallationFolderReadsNothing();
    void writingTheExample();
    void writingReplacesAReadOnlyLongerFile();
    void writingFailures_data();
    void writingFailures();
    void linkInPlaceReplacedNotFollowed_data();
    void linkInPlaceReplacedNotFollowed();
};

void TestVersionRecord::reading_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    // True stands for --bit 64; it decides bit64 only when the record has no 64-bit line of its
    // own.
    QTest::addColumn<bool>("bitOption");
    QTest::addColumn<int>("installedEdition");
    QTest::addColumn<bool>("editionKnown");
    QTest::addColumn<int>("preselectedEdition");
    QTest::addColumn<int>("certificateFlag");
    QTest::addColumn<int>("betaFlag");
    QTest::addColumn<bool>("bit64");

    // These are the defaults: installed edition and both flags -1 for unknown, and edition 3
    // preselected.
    QTest::newRow("no file") << false << QByteArray() << false << -1 << false << 3 << -1 << -1 << false;
    QTest::newRow("no file, --bit 64") << false << QByteArray() << true << -1 << false << 3 << -1 << -1 << true;
    QTest::newRow("CR LF") << true << kExample << false << 1 << true << 1 << 1 << 0 << true;
    QTest::newRow("LF only") << true << QByteArray("2017\n1\n1\n0\n1") << false << 1 << true << 1 << 1 << 0 << true;
    QTest::newRow("trailing line end") << true << QByteArray("2017\r\n1\r\n1\r\n0\r\n1\r\n") << false
                                       << 1 << true << 1 << 1 << 0 << true;
    // Fewer than four lines count as no record at all, so even the readable edition 5 is ignored.
    QTest::newRow("three lines") << true << QByteArray("2017\r\n5\r\n1") << true << -1 << false << 3 << -1 << -1 << true;
    // Four lines are enough for edition and flags; the missing fifth leaves bit64 to the option,
    // as the next row shows with the opposite value.
    QTest::newRow("four lines, --bit 64") << true << QByteArray("2017\r\n5\r\n0\r\n2") << true
                                          << 5 << true << 5 << 0 << 2 << true;
    QTest::newRow("four lines, --bit 32") << true << QByteArray("2017\r\n5\r\n0\r\n2") << false
                                          << 5 << true << 5 << 0 << 2 << false;
    // An edition out of range makes only the edition unknown. The flags and the 64-bit line of the
    // same record are still used.
    QTest::newRow("edition 7") << true << QByteArray("2017\r\n7\r\n1\r\n1\r\n0") << false
                               << -1 << false << 3 << 1 << 1 << false;
    QTest::newRow("edition 0") << true << QByteArray("2017\r\n0\r\n1\r\n0\r\n0") << false
                               << -1 << false << 3 << 1 << 0 << false;
    QTest::newRow("edition not a number") << true << QByteArray("2017\r\nzwei\r\n0\r\n1\r\n1") << false
                                          << -1 << false << 3 << 0 << 1 << true;
    // Splitting gives five lines, the last three of them empty. The empty 64-bit line is present,
    // so it counts as off and overrides the option.
    QTest::newRow("empty flags count as off") << true << QByteArray("2017\r\n4\r\n\r\n\r\n") << true
                                              << 4 << true << 4 << 0 << 0 << false;
    // A 2 in the 64-bit line is not taken as on, and the option does not step in for it.
    QTest::newRow("64-bit line only 1 is on") << true << QByteArray("2017\r\n2\r\n1\r\n0\r\n2") << true
                                              << 2 << true << 2 << 1 << 0 << false;
    QTest::newRow("empty file") << true << QByteArray() << true << -1 << false << 3 << -1 << -1 << true;
}

void TestVersionRecord::reading()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(bool, bitOption);
    QTemporaryDir dir;
    if (present)
        QVERIFY(writeFile(versionRecordPath(folderOf(dir)), content));

    const VersionRecordValues values = readVersionRecord(folderOf(dir), bitOption);
    // QTEST compares with the data column of the given name, so these strings must match those in
    // reading_data().
    QTEST(values.installedEdition, "installedEdition");
    QTEST(values.editionKnown, "editionKnown");
    QTEST(values.preselectedEdition, "preselectedEdition");
    QTEST(values.certificateFlag, "certificateFlag");
    QTEST(values.betaFlag, "betaFlag");
    QTEST(values.bit64, "bit64");
}

void TestVersionRecord::readingAFolderKeepsDefaults()
{
    QTemporaryDir dir;
    // A folder under the record's name exists but cannot be read as a file; the result must equal
    // that of a missing record.
    QVERIFY(QDir().mkdir(versionRecordPath(folderOf(dir))));
    const VersionRecordValues values = readVersionRecord(folderOf(dir), true);
    QCOMPARE(values.installedEdition, -1);
    QCOMPARE(values.preselectedEdition, 3);
    QCOMPARE(values.certificateFlag, -1);
    QCOMPARE(values.bit64, true);
}

void TestVersionRecord::noInstallationFolderReadsNothing()
{
    // Without an installation folder the record of the working folder is not the installation's.
    QTemporaryDir dir;
    // With an empty folder the path would shrink to a relative name and find this record in the
    // working folder. Edition 4 and the 64-bit flag would then show up below.
    QVERIFY(writeFile(dir.filePath("versioninfo.dat"), "2017\r\n4\r\n1\r\n0\r\n1"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const VersionRecordValues values = readVersionRecord(QString(), false);
    // Set back before the comparisons, because a failing QCOMPARE leaves the function and would
    // keep the process in a folder about to be removed.
    QDir::setCurrent(previous);
    QCOMPARE(values.installedEdition, -1);
    QCOMPARE(values.editionKnown, false);
    QCOMPARE(values.bit64, false);
}

void TestVersionRecord::writingTheExample()
{
    QTemporaryDir dir;
    LogText log;
    QVERIFY(writeVersionRecord(folderOf(dir), 2017, 1, 1, 0, 1, log));
    QVERIFY(log.isEmpty());
    const QByteArray written = readFile(versionRecordPath(folderOf(dir)));
    QCOMPARE(written.size(), 16);
    QCOMPARE(written, kExample);

    // Read back with the option off, so a true bit64 can only come from the fifth line.
    const VersionRecordValues values = readVersionRecord(folderOf(dir), false);
    QCOMPARE(values.installedEdition, 1);
    QCOMPARE(values.certificateFlag, 1);
    QCOMPARE(values.betaFlag, 0);
    QCOMPARE(values.bit64, true);
}

void TestVersionRecord::writingReplacesAReadOnlyLongerFile()
{
    QTemporaryDir dir;
    const QString path = versionRecordPath(folderOf(dir));
    // Longer than the new record, so overwriting it without truncating would leave old text behind
    // the new lines.
    QVERIFY(writeFile(path, "2016\r\n6\r\n0\r\n1\r\n0\r\nsomething older and longer\r\n"));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    LogText log;
    QVERIFY(writeVersionRecord(folderOf(dir), 2018, 3, 0, 1, 0, log));
    QVERIFY(log.isEmpty());
    QCOMPARE(readFile(path), QByteArray("2018\r\n3\r\n0\r\n1\r\n0"));
    // The new file does not take over the read-only state: its owner can write it again, and
    // others can still read it.
    QVERIFY(QFile::permissions(path) & QFile::WriteOwner);
    QVERIFY(QFile::permissions(path) & QFile::ReadOther);
}

void TestVersionRecord::writingFailures_data()
{
    QTest::addColumn<bool>("folderInTheWay");
    QTest::addColumn<int>("fileSizeCap"); // bytes this process may write into a file; 0: no cap
    QTest::newRow("cannot replace: a folder of that name") << true << 0;
    // The record needs 16 bytes, so a cap of 8 stops it halfway.
    QTest::newRow("cannot write: no room for the record") << false << 8;
}

void TestVersionRecord::writingFailures()
{
    QFETCH(bool, folderInTheWay);
    QFETCH(int, fileSizeCap);
    QTemporaryDir dir;
    const QString path = versionRecordPath(folderOf(dir));
    if (folderInTheWay)
        QVERIFY(QDir().mkdir(path));
    // Created only after the folder is prepared and only for rows with a cap, because the limit
    // applies to the whole process.
    std::unique_ptr<FileSizeCap> cap(fileSizeCap > 0 ? new FileSizeCap(fileSizeCap) : nullptr);
#ifndef Q_OS_UNIX
    // Only the row with a cap is skipped; the one with the folder in the way runs on other systems
    // too.
    if (cap)
        QSKIP("needs a file size limit (RLIMIT_FSIZE)");
#endif
    if (cap)
        QVERIFY(cap->ok());
    // A line already in the log shows that a failure appends to it instead of replacing what was
    // there.
    const LogEntry earlier{LogLine::Normal, QStringLiteral("earlier line"), QString(), QString()};
    LogText log{earlier};
    QVERIFY(!writeVersionRecord(folderOf(dir), 2017, 1, 1, 0, 1, log));
    // The limit is lifted before the checks, so that it cannot disturb anything the test itself
    // writes, such as its output.
    cap.reset();
    // Nothing but what was there before is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             folderInTheWay ? QStringList{"versioninfo.dat"} : QStringList());
    // Exactly one line after the earlier one: an error naming the file, with its error text.
    QCOMPARE(log.size(), 2);
    QCOMPARE(log.at(0), earlier);
    QVERIFY(log.at(1).isError());
    QCOMPARE(log.at(1).label, QStringLiteral("Fehler beim Schreiben der Datei:"));
    QCOMPARE(log.at(1).detail1, path);
    // Only its presence is checked, because the wording depends on the system and on the cause.
    QVERIFY(!log.at(1).detail2.isEmpty());
}

void TestVersionRecord::linkInPlaceReplacedNotFollowed_data()
{
    QTest::addColumn<QByteArray>("outsideContent"); // null: the link leads nowhere
    QTest::newRow("link to a read-only file outside") << QByteArray("outside, read-only");
    QTest::newRow("link to a missing file outside") << QByteArray();
}

void TestVersionRecord::linkInPlaceReplacedNotFollowed()
{
#ifndef Q_OS_UNIX
    QSKIP("QFile::link makes a shortcut on Windows, not a link");
#endif
    QFETCH(QByteArray, outsideContent);
    QTemporaryDir dir;
    QTemporaryDir outsideDir;
    const QString outside = outsideDir.filePath("target.dat");
    // isNull() and not isEmpty(): a null array stands for a missing target, while an empty one
    // would be a file without content.
    if (!outsideContent.isNull()) {
        QVERIFY(writeFile(outside, outsideContent));
        QVERIFY(QFile::setPermissions(outside, QFile::ReadOwner));
    }
    const QString path = versionRecordPath(folderOf(dir));
    // For the missing target this makes a dangling link. Writing through it would create the
    // outside file, which the check further down would notice.
    QVERIFY(QFile::link(outside, path));
    LogText log;
    QVERIFY(writeVersionRecord(folderOf(dir), 2017, 1, 1, 0, 1, log));
    QVERIFY(log.isEmpty());
    // The link itself must have given way to a regular file holding the record.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(readFile(path), kExample);
    QCOMPARE(QFileInfo::exists(outside), !outsideContent.isNull());
    if (!outsideContent.isNull()) {
        QCOMPARE(readFile(outside), outsideContent);
        // Besides the owner's bits Qt also reports what the current user may do. Those User bits
        // are masked out, which leaves ReadOwner as it was set above.
        QCOMPARE(QFile::permissions(outside) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::Permissions(QFile::ReadOwner));
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"versioninfo.dat"});
}

QTEST_GUILESS_MAIN(TestVersionRecord)
#include "tst_versionrecord.moc"
