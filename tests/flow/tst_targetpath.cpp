/*
 * Runs tables of sample paths through isSafeTargetPath, which accepts or refuses a relative path,
 * and fullTargetPath, which joins an accepted path to the installation folder. Each table sets the
 * expected verdict beside its input, so a new rule needs only new rows, best a refused one and a
 * close neighbour that passes.
 */
#include "flow/targetpath.h"

#include <QtTest>

// The guard every catalogue "targetpath" passes before the installation is touched.
class TestTargetPath : public QObject
{
    Q_OBJECT
private slots:
    void safety_data();
    void safety();
    void fullPath_data();
    void fullPath();
};

void TestTargetPath::safety_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::newRow("file") << "kontovia.exe" << true;
    QTest::newRow("nested") << "lib/kvcore.dll" << true;
    QTest::newRow("space and umlaut") << "plugins/pdf export/Übersicht.txt" << true;
    // Two dots are refused only as a whole segment, not as part of a longer name.
    QTest::newRow("dots inside names") << "..a/a../.hidden/x..y" << true;
    // Here the colon is the third character. As the second, after a single letter, it would mark a
    // drive, as in "c:x" below.
    QTest::newRow("colon after the first letter pair") << "ab:c" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("parent") << "../x" << false;
    QTest::newRow("only parent") << ".." << false;
    QTest::newRow("parent in the middle") << "a/../../x" << false;
    QTest::newRow("parent at the end") << "a/.." << false;
    QTest::newRow("current") << "." << false;
    QTest::newRow("current in the middle") << "a/./b" << false;
    QTest::newRow("absolute") << "/etc/x" << false;
    QTest::newRow("network path") << "//server/share/x" << false;
    QTest::newRow("empty segment") << "a//b" << false;
    QTest::newRow("trailing slash") << "a/" << false;
    QTest::newRow("drive letter with slash") << "C:/x" << false;
    QTest::newRow("drive-relative") << "c:x" << false;
    QTest::newRow("drive alone") << "D:" << false;
    QTest::newRow("backslash parent") << "a\\..\\x" << false;
    QTest::newRow("backslash separator") << "a\\b" << false;
    QTest::newRow("backslash network path") << "\\\\server\\share\\x" << false;
    QTest::newRow("reserved temporary suffix") << "kontovia.exe.kvnew" << false;
    QTest::newRow("reserved suffix in capitals") << "lib/KVCORE.DLL.KVNEW" << false;
    // The suffix is checked on every segment, not just the last, and only at a segment's end,
    // which is why "a.kvnew.txt" passes.
    QTest::newRow("reserved suffix on a folder") << "data.kvnew/a.txt" << false;
    QTest::newRow("suffix inside a name") << "a.kvnew.txt" << true;
}

void TestTargetPath::safety()
{
    QFETCH(QString, path);
    QTEST(isSafeTargetPath(path), "safe");
}

void TestTargetPath::fullPath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("full");
    QTest::newRow("inside") << "/opt/kv/" << "lib/a.dll" << true << "/opt/kv/lib/a.dll";
    QTest::newRow("unsafe path") << "/opt/kv/" << "../a.dll" << false << "unchanged";
    // Without an installation folder the path would be taken relative to the working folder.
    QTest::newRow("no installation folder") << "" << "lib/a.dll" << false << "unchanged";
}

void TestTargetPath::fullPath()
{
    QFETCH(QString, folder);
    QFETCH(QString, path);
    // A marker value: the rows that are refused expect it back, so a failing call must leave its
    // output untouched.
    QString full = QStringLiteral("unchanged");
    // QTEST compares with the named column of the current row.
    QTEST(fullTargetPath(folder, path, &full), "ok");
    QTEST(full, "full");
}

QTEST_APPLESS_MAIN(TestTargetPath)
#include "tst_targetpath.moc"
