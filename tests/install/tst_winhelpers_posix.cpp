/*
 * Checks the helpers of winhelpers.h as they behave on POSIX systems: file times, write
 * permission, process lookup, error texts and the elevated start. Most cases prepare a temporary
 * file or folder, call one helper and ask the system for the outcome. Error texts come from errno,
 * so the tests read them straight after the failing call. The elevated start is observed through a
 * small shell launcher that leaves its argument vector in a file; environment variables tell the
 * helper which launcher to use and the launcher where to write.
 */
#include "install/winhelpers.h"

#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixed to UTC, so the expected values do not depend on the time zone of the machine.
QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int msec = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, msec), Qt::UTC);
}

QDateTime modifiedOf(const QString& path)
{
    return QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
}

QDateTime accessedOf(const QString& path)
{
    return QFileInfo(path).fileTime(QFileDevice::FileAccessTime);
}

// Whole seconds are enough, since file systems store fractions with differing precision:
// 05:06:07.089 and 05:06:07 count as equal.
bool sameSecond(const QDateTime& a, const QDateTime& b)
{
    return a.toSecsSinceEpoch() == b.toSecsSinceEpoch();
}

mode_t modeOf(const QString& path)
{
    // Zeroed first, so a failing stat() yields mode 0 instead of a random value.
    struct stat status {};
    stat(QFile::encodeName(path).constData(), &status);
    // Drops the file type and keeps the permission bits: 0100644 becomes 0644.
    return status.st_mode & 07777;
}

// A launcher that records the argument vector it receives, one value per line.
const char launcherScript[] =
    "#!/bin/sh\n"
    "out=\"$KV_TEST_ARGV_FILE\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.part\"\n"
    "mv \"$out.part\" \"$out\"\n";

} // namespace

class TestWinHelpersPosix : public QObject {
    Q_OBJECT

private slots:
    void toFileTimeValues_data();
    void toFileTimeValues();
    void setFileTimesSetsModificationAndAccess_data();
    void setFileTimesSetsModificationAndAccess();
    void setFileTimesLeavesInvalidTimes_data();
    void setFileTimesLeavesInvalidTimes();
    void setFileTimesOnFolder();
    void setFileTimesOnMissingPath();
    void setFileTimesFailsWhenContentCannotBeFlushed();
    void makeWritableKeepsOtherBits_data();
    void makeWritableKeepsOtherBits();
    void processHasWindowChecksExistence();
    void lastErrorTextTexts_data();
    void lastErrorTextTexts();
    void lastErrorTextReadsErrnoOfFailedCall();
    void startElevatedPassesArguments_data();
    void startElevatedPassesArguments();
    void startElevatedDefaultsToPkexec();
    void startElevatedMissingLauncher();

private:
    QString writeLauncher(const QTemporaryDir& dir, const QString& name);
};

void TestWinHelpersPosix::toFileTimeValues_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<qint64>("expected");
    // The count runs in steps of 100 nanoseconds from the start of 1601 in UTC, so this moment is
    // 0.
    QTest::newRow("1601 UTC") << utc(1601, 1, 1) << qint64(0);
    // From 1601 to 1970 there are 134774 days, or 11644473600 seconds; times 10000000 steps per
    // second gives this value.
    QTest::newRow("1970 UTC") << utc(1970, 1, 1) << qint64(116444736000000000LL);
    // 01:00 at an offset of one hour is midnight UTC, so the offset has to be taken into account
    // to reach the same number.
    QTest::newRow("1970 as +01:00")
        << QDateTime(QDate(1970, 1, 1), QTime(1, 0), Qt::OffsetFromUTC, 3600) << qint64(116444736000000000LL);
    // 1.234 seconds are 12340000 steps, which shows that milliseconds are not cut off.
    QTest::newRow("milliseconds") << utc(1970, 1, 1, 0, 0, 1, 234) << qint64(116444736000000000LL + 12340000LL);
    // An invalid time gives the same 0 as the start of 1601; the result does not tell the two
    // apart.
    QTest::newRow("invalid") << QDateTime() << qint64(0);
}

void TestWinHelpersPosix::toFileTimeValues()
{
    QFETCH(QDateTime, time);
    QFETCH(qint64, expected);
    QCOMPARE(toFileTime(time), expected);
}

void TestWinHelpersPosix::setFileTimesSetsModificationAndAccess_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("path") << QStringLiteral("path");
    QTest::newRow("open file with buffered content") << QStringLiteral("file");
    QTest::newRow("save file before its commit") << QStringLiteral("save");
}

// Sets the times in one of three ways and checks them once the file is closed or committed. The
// second and third pass the open device along, so content still in its buffer must be flushed
// before the times are set.
void TestWinHelpersPosix::setFileTimesSetsModificationAndAccess()
{
    QFETCH(QString, way);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("program.dll"));
    const QDateTime modified = utc(2017, 3, 4, 5, 6, 7, 89);
    const QDateTime accessed = utc(2018, 1, 2, 3, 4, 5);
    if (way == QLatin1String("save")) {
        QSaveFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("body bytes"), qint64(10));
        // Before commit() nothing exists under path, so the times have to be set on the open
        // temporary file. They then survive the rename that commit() performs.
        QVERIFY(setFileTimes(path, FileKind::File, utc(2016, 1, 1), modified, accessed, &file));
        QVERIFY(file.commit());
    } else if (way == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        // Stays in QFile's buffer until flushed; written afterwards it would move the modification time.
        QCOMPARE(file.write("body bytes"), qint64(10));
        QVERIFY(setFileTimes(path, FileKind::File, utc(2016, 1, 1), modified, accessed, &file));
        // Nothing may be left to write here, or closing would replace the modification time just
        // set.
        file.close();
    } else {
        QVERIFY(writeFile(path, "body bytes"));
        QVERIFY(setFileTimes(path, FileKind::File, utc(2016, 1, 1), modified, accessed));
    }
    QVERIFY2(sameSecond(modifiedOf(path), modified), qPrintable(modifiedOf(path).toString(Qt::ISODate)));
    QVERIFY2(sameSecond(accessedOf(path), accessed), qPrintable(accessedOf(path).toString(Qt::ISODate)));
    // Read last: reading moves the access time.
    QCOMPARE(readFile(path), QByteArray("body bytes"));
}

void TestWinHelpersPosix::setFileTimesLeavesInvalidTimes_data()
{
    QTest::addColumn<bool>("setModified");
    QTest::addColumn<bool>("setAccessed");
    QTest::newRow("all invalid") << false << false;
    QTest::newRow("only modification") << true << false;
    QTest::newRow("only access") << false << true;
}

// Gives the file two known old times, then calls again with a new time or an invalid one for each.
// In the row "only modification" the file ends with 2020 as modification time and keeps 2011 as
// access time.
void TestWinHelpersPosix::setFileTimesLeavesInvalidTimes()
{
    QFETCH(bool, setModified);
    QFETCH(bool, setAccessed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file.txt"));
    QVERIFY(writeFile(path, "x"));
    const QDateTime oldModified = utc(2010, 5, 6, 7, 8, 9);
    const QDateTime oldAccessed = utc(2011, 5, 6, 7, 8, 9);
    QVERIFY(setFileTimes(path, FileKind::File, QDateTime(), oldModified, oldAccessed));

    const QDateTime newTime = utc(2020, 2, 3, 4, 5, 6);
    // Even with both times invalid the call has to succeed; there is simply nothing to change.
    QVERIFY(setFileTimes(path, FileKind::File, QDateTime(), setModified ? newTime : QDateTime(),
                         setAccessed ? newTime : QDateTime()));
    QVERIFY(sameSecond(modifiedOf(path), setModified ? newTime : oldModified));
    QVERIFY(sameSecond(accessedOf(path), setAccessed ? newTime : oldAccessed));
}

void TestWinHelpersPosix::setFileTimesOnFolder()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("plugins"));
    QVERIFY(QDir().mkdir(folder));
    const QDateTime modified = utc(2015, 6, 7, 8, 9, 10);
    QVERIFY(setFileTimes(folder, FileKind::Folder, modified, modified, modified));
    QVERIFY(sameSecond(modifiedOf(folder), modified));
    QVERIFY(sameSecond(accessedOf(folder), modified));
}

void TestWinHelpersPosix::setFileTimesOnMissingPath()
{
    QTemporaryDir dir;
    const QDateTime time = utc(2015, 6, 7);
    QVERIFY(!setFileTimes(dir.filePath(QStringLiteral("missing")), FileKind::File, time, time, time));
    // Without an argument the text comes from errno, so no other system call should be put between
    // the failing one and this line.
    QCOMPARE(lastErrorText(), QStringLiteral("No such file or directory"));
}

void TestWinHelpersPosix::setFileTimesFailsWhenContentCannotBeFlushed()
{
    // /dev/full can be opened for writing, but data that reaches it is refused with "no space
    // left", which makes a failing flush easy to provoke.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full on this system");
    QFile full(QStringLiteral("/dev/full"));
    QVERIFY(full.open(QIODevice::WriteOnly));
    QCOMPARE(full.write("body"), qint64(4));   // only buffered so far
    const QDateTime time = utc(2015, 6, 7);
    // The flush comes before the times and must decide the result; otherwise a lost body would go
    // unnoticed.
    QVERIFY(!setFileTimes(full.fileName(), FileKind::File, time, time, time, &full));
}

void TestWinHelpersPosix::makeWritableKeepsOtherBits_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    // Only the owner's write bit is added: 0555 | 0200 = 0755.
    QTest::newRow("read-only program") << 0555 << 0755;
    QTest::newRow("read-only data") << 0444 << 0644;
    QTest::newRow("already writable") << 0640 << 0640;
    // 0070 | 0200 = 0270: the owner gains writing but not reading, and the group's bits stay as
    // they are.
    QTest::newRow("owner without read") << 0070 << 0270;
}

void TestWinHelpersPosix::makeWritableKeepsOtherBits()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kontovia"));
    QVERIFY(writeFile(path, "#!/bin/sh\n"));
    // Set after the content is written, because a read-only mode would keep the file from being
    // opened for writing.
    QCOMPARE(chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
    makeWritable(path);
    QCOMPARE(int(modeOf(path)), after);
}

void TestWinHelpersPosix::processHasWindowChecksExistence()
{
    // For kill() a 0 means the caller's own process group, which always exists, so this value has
    // to be refused before asking.
    QVERIFY(!processHasWindow(0));
    // This test has no window, yet the answer is yes: here the helper only finds out whether the
    // process exists.
    QVERIFY(processHasWindow(quint32(QCoreApplication::applicationPid())));
    // Would be kill(-1, 0), which asks about every process we may signal.
    QVERIFY(!processHasWindow(0xFFFFFFFFu));

    // A child that has ended supplies a process number that was valid a moment ago.
    QProcess child;
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    QVERIFY(child.waitForStarted());
    // Taken before the wait, since processId() returns 0 once the process has finished.
    const auto pid = quint32(child.processId());
    QVERIFY(pid != 0);
    QVERIFY(child.waitForFinished());   // reaped: no zombie is left that kill() would still find
    QVERIFY(!processHasWindow(pid));
}

void TestWinHelpersPosix::lastErrorTextTexts_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("expected");
    QTest::newRow("access denied") << quint32(EACCES) << QStringLiteral("Permission denied");
    QTest::newRow("unknown") << quint32(99999) << QStringLiteral("Unknown Error 99999");
    // The value does not fit into an int; it must be printed as unsigned and not as -1.
    QTest::newRow("beyond int") << quint32(0xFFFFFFFFu) << QStringLiteral("Unknown Error 4294967295");
}

void TestWinHelpersPosix::lastErrorTextTexts()
{
    QFETCH(quint32, code);
    QFETCH(QString, expected);
    QCOMPARE(lastErrorText(code), expected);
    // Covers the second way in: code 0 stands for "take errno", which has to give the same text as
    // the explicit code.
    errno = int(code);
    // errno is an int, so the row beyond that range can be checked only with the explicit code
    // above.
    if (code <= quint32(INT_MAX))
        QCOMPARE(lastErrorText(0), expected);
}

void TestWinHelpersPosix::lastErrorTextReadsErrnoOfFailedCall()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(path));
    // Opening a folder for writing fails with EISDIR even for root.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
    // Fetched before the first comparison, because anything running in between may change errno.
    const QString text = lastErrorText();
    QCOMPARE(fd, -1);
    QCOMPARE(text, QStringLiteral("Is a directory"));
}

// Puts the recording script under the given name and makes it executable for the owner. Returns
// its path, or an empty string if it could not be written, which callers check before using it.
QString TestWinHelpersPosix::writeLauncher(const QTemporaryDir& dir, const QString& name)
{
    const QString path = dir.filePath(name);
    if (!writeFile(path, launcherScript))
        return QString();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

void TestWinHelpersPosix::startElevatedPassesArguments_data()
{
    QTest::addColumn<QString>("launcherOptions");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");
    const QString exe = QStringLiteral("/opt/kontovia/updater/kv_updater_2");
    const QStringList product{QStringLiteral("--product"), QStringLiteral("3")};
    QTest::newRow("product only") << QString() << exe << product << QStringList{exe} + product;
    const QStringList spacedPath{QStringLiteral("--product"), QStringLiteral("5"), QStringLiteral("--offline"),
                                 QStringLiteral("/home/anna/Eigene Dateien/update 2017.bin")};
    QTest::newRow("offline path with spaces") << QString() << exe << spacedPath << QStringList{exe} + spacedPath;
    // Each value arrives as it was given: no quote, blank or "--" in it is read as a separator.
    const QStringList hostilePath{QStringLiteral("--product"), QStringLiteral("1"), QStringLiteral("--offline"),
        QStringLiteral("/tmp/a\" --mode 1 --conf \"evil.xml\" -- 'b' \\\"c.dat")};
    QTest::newRow("offline path with quotes and --") << QString() << exe << hostilePath << QStringList{exe} + hostilePath;
    // The empty value must arrive as an argument of its own, seen as an empty line in the record,
    // and must not shift "x" forward.
    QTest::newRow("empty argument") << QString() << exe << QStringList{QString(), QStringLiteral("x")}
                                    << QStringList{exe, QString(), QStringLiteral("x")};
    const QString spaced = QStringLiteral("/opt/Konto via/updater/kv_updater_2");
    QTest::newRow("executable with spaces") << QString() << spaced << product << QStringList{spaced} + product;
    // The leading blank separates the option from the launcher's path it is appended to. The
    // option must arrive before the executable.
    QTest::newRow("launcher with option") << QStringLiteral(" --keep-env") << exe << product
        << QStringList{QStringLiteral("--keep-env"), exe} + product;
}

void TestWinHelpersPosix::startElevatedPassesArguments()
{
    QFETCH(QString, launcherOptions);
    QFETCH(QString, executable);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString launcher = writeLauncher(dir, QStringLiteral("launcher"));
    QVERIFY(!launcher.isEmpty());
    const QString argvFile = dir.filePath(QStringLiteral("argv.txt"));
    // The launcher inherits the environment, so both variables have to be set before the start.
    qputenv("KV_TEST_ARGV_FILE", QFile::encodeName(argvFile));
    qputenv("KV_ELEVATION_LAUNCHER", QFile::encodeName(launcher + launcherOptions));

    QVERIFY(startElevated(executable, arguments));
    // Detached: the only sign of the launcher is the file it leaves.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(argvFile), 30000);
    // None of the values contains a newline, so one line is one argument. The newline after the
    // last one leaves an empty string, removed below.
    QStringList received = QString::fromUtf8(readFile(argvFile)).split(QLatin1Char('\n'));
    QCOMPARE(received.takeLast(), QString());
    QCOMPARE(received, expected);
    qunsetenv("KV_ELEVATION_LAUNCHER");
}

void TestWinHelpersPosix::startElevatedDefaultsToPkexec()
{
    QTemporaryDir dir;
    QVERIFY(!writeLauncher(dir, QStringLiteral("pkexec")).isEmpty());
    const QString argvFile = dir.filePath(QStringLiteral("argv.txt"));
    qputenv("KV_TEST_ARGV_FILE", QFile::encodeName(argvFile));
    qunsetenv("KV_ELEVATION_LAUNCHER");
    const QByteArray oldPath = qgetenv("PATH");
    // The old PATH stays behind the new folder, because the script still needs mv from it.
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + oldPath);
    const bool started = startElevated(QStringLiteral("/opt/kv/kv_updater_2"), {QStringLiteral("--product"), QStringLiteral("3")});
    // Restored before the result is checked, since a failing QVERIFY would leave the function with
    // the changed PATH.
    qputenv("PATH", oldPath);
    QVERIFY(started);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(argvFile), 30000);
    QCOMPARE(readFile(argvFile), QByteArray("/opt/kv/kv_updater_2\n--product\n3\n"));
}

void TestWinHelpersPosix::startElevatedMissingLauncher()
{
    QTemporaryDir dir;
    // The folder has just been created and is empty, so the name cannot exist.
    qputenv("KV_ELEVATION_LAUNCHER", QFile::encodeName(dir.filePath(QStringLiteral("no-such-launcher"))));
    const bool started = startElevated(QStringLiteral("/opt/kv/kv_updater_2"), {QStringLiteral("--product"), QStringLiteral("3")});
    // Read before the variable is removed, so that no further call can change the error first.
    const QString reason = lastErrorText();
    qunsetenv("KV_ELEVATION_LAUNCHER");
    QVERIFY(!started);
    QCOMPARE(reason, QStringLiteral("No such file or directory"));
}

QTEST_GUILESS_MAIN(TestWinHelpersPosix)
#include "tst_winhelpers_posix.moc"
