/*
 * Tests the small helpers for paths, the command line, log text, system keys, SHA-256, the file
 * lock and the opening of a log file. Qt Test calls the private slots in the order they are
 * declared, and a slot ending in _data first fills the table whose rows the slot of the same name
 * then runs one by one. The two system key tests share the Windows version override and set it
 * back to None when they are done. Tests that create files each work in a temporary folder of
 * their own, which goes away with its QTemporaryDir.
 */
#include "core/commandline.h"
#include "core/editions.h"
#include "core/filelock.h"
#include "core/logline.h"
#include "core/oskeys.h"
#include "core/pathutil.h"
#include "core/regularfile.h"
#include "core/sha256.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#ifndef Q_OS_WIN
namespace {

// lstat describes a link itself instead of its target, so a link in place of the lock file would
// not pass as a regular file.
struct stat statusOf(const QString& path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

} // namespace
#endif

class TestCore : public QObject
{
    Q_OBJECT
private slots:
    void normalize_data();
    void normalize();
    void stripQuotes_data();
    void stripQuotes();
    void commandLine_data();
    void commandLine();
    void logLine_data();
    void logLine();
    void collectedLog();
    void printableLogText_data();
    void printableLogText();
    void osList_data();
    void osList();
    void runningOsKey_data();
    void runningOsKey();
    void sha256Vectors();
    void sha256OfFileStreams();
    void sha256OfMissingFile();
    void fileLockExcludes();
    void fileLockReplacesWhatOthersMayOpen();
    void appendsOnlyToRegularFiles_data();
    void appendsOnlyToRegularFiles();
};

// The rows fix three rules: a single backslash becomes a slash, a pair of backslashes stays, and a
// path that is not empty ends in exactly one slash. The empty path stays empty, since a slash
// added to it would name the root folder.
void TestCore::normalize_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("backslashes") << QStringLiteral("C:\\a\\b") << QStringLiteral("C:/a/b/");
    QTest::newRow("trailing slash kept") << QStringLiteral("/x/") << QStringLiteral("/x/");
    QTest::newRow("network path") << QStringLiteral("\\\\server\\share") << QStringLiteral("\\\\server/share/");
    // Read from the left, the first two backslashes form a pair and stay, and the third is a
    // single one and turns into a slash. A pair is therefore kept in the middle of a path too, not
    // just in front of a server name.
    QTest::newRow("three backslashes") << QStringLiteral("a\\\\\\b") << QStringLiteral("a\\\\/b/");
    QTest::newRow("trailing backslash") << QStringLiteral("D:\\Apps\\") << QStringLiteral("D:/Apps/");
}

void TestCore::normalize()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // normalizePath changes its argument in place, so input holds the result from here on.
    normalizePath(input);
    QCOMPARE(input, expected);
}

// Spaces outside the quotes go and those inside stay. Each end is treated by itself, so a lone
// leading quote is removed as well.
void TestCore::stripQuotes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("quoted path") << QStringLiteral("\"C:/My Files/a.dat\"") << QStringLiteral("C:/My Files/a.dat");
    QTest::newRow("spaces around quotes") << QStringLiteral("  \"abc\"  ") << QStringLiteral("abc");
    QTest::newRow("inner spaces stay") << QStringLiteral("\" abc \"") << QStringLiteral(" abc ");
    // The single character is both the first and the last one; it must be removed once, leaving an
    // empty string and not reaching past it.
    QTest::newRow("one quote") << QStringLiteral("\"") << QString();
    QTest::newRow("leading only") << QStringLiteral("\"abc") << QStringLiteral("abc");
    QTest::newRow("plain") << QStringLiteral("abc") << QStringLiteral("abc");
}

void TestCore::stripQuotes()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // The slot of the same name hides the free function inside the class, hence the leading
    // colons.
    QCOMPARE(::stripQuotes(input), expected);
}

// The expected columns follow args in the order mode, offline, os, product, pid, bit64, conf. A
// row that does not give an option expects its default: mode 2, process id 0, no 64-bit choice and
// empty strings.
void TestCore::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("offline");
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("product");
    QTest::addColumn<uint>("pid");
    QTest::addColumn<bool>("bit64");
    QTest::addColumn<QString>("conf");

    const QString exe = QStringLiteral("kv_updater_2");
    QTest::newRow("no arguments") << QStringList{exe} << 2 << QString() << QString() << QString() << 0u << false << QString();
    // Mode 0, text and an empty value all fall back to 2, while 7 further down is kept: the parser
    // does not check that a positive mode is one the updater knows.
    QTest::newRow("mode 0") << QStringList{exe, "--mode", "0"} << 2 << QString() << QString() << QString() << 0u << false << QString();
    QTest::newRow("mode abc") << QStringList{exe, "--mode=abc"} << 2 << QString() << QString() << QString() << 0u << false << QString();
    QTest::newRow("mode empty") << QStringList{exe, "--mode="} << 2 << QString() << QString() << QString() << 0u << false << QString();
    QTest::newRow("mode 3") << QStringList{exe, "--mode", "3"} << 3 << QString() << QString() << QString() << 0u << false << QString();
    QTest::newRow("mode 7 kept") << QStringList{exe, "--mode=7"} << 7 << QString() << QString() << QString() << 0u << false << QString();
    QTest::newRow("bit 64") << QStringList{exe, "--bit", "64"} << 2 << QString() << QString() << QString() << 0u << true << QString();
    // The value is compared as a number, so 064 counts as 64, while x64 is no number and leaves
    // the choice off.
    QTest::newRow("bit 064") << QStringList{exe, "--bit", "064"} << 2 << QString() << QString() << QString() << 0u << true << QString();
    QTest::newRow("bit 32") << QStringList{exe, "--bit", "32"} << 2 << QString() << QString() << QString() << 0u << false << QString();
    QTest::newRow("bit x64") << QStringList{exe, "--bit", "x64"} << 2 << QString() << QString() << QString() << 0u << false << QString();
    // Both values lose their quotes, and the second also the spaces around them; the space within
    // the file name stays.
    QTest::newRow("quoted offline and conf")
        << QStringList{exe, "--offline", "\"/tmp/My Update.dat\"", "--conf", " \"c.xml\" "}
        << 2 << QStringLiteral("/tmp/My Update.dat") << QString() << QString() << 0u << false << QStringLiteral("c.xml");
    // Unlike the two paths above, the simulated system keeps its leading space.
    QTest::newRow("os untrimmed") << QStringList{exe, "--os", " windows_10"} << 2 << QString() << QStringLiteral(" windows_10") << QString() << 0u << false << QString();
    QTest::newRow("product abc given") << QStringList{exe, "--product", "abc"} << 2 << QString() << QString() << QStringLiteral("abc") << 0u << false << QString();
    QTest::newRow("processid") << QStringList{exe, "--processid", "4711"} << 2 << QString() << QString() << QString() << 4711u << false << QString();
    // A negative number does not fit the unsigned process id and gives 0, the same as no option at
    // all.
    QTest::newRow("processid not a number") << QStringList{exe, "--processid", "-3"} << 2 << QString() << QString() << QString() << 0u << false << QString();
    QTest::newRow("help and version ignored") << QStringList{exe, "--help", "--version", "--mode", "3"} << 3 << QString() << QString() << QString() << 0u << false << QString();
    // An unknown option must not end the parsing: the product and bit options behind it still
    // count.
    QTest::newRow("unknown option skipped") << QStringList{exe, "--frobnicate", "--product", "5", "--bit", "64"} << 2 << QString() << QString() << QStringLiteral("5") << 0u << true << QString();
    // The missing value of the last option leaves the mode at 2 and does not undo the product read
    // before it.
    QTest::newRow("option without value") << QStringList{exe, "--product", "4", "--mode"} << 2 << QString() << QString() << QStringLiteral("4") << 0u << false << QString();
}

void TestCore::commandLine()
{
    QFETCH(QStringList, args);
    const CommandLineValues values = parseCommandLine(args);
    QTEST(values.mode, "mode");
    QTEST(values.offlineArchivePath, "offline");
    QTEST(values.simulatedOs, "os");
    QTEST(values.productValue, "product");
    // The cast gives the value the type of the pid column, as QTEST compares only values of the
    // same type.
    QTEST(uint(values.callerProcessId), "pid");
    QTEST(values.bit64, "bit64");
    QTEST(values.configurationPath, "conf");
}

void TestCore::logLine_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("error");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("detail1");
    QTest::addColumn<QString>("detail2");
    QTest::addColumn<QString>("after");
    // Even an empty label writes its strong element, so an empty line still takes up a line in the
    // window.
    QTest::newRow("empty label") << QString() << false << QString() << QString() << QString() << QStringLiteral("<strong></strong>");
    QTest::newRow("error without details") << QString() << true << QStringLiteral("Fehler:") << QString() << QString()
        << QStringLiteral("<font color=\"red\"><strong>Fehler:</strong></font>");
    // The empty first detail is left out together with its space: one space, not two, stands
    // before d2.
    QTest::newRow("detail 1 empty") << QString() << false << QStringLiteral("L:") << QString() << QStringLiteral("d2")
        << QStringLiteral("<strong>L:</strong> d2");
    // The line break goes in front of a line and only where text is there already, so the log
    // neither starts nor ends with one.
    QTest::newRow("second line") << QStringLiteral("x") << false << QStringLiteral("L:") << QStringLiteral("a") << QStringLiteral("b")
        << QStringLiteral("x<br><strong>L:</strong> a b");
    QTest::newRow("details escaped") << QString() << true << QStringLiteral("L:") << QStringLiteral("<img src=x>&")
        << QStringLiteral("\"q\"")
        << QStringLiteral("<font color=\"red\"><strong>L:</strong> &lt;img src=x&gt;&amp; &quot;q&quot;</font>");
    // A label may hold a path (the offline line does): it is plain text like the details.
    QTest::newRow("label escaped") << QString() << true
        << QStringLiteral("Die Datei 'Vorlagen/A&B <b>.dot' (0,1) befindet sich nicht im Offline-Update.") << QString()
        << QString()
        << QStringLiteral("<font color=\"red\"><strong>Die Datei 'Vorlagen/A&amp;B &lt;b&gt;.dot' (0,1) befindet sich "
                          "nicht im Offline-Update.</strong></font>");
}

void TestCore::logLine()
{
    QFETCH(QString, before);
    QFETCH(bool, error);
    QFETCH(QString, label);
    QFETCH(QString, detail1);
    QFETCH(QString, detail2);
    // appendLogLine extends before in place, which is why that variable is compared with the after
    // column.
    appendLogLine(before, error ? LogLine::Error : LogLine::Normal, label, detail1, detail2);
    QTEST(before, "after");
}

// The lines an operation collects keep their values; the window's HTML and the plain text of a
// run without a window are made from them.
void TestCore::collectedLog()
{
    LogText log;
    QCOMPARE(logHtml(log), QString());
    appendLogLine(log, LogLine::Error, QStringLiteral("Fehler beim Laden der Infodatei:"),
                  QStringLiteral("https://host/a?b=1&c=<2>"), QStringLiteral("Not Found"));
    appendLogLine(log, LogLine::Normal, QStringLiteral("Datei:"), QString(), QStringLiteral("wurde geschrieben."));
    // An entry without any text still counts: it makes the size 3 and adds the last break and
    // empty strong element to the HTML, though its plain text is empty.
    appendLogLine(log, LogLine::Normal, QString());
    QCOMPARE(log.size(), 3);
    QVERIFY(log.at(0).isError());
    // The entry keeps the address as it was given. Escaping happens only in logHtml, so the plain
    // text shows & and < while the HTML shows &amp; and &lt;.
    QCOMPARE(log.at(0).detail1, QStringLiteral("https://host/a?b=1&c=<2>"));
    QCOMPARE(log.at(0).text(), QStringLiteral("Fehler beim Laden der Infodatei: https://host/a?b=1&c=<2> Not Found"));
    QCOMPARE(log.at(1).text(), QStringLiteral("Datei: wurde geschrieben."));
    QCOMPARE(log.at(2).text(), QString());
    QCOMPARE(logHtml(log),
             QStringLiteral("<font color=\"red\"><strong>Fehler beim Laden der Infodatei:</strong> "
                            "https://host/a?b=1&amp;c=&lt;2&gt; Not Found</font>"
                            "<br><strong>Datei:</strong> wurde geschrieben.<br><strong></strong>"));
}

// The length of an escape depends on the character: two hex digits below U+0100, four up to U+FFFF
// and eight above. Line breaks and tabs get the short forms \n, \r and \t.
void TestCore::printableLogText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "Datei wurde geschrieben: a b.txt" << "Datei wurde geschrieben: a b.txt";
    QTest::newRow("German letters and symbols") << "Übersicht – größer € ©" << "Übersicht – größer € ©";
    // The backslash is not doubled, so the \n in this path looks just like an escaped line break;
    // readable paths are worth more here than an output that can be turned back.
    QTest::newRow("Windows path") << "C:\\Programme\\Kontovia\\n.dll" << "C:\\Programme\\Kontovia\\n.dll";
    QTest::newRow("line breaks and tab") << "a\nb\r\nc\td" << "a\\nb\\r\\nc\\td";
    QTest::newRow("terminal escapes") << "\x1b[2J\x1b]0;x\x07" << "\\x1b[2J\\x1b]0;x\\x07";
    // The length is given because the text holds a NUL, at which fromLatin1 would otherwise stop
    // after the first letter.
    QTest::newRow("NUL and DEL") << QString::fromLatin1("a\0b\x7f", 4) << "a\\x00b\\x7f";
    QTest::newRow("C1 controls") << QString::fromUtf8("\xc2\x85\xc2\x9b") << "\\x85\\x9b";
    // The literal is split since a hex escape takes in every hex digit that follows: without the
    // gap, the e of exe would become part of \xae. The b in the next row needs the same.
    QTest::newRow("direction override") << QString::fromUtf8("txt.\xe2\x80\xae" "exe") << "txt.\\u202eexe";
    QTest::newRow("line separator") << QString::fromUtf8("a\xe2\x80\xa8" "b\xe2\x80\xa9") << "a\\u2028b\\u2029";
    // A QString holds this character as two surrogates. They must be read as one printable
    // character and pass unchanged, whereas half a pair, as in the last row, is escaped.
    QTest::newRow("emoji") << QString::fromUtf8("\xf0\x9f\x93\x84 Beleg") << QString::fromUtf8("\xf0\x9f\x93\x84 Beleg");
    QTest::newRow("format character above the BMP") << QString::fromUcs4(U"a\U000E0001") << "a\\U000e0001";
    QTest::newRow("unpaired surrogate") << QString(QChar(0xd800)) + "x" << "\\ud800x";
}

// Each character either as itself or as an escape: a line stays one line and shows no terminal
// control; backslashes stay, so Windows paths read as they are.
void TestCore::printableLogText()
{
    QFETCH(QString, text);
    QTEST(::printableLogText(text), "shown");
}

// An empty list applies everywhere. Otherwise one matching item is enough, and generic tells
// whether the match came from the plain windows key.
void TestCore::osList_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("simulated");
    QTest::addColumn<bool>("applies");
    QTest::addColumn<bool>("generic");
    const int w10 = int(WindowsVersion::Windows10);
    const int w81 = int(WindowsVersion::Windows8_1);
    const int none = int(WindowsVersion::None);
    QTest::newRow("empty list") << none << QString() << QString() << true << false;
    QTest::newRow("only separator") << none << QStringLiteral(";") << QString() << true << false;
    QTest::newRow("no windows: specific key") << none << QStringLiteral("windows_10") << QString() << false << false;
    QTest::newRow("no windows: generic key") << none << QStringLiteral("windows_10;windows") << QString() << true << true;
    // Both items match here, and the first one in the list decides: generic is true in this row
    // and false in the next, where the order is reversed.
    QTest::newRow("w10 generic first") << w10 << QStringLiteral("windows;windows_10") << QString() << true << true;
    QTest::newRow("w10 specific first") << w10 << QStringLiteral("windows_10;windows") << QString() << true << false;
    QTest::newRow("w10 two separators") << w10 << QStringLiteral("windows_7;;windows_10") << QString() << true << false;
    // The running system is matched by its whole key, so 8.1 does not accept windows_8. A
    // simulated system is looser, as the next row shows: windows_8 is the beginning of windows_8_1
    // and applies.
    QTest::newRow("w81 not windows_8") << w81 << QStringLiteral("windows_8") << QString() << false << false;
    QTest::newRow("simulated prefix") << none << QStringLiteral("windows_8") << QStringLiteral("windows_8_1") << true << false;
    QTest::newRow("simulated capital") << none << QStringLiteral("windows_10") << QStringLiteral("Windows_10") << true << false;
    // The comparison goes one way only: the simulated name may be longer than the item, not
    // shorter. The row also shows that a simulated system takes the place of the running one,
    // which is Windows 10 here and would match.
    QTest::newRow("simulated generic only") << w10 << QStringLiteral("windows_10") << QStringLiteral("windows") << false << false;
    // The leading space belongs to the item, and the simulated name does not contain it, so the
    // item does not match.
    QTest::newRow("simulated item not trimmed") << none << QStringLiteral(" windows") << QStringLiteral("windows_10") << false << false;
}

void TestCore::osList()
{
    QFETCH(int, running);
    QFETCH(QString, list);
    QFETCH(QString, simulated);
    setWindowsVersionOverride(WindowsVersion(running));
    // Starts as true so that a row expecting false proves that the call wrote the flag.
    bool generic = true;
    QTEST(osListApplies(list, simulated, &generic), "applies");
    QTEST(generic, "generic");
    setWindowsVersionOverride(WindowsVersion::None);
}

// A single key is compared without regard to capitals or surrounding spaces. The plain windows key
// matches on any system, Linux included, and is the only one that sets generic.
void TestCore::runningOsKey_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<bool>("generic");
    const int w10 = int(WindowsVersion::Windows10);
    QTest::newRow("exact") << w10 << QStringLiteral("windows_10") << true << false;
    QTest::newRow("capitals and spaces") << w10 << QStringLiteral(" WINDOWS_10 ") << true << false;
    QTest::newRow("generic capitals") << w10 << QStringLiteral("WINDOWS") << true << true;
    QTest::newRow("other version") << w10 << QStringLiteral("windows_8") << false << false;
    QTest::newRow("linux generic") << 0 << QStringLiteral("windows") << true << true;
    QTest::newRow("linux specific") << 0 << QStringLiteral("windows_xp") << false << false;
}

void TestCore::runningOsKey()
{
    QFETCH(int, running);
    QFETCH(QString, key);
    setWindowsVersionOverride(WindowsVersion(running));
    bool generic = true;
    QTEST(matchesRunningOs(key, generic), "matches");
    QTEST(generic, "generic");
    setWindowsVersionOverride(WindowsVersion::None);
}

void TestCore::sha256Vectors()
{
    QCOMPARE(sha256Hex(QByteArray()), QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    QCOMPARE(sha256Hex("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A million bytes fill exactly 15625 blocks of 64 bytes, so the padding needs a block of its
    // own; the two shorter inputs fit into one block together with their padding.
    const QByteArray million(1000000, 'a');
    QCOMPARE(sha256Hex(million), QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

void TestCore::sha256OfFileStreams()
{
    // Larger than one read chunk, so the chunk boundaries are exercised.
    QTemporaryDir dir;
    QByteArray data;
    // The 17 extra bytes leave a last chunk that is not full. i * 31 alone would repeat every 256
    // bytes; the shifted part adds one after each 512, so byte 512 is 1 where byte 0 is 0.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        data.append(char(i * 31 + (i >> 9)));
    QFile file(dir.filePath(QStringLiteral("big.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), qint64(data.size()));
    // The file is read again by its name, so the buffered bytes have to be written out first.
    file.close();
    QString hex;
    QVERIFY(sha256HexOfFile(file.fileName(), &hex));
    // Hashing the whole array at once gives the reference that reading in chunks has to match.
    QCOMPARE(hex, QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
}

void TestCore::sha256OfMissingFile()
{
    // A recognisable value shows that a failed call leaves the result alone and reports only
    // through the error text.
    QString hex = QStringLiteral("unchanged");
    QString error;
    QVERIFY(!sha256HexOfFile(QStringLiteral("/nonexistent/kv/file"), &hex, &error));
    QCOMPARE(hex, QStringLiteral("unchanged"));
    QVERIFY(!error.isEmpty());
}

// The lock belongs to the open file, not the process: a second lock in this process is refused
// as a second process would be, and the file is made where it was missing.
void TestCore::fileLockExcludes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.lock");
    FileLock first;
    QCOMPARE(first.tryLock(path), FileLock::Result::Locked);
    QVERIFY(QFileInfo::exists(path));
#ifndef Q_OS_WIN
    QCOMPARE(statusOf(path).st_mode & 0777, mode_t(0600)); // no other user may open it
#endif
    FileLock second;
    QCOMPARE(second.tryLock(path), FileLock::Result::Busy);
    QVERIFY(!second.isLocked());
    // The same object that was just refused must succeed now, which shows that Busy leaves nothing
    // behind in it and that unlock really gives up the file.
    first.unlock();
    QCOMPARE(second.tryLock(path), FileLock::Result::Locked);
    QString errorText;
    FileLock nowhere;
    // The lock makes a missing file but not a missing folder. Unavailable keeps this case apart
    // from Busy, so a caller can tell a path that cannot be locked from another run.
    QCOMPARE(nowhere.tryLock(dir.filePath("missing/run.lock"), &errorText), FileLock::Result::Unavailable);
    QVERIFY(!errorText.isEmpty());
}

#ifndef Q_OS_WIN
// Any open file can be locked, one opened for reading too: a lock file that other users may
// open is replaced by one only this account can, under its own lock. Two runs that find the same
// such file never both replace it: the one that finds the other replacing it is busy.
void TestCore::fileLockReplacesWhatOthersMayOpen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.lock");
    QFile older(path);
    QVERIFY(older.open(QIODevice::WriteOnly));
    older.close();
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    // The inode number tells whether the path still names the same file: the replacement is made
    // while the old file exists, so the two numbers differ.
    const ino_t olderFile = statusOf(path).st_ino;

    FileLock replacing; // a run in the middle of its replacement holds the new file's lock
    QCOMPARE(replacing.tryLock(path + temporaryFileSuffix), FileLock::Result::Locked);
    FileLock second;
    // Busy comes from the lock on the temporary name, as nobody holds the old file itself. The
    // unchanged inode shows that the refused run did not touch it.
    QCOMPARE(second.tryLock(path), FileLock::Result::Busy);
    QCOMPARE(statusOf(path).st_ino, olderFile);
    replacing.unlock();

    QCOMPARE(second.tryLock(path), FileLock::Result::Locked);
    const struct stat replaced = statusOf(path);
    QVERIFY(replaced.st_ino != olderFile);
    QVERIFY(S_ISREG(replaced.st_mode));
    QCOMPARE(replaced.st_mode & 0777, mode_t(0600));
    // The temporary name must be gone after the replacement, since a file there stands for a run
    // that is still replacing.
    QVERIFY(!QFileInfo::exists(path + temporaryFileSuffix));
    FileLock third;
    // The file now has the narrow rights, so a third attempt meets an ordinary held lock and must
    // not replace the file under its holder.
    QCOMPARE(third.tryLock(path), FileLock::Result::Busy);
    QCOMPARE(statusOf(path).st_ino, replaced.st_ino);
}
#else
// Windows: tests/core/windows/filelock_test.cpp, with another process holding the file.
void TestCore::fileLockReplacesWhatOthersMayOpen()
{
    // The slot is declared for every platform, so it needs a body here too; a skip shows up in the
    // test report where an empty body would count as passed.
    QSKIP("POSIX rights; see filelock_test.exe for Windows");
}
#endif

// kind is either a word that tells the test what to set up or, for devices, the path itself.
void TestCore::appendsOnlyToRegularFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::newRow("missing file") << "missing" << int(RegularFileStatus::Opened);
    QTest::newRow("file with lines") << "file" << int(RegularFileStatus::Opened);
    QTest::newRow("folder") << "folder" << int(RegularFileStatus::NotRegular);
#ifdef Q_OS_WIN
    QTest::newRow("device") << "NUL" << int(RegularFileStatus::NotRegular);
#else
    QTest::newRow("link to a file") << "link" << int(RegularFileStatus::NotRegular);
    QTest::newRow("FIFO without a reader") << "fifo" << int(RegularFileStatus::NotRegular);
    QTest::newRow("device") << "/dev/null" << int(RegularFileStatus::NotRegular);
#endif
}

// The log file's open: appended to where it is a regular file, created where missing; a link at
// its name is never written through, a FIFO never waited for, a device or folder never taken.
void TestCore::appendsOnlyToRegularFiles()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QTemporaryDir dir;
    // This file is the target of the link row. It is made in every row, so the check at the end
    // needs no special case.
    const QString other = dir.filePath("other.txt");
    QFile otherFile(other);
    QVERIFY(otherFile.open(QIODevice::WriteOnly));
    otherFile.write("other\n");
    otherFile.close();
    QString path = dir.filePath("run.log");
    if (kind == "file") {
        // existing closes at the end of this block, which writes its line out before the call
        // under test opens the same path.
        QFile existing(path);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("earlier\n");
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "link") {
        QVERIFY(QFile::link(other, path));
#ifndef Q_OS_WIN
    } else if (kind == "fifo") {
        // Opening a FIFO for writing normally blocks until a reader comes; a wrong open would hang
        // the test here instead of failing it.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
    } else if (kind != "missing") {
        // What is left is a device, and its name replaces the path in the temporary folder.
        path = kind;
    }
    QFile file;
    QString errorText;
    QCOMPARE(int(openRegularFileForAppending(file, path, &errorText)), status);
    if (status == int(RegularFileStatus::Opened)) {
        QVERIFY(file.write("line\n") == 5);
        file.close();
        QFile written(path);
        // Text mode turns the line ends of Windows into plain \n, so one expected text serves both
        // platforms.
        QVERIFY(written.open(QIODevice::ReadOnly | QIODevice::Text));
        QCOMPARE(written.readAll(), QByteArray(kind == "file" ? "earlier\nline\n" : "line\n"));
    } else {
        // A refusal must leave the file closed, or a caller that ignores the status could still
        // write to it.
        QVERIFY(!file.isOpen());
        QVERIFY(errorText.startsWith("Keine reguläre Datei"));
    }
    QVERIFY(otherFile.open(QIODevice::ReadOnly));
    // If the link had been followed, the log line would stand here after the original one.
    QCOMPARE(otherFile.readAll(), QByteArray("other\n"));
}

// Supplies main with an application object. The moc output is included below because the Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(TestCore)
#include "tst_core.moc"
