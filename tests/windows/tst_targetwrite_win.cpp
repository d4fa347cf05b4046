#include "install/targetwrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <string>
#include <windows.h>
#include <shellapi.h>

// The writer on Windows: reparse points on the way are refused, a target another process holds
// open without delete sharing stays as it was, a read-only target is replaced.
// KV_REPARSE_FIXTURE names a folder that targetwrite_win.sh prepared from the Linux side, because
// Wine shows a Unix symbolic link as a reparse point but cannot make one:
//   installation/real/            a folder
//   installation/linked -> ../outside   a link to a folder outside
//   linked-installation -> installation
//   outside/
class TestTargetWriteWin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void reparsePointOnTheWayIsRefused_data();
    void reparsePointOnTheWayIsRefused();
    void heldTargetStaysAsItWas();
    void readOnlyTargetIsReplaced();

private:
    QString fixture;
};

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeContent(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

void TestTargetWriteWin::initTestCase()
{
    fixture = QDir::fromNativeSeparators(qEnvironmentVariable("KV_REPARSE_FIXTURE"));
    QVERIFY2(!fixture.isEmpty() && QFileInfo(fixture + "/installation/real").isDir(),
             "run through targetwrite_win.sh, which prepares the links");
    const DWORD attributes = GetFileAttributesW(QDir::toNativeSeparators(fixture + "/installation/linked").toStdWString().c_str());
    QVERIFY2(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT),
             "the fixture's link is no reparse point here");
}

void TestTargetWriteWin::reparsePointOnTheWayIsRefused_data()
{
    QTest::addColumn<QString>("installation");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("step");
    const int none = int(TargetStep::None), link = int(TargetStep::LinkOnTheWay);
    QTest::newRow("file in a real folder") << "installation/" << "real/neu.txt" << false << none;
    QTest::newRow("file below a link") << "installation/" << "linked/neu.txt" << false << link;
    QTest::newRow("file two below a link") << "installation/" << "linked/sub/neu.txt" << false << link;
    QTest::newRow("folder below a link") << "installation/" << "linked/neu" << true << link;
    QTest::newRow("folder that is a link") << "installation/" << "linked" << true << link;
    QTest::newRow("installation folder is a link") << "linked-installation/" << "real/neu.txt" << false << link;
    QTest::newRow("new folder in a real folder") << "installation/" << "real/neu" << true << none;
}

void TestTargetWriteWin::reparsePointOnTheWayIsRefused()
{
    QFETCH(QString, installation);
    QFETCH(QString, path);
    QFETCH(bool, folder);
    QFETCH(int, step);
    const QString installationFolder = fixture + "/" + installation;
    const TargetWriteResult result = folder ? makeTargetFolder(installationFolder, path, TargetTimes())
                                            : writeTargetFile(installationFolder, path, "neu", TargetTimes());
    QCOMPARE(int(result.failed), step);
    // Nothing landed outside the installation through the link.
    QCOMPARE(QDir(fixture + "/outside").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (step == int(TargetStep::None)) {
        const QString target = installationFolder + path;
        QVERIFY(folder ? QFileInfo(target).isDir() : contentOf(target) == "neu");
        QVERIFY(folder ? QDir().rmdir(target) : QFile::remove(target));
    }
}

void TestTargetWriteWin::heldTargetStaysAsItWas()
{
    QTemporaryDir dir;
    const QString installation = dir.path() + "/";
    const QString target = installation + "program.dll";
    QVERIFY(writeContent(target, "old program"));
    // As a running program or a reader that did not allow deleting holds its file.
    const HANDLE held = CreateFileW(QDir::toNativeSeparators(target).toStdWString().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    QVERIFY(held != INVALID_HANDLE_VALUE);
    const TargetWriteResult result = writeTargetFile(installation, "program.dll", "new program", TargetTimes());
    CloseHandle(held);
    QCOMPARE(int(result.failed), int(TargetStep::Replace));
    QVERIFY(!result.errorText.isEmpty());
    QCOMPARE(contentOf(target), QByteArray("old program"));
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList{"program.dll"});
}

void TestTargetWriteWin::readOnlyTargetIsReplaced()
{
    QTemporaryDir dir;
    const QString installation = dir.path() + "/";
    const QString target = installation + "readme.txt";
    QVERIFY(writeContent(target, "old"));
    const std::wstring native = QDir::toNativeSeparators(target).toStdWString();
    QVERIFY(SetFileAttributesW(native.c_str(), FILE_ATTRIBUTE_READONLY));
    const TargetWriteResult result = writeTargetFile(installation, "readme.txt", "new", TargetTimes());
    QCOMPARE(int(result.failed), int(TargetStep::None));
    QCOMPARE(contentOf(target), QByteArray("new"));
}

// "--hold FILE READY": holds FILE open without delete sharing, as a running program holds its
// file, creates READY and waits until ended (the end-to-end run uses it).
int holdFile(const wchar_t* path, const wchar_t* ready)
{
    const HANDLE held = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    Sleep(INFINITE);
    return 0;
}

int main(int argc, char* argv[])
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide && count == 4 && std::wstring(wide[1]) == L"--hold")
        return holdFile(wide[2], wide[3]);
    QCoreApplication application(argc, argv);
    TestTargetWriteWin test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_targetwrite_win.moc"
