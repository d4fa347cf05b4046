/*
 * Runs extendedLengthPath over a table of input path, current folder and expected result, then
 * over one path longer than MAX_PATH. The current folder is an argument there, so these checks
 * touch no disk and also build away from Windows. Under Q_OS_WIN two more tests use win32Path and
 * win32WidePath, which are given no folder: one moves the process's current folder for a moment,
 * the other creates real folders and a file and reads it back through QFile.
 */
#include "core/win32path.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// The extended-length paths the program hands to Win32 file functions: drives, shares, relative
// and rooted paths against a current folder, paths already prefixed. On Windows also the real
// current folder, and a tree deeper than MAX_PATH made and read through these paths.
class tst_Win32Path : public QObject
{
    Q_OBJECT
private slots:
    void prefixedAbsolutePaths_data();
    void prefixedAbsolutePaths();
    void deepPathKeepsEveryPart();
#ifdef Q_OS_WIN
    void relativeToTheProcesssFolder();
    void win32FunctionsTakeThePaths();
#endif
};

void tst_Win32Path::prefixedAbsolutePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("expected");
    // On D: while most drive rows start with C:, so a result on D: shows that the current folder
    // was used.
    const QString current = QStringLiteral("D:/Kontovia 2026/Updater");
    // Drives.
    QTest::newRow("drive, forward slashes") << QStringLiteral("C:/Program Files (x86)/Kontovia 2026/kontovia.exe")
        << current << QStringLiteral("\\\\?\\C:\\Program Files (x86)\\Kontovia 2026\\kontovia.exe");
    // A trailing separator is dropped here, but kept in the next row: behind the prefix, C:
    // without its backslash names the volume and not its root folder.
    QTest::newRow("drive, backslashes, trailing") << QStringLiteral("C:\\Kontovia\\Vorlagen\\") << current
        << QStringLiteral("\\\\?\\C:\\Kontovia\\Vorlagen");
    QTest::newRow("drive root") << QStringLiteral("C:/") << current << QStringLiteral("\\\\?\\C:\\");
    // The single dot goes, the doubled separator counts as one, and .. takes away b, which leaves
    // a and c. This has to happen before prefixing, as Windows resolves nothing behind the prefix.
    // The drive letter keeps its case.
    QTest::newRow("drive, dots and doubled separators") << QStringLiteral("c:/a/./b//../c") << current
        << QStringLiteral("\\\\?\\c:\\a\\c");
    // The first .. removes a, the second finds nothing left to remove, and b ends up at the root.
    QTest::newRow("drive, .. never above the root") << QStringLiteral("C:/a/../../b") << current
        << QStringLiteral("\\\\?\\C:\\b");
    QTest::newRow("drive, umlauts") << QStringLiteral("C:/Prüfung/Größe ä.txt") << current
        << QStringLiteral("\\\\?\\C:\\Prüfung\\Größe ä.txt");
    // The drives are compared without regard to case, and the result takes its D: from the current
    // folder.
    QTest::newRow("drive-relative, same drive") << QStringLiteral("d:notiz.txt") << current
        << QStringLiteral("\\\\?\\D:\\Kontovia 2026\\Updater\\notiz.txt");
    // The given current folder says nothing about C:, so the name is resolved against that drive's
    // root.
    QTest::newRow("drive-relative, other drive") << QStringLiteral("C:notiz.txt") << current
        << QStringLiteral("\\\\?\\C:\\notiz.txt");
    // Shares.
    QTest::newRow("share") << QStringLiteral("//server/freigabe/Kontovia/a.txt") << current
        << QStringLiteral("\\\\?\\UNC\\server\\freigabe\\Kontovia\\a.txt");
    // Server and share together form the root, which ends in a backslash as a drive root does.
    QTest::newRow("share root") << QStringLiteral("\\\\server\\freigabe") << current
        << QStringLiteral("\\\\?\\UNC\\server\\freigabe\\");
    QTest::newRow("share, .. never above the share") << QStringLiteral("\\\\server\\freigabe\\..\\x") << current
        << QStringLiteral("\\\\?\\UNC\\server\\freigabe\\x");
    // Relative and rooted.
    QTest::newRow("relative") << QStringLiteral("Updater/kv_updater_2.lock") << QStringLiteral("C:/Kontovia")
        << QStringLiteral("\\\\?\\C:\\Kontovia\\Updater\\kv_updater_2.lock");
    // The separator at the end of the current folder adds no empty part, so .. removes Updater.
    QTest::newRow("relative, up") << QStringLiteral("..\\Daten") << QStringLiteral("C:\\Kontovia\\Updater\\")
        << QStringLiteral("\\\\?\\C:\\Kontovia\\Daten");
    QTest::newRow("relative, on a share") << QStringLiteral("a.txt") << QStringLiteral("//server/freigabe/k")
        << QStringLiteral("\\\\?\\UNC\\server\\freigabe\\k\\a.txt");
    QTest::newRow("rooted, on a drive") << QStringLiteral("\\Windows\\Temp") << current
        << QStringLiteral("\\\\?\\D:\\Windows\\Temp");
    // Rooted means below the share: k is dropped, server and share stay.
    QTest::newRow("rooted, on a share") << QStringLiteral("/x/y") << QStringLiteral("//server/freigabe/k")
        << QStringLiteral("\\\\?\\UNC\\server\\freigabe\\x\\y");
    // The folder k has neither drive nor share, so no absolute path can be formed. The prefix is
    // left out, and only the separators change.
    QTest::newRow("relative without a usable current folder") << QStringLiteral("a/b") << QStringLiteral("k")
        << QStringLiteral("a\\b");
    // Already prefixed: left as it is, nothing resolved behind the prefix.
    QTest::newRow("prefixed drive") << QStringLiteral("\\\\?\\C:\\a\\..\\b") << current
        << QStringLiteral("\\\\?\\C:\\a\\..\\b");
    QTest::newRow("prefixed share") << QStringLiteral("\\\\?\\UNC\\server\\freigabe\\a") << current
        << QStringLiteral("\\\\?\\UNC\\server\\freigabe\\a");
    QTest::newRow("device") << QStringLiteral("\\\\.\\pipe\\kv") << current << QStringLiteral("\\\\.\\pipe\\kv");
    // Forward slashes are recognised as the prefix too, and must be turned because Windows does
    // not do so behind it.
    QTest::newRow("prefixed, forward slashes") << QStringLiteral("//?/C:/a") << current << QStringLiteral("\\\\?\\C:\\a");
}

void tst_Win32Path::prefixedAbsolutePaths()
{
    QFETCH(QString, path);
    QFETCH(QString, current);
    QFETCH(QString, expected);
    QCOMPARE(extendedLengthPath(path, current), expected);
}

void tst_Win32Path::deepPathKeepsEveryPart()
{
    QString path = QStringLiteral("C:/Program Files (x86)/Kontovia 2026");
    // 36 characters to start with, 8 times 37 from the loop and 10 for the file name make 342,
    // above the 260 of MAX_PATH.
    for (int i = 0; i < 8; ++i)
        path += QStringLiteral("/Verzeichnis mit einem langen Namen %1").arg(i);
    path += QStringLiteral("/Datei.txt");
    QVERIFY(path.size() > 300);
    QString expected = path;
    expected.replace(QLatin1Char('/'), QLatin1Char('\\'));
    QCOMPARE(extendedLengthPath(path, QStringLiteral("D:/")), QStringLiteral("\\\\?\\") + expected);
}

#ifdef Q_OS_WIN
void tst_Win32Path::relativeToTheProcesssFolder()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder.path()));
    const QString path = win32Path(QStringLiteral("Unterordner/../datei.txt"));
    // Put back before the comparison, which returns on failure. Windows also cannot remove a
    // process's current folder, and QTemporaryDir removes this one at the end.
    QDir::setCurrent(before);
    QCOMPARE(path, QStringLiteral("\\\\?\\") + QDir::toNativeSeparators(folder.path() + QStringLiteral("/datei.txt")));
}

void tst_Win32Path::win32FunctionsTakeThePaths()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QString path = folder.path();
    // Adds 35 characters a round until 320 are reached. CreateDirectoryW makes just the last part
    // of a path, so the levels are created one by one.
    while (path.size() < 320) {
        path += QStringLiteral("/Verzeichnis mit einem langen Namen");
        QVERIFY2(CreateDirectoryW(win32WidePath(path).c_str(), nullptr), qPrintable(path));
    }
    const QString file = path + QStringLiteral("/Datei ä.txt");
    HANDLE handle = CreateFileW(win32WidePath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(handle != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    QVERIFY(WriteFile(handle, "Inhalt", 6, &written, nullptr) && written == 6);
    // Opened with share mode 0, the file cannot be opened again until this handle is closed.
    CloseHandle(handle);
    // Qt reads it back by its own long-path handling.
    QFile read(file);
    QVERIFY(read.open(QIODevice::ReadOnly));
    QCOMPARE(read.readAll(), QByteArray("Inhalt"));
}
#endif

// The include below brings in the moc output, needed here because the Q_OBJECT class is defined in
// a .cpp file.
QTEST_MAIN(tst_Win32Path)
#include "tst_win32path.moc"
