#include "install/targetguard.h"
#include "install/targetwrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <string>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

// The writer on Windows: reparse points below the installation folder are refused (the folder
// itself is taken as found), a link or a shortcut at the target's name is replaced, a target
// another process holds open without delete sharing stays as it was, a read-only target is replaced.
// KV_REPARSE_FIXTURE names a folder that targetwrite_win.sh prepared from the Linux side, because
// Wine shows a Unix symbolic link to a folder as a reparse point but cannot make one:
//   installation/real/            a folder
//   installation/linked -> ../outside   a link to a folder outside
//   installation/b.txt            "b"
//   installation/a.txt -> b.txt   a link to a file beside it
//   installation/aussen.txt -> ../outside-file/x.txt   a link to a file outside
//   linked-installation -> installation   as a junction to the installation would be
//   outside/
//   outside-file/x.txt            "x"
class TestTargetWriteWin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void reparsePointOnTheWayIsRefused_data();
    void reparsePointOnTheWayIsRefused();
    void linkAtTargetNameReplaced_data();
    void linkAtTargetNameReplaced();
    void shortcutIsAnOrdinaryFile_data();
    void shortcutIsAnOrdinaryFile();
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

// A shortcut as the shell makes one (IShellLinkW), saved at link and leading to target.
bool makeShortcut(const std::wstring& link, const std::wstring& target)
{
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* shellLink = nullptr;
    bool saved = false;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shellLink)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(shellLink->SetPath(target.c_str()))
            && SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            saved = SUCCEEDED(file->Save(link.c_str(), TRUE));
            file->Release();
        }
        shellLink->Release();
    }
    if (SUCCEEDED(initialised))
        CoUninitialize();
    return saved;
}

bool makeShortcut(const QString& link, const QString& target)
{
    return makeShortcut(QDir::toNativeSeparators(link).toStdWString(), QDir::toNativeSeparators(target).toStdWString());
}

// As the installation writes a file: the target guard's check, then the write.
TargetWriteResult install(const QString& installationFolder, const QString& targetPath, const QByteArray& body,
                          QString* reason)
{
    QString target, linkFreePath;
    if (!resolveTarget(installationFolder, targetPath, TargetKind::File, &target, reason, &linkFreePath)) {
        TargetWriteResult refused;
        refused.failed = TargetStep::Refused;
        return refused;
    }
    if (linkFreePath != targetPath) {
        *reason = "written at " + linkFreePath;
        TargetWriteResult elsewhere;
        elsewhere.failed = TargetStep::Refused;
        return elsewhere;
    }
    return writeTargetFile(installationFolder, linkFreePath, body, TargetTimes());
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
    QTest::newRow("new folder in a real folder") << "installation/" << "real/neu" << true << none;
    // The installation folder as the program found it is the root, a junction to it included.
    QTest::newRow("installation folder is a link") << "linked-installation/" << "real/neu.txt" << false << none;
    QTest::newRow("file in a linked installation") << "linked-installation/" << "neu.txt" << false << none;
    QTest::newRow("folder in a linked installation") << "linked-installation/" << "real/neu" << true << none;
    QTest::newRow("link below a linked installation") << "linked-installation/" << "linked/neu.txt" << false << link;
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
    // The reason names the link.
    if (step == int(TargetStep::LinkOnTheWay))
        QCOMPARE(result.errorText, "Verknüpfung im Pfad: " + installationFolder + "linked");
    if (step == int(TargetStep::None)) {
        const QString target = installationFolder + path;
        QVERIFY(folder ? QFileInfo(target).isDir() : contentOf(target) == "neu");
        QVERIFY(folder ? QDir().rmdir(target) : QFile::remove(target));
    }
}

void TestTargetWriteWin::linkAtTargetNameReplaced_data()
{
    QTest::addColumn<QString>("targetPath");
    QTest::addColumn<QString>("linkedFile");
    QTest::addColumn<QByteArray>("linkedContent");
    QTest::newRow("to a sibling") << "a.txt" << "installation/b.txt" << QByteArray("b");
    // Wine cannot replace a link to a read-only file (it asks the file the link leads to), so this
    // one is writable: it must stay as it was all the same.
    QTest::newRow("to outside") << "aussen.txt" << "outside-file/x.txt" << QByteArray("x");
}

// A symbolic link at the target's own name is replaced by the new file, never written through.
// Wine shows a link to a file as that file (a reparse point only for a folder), so the target
// guard sees no link here: this is the rename's part. targetwrite_win.sh checks afterwards that
// both links are files.
void TestTargetWriteWin::linkAtTargetNameReplaced()
{
    QFETCH(QString, targetPath);
    QFETCH(QString, linkedFile);
    QFETCH(QByteArray, linkedContent);
    const QString installation = fixture + "/installation/";
    QCOMPARE(contentOf(installation + targetPath), linkedContent);
    QString reason;
    const TargetWriteResult result = install(installation, targetPath, "neu", &reason);
    QVERIFY2(result.failed == TargetStep::None, qPrintable(reason + result.errorText));
    QCOMPARE(contentOf(installation + targetPath), QByteArray("neu"));
    QCOMPARE(contentOf(fixture + "/" + linkedFile), linkedContent);
}

void TestTargetWriteWin::shortcutIsAnOrdinaryFile_data()
{
    QTest::addColumn<bool>("toOutside");
    QTest::newRow("to a sibling") << false;
    QTest::newRow("to outside") << true;
}

// A shortcut is a file like any other: a release that brings one, and the program beside it,
// installs both byte for byte over an installed shortcut, whichever file that one leads to.
void TestTargetWriteWin::shortcutIsAnOrdinaryFile()
{
    QFETCH(bool, toOutside);
    QTemporaryDir dir;
    QTemporaryDir outsideDir;
    const QString installation = dir.path() + "/";
    const QString outside = outsideDir.filePath("x.txt");
    QVERIFY(writeContent(installation + "kontovia.exe", "old program"));
    QVERIFY(writeContent(outside, "outside"));
    QVERIFY(makeShortcut(installation + "Verknuepfung.lnk", toOutside ? outside : installation + "kontovia.exe"));
    // What Qt 5 takes it for, which misled the target guard.
    QVERIFY(QFileInfo(installation + "Verknuepfung.lnk").isSymLink());
    QVERIFY(!QFileInfo(installation + "Verknuepfung.lnk").isSymbolicLink());

    const QByteArray program = "new program", shortcut = "the release's shortcut";
    QString reason;
    TargetWriteResult result = install(installation, "kontovia.exe", program, &reason);
    QVERIFY2(result.failed == TargetStep::None, qPrintable(reason + result.errorText));
    result = install(installation, "Verknuepfung.lnk", shortcut, &reason);
    QVERIFY2(result.failed == TargetStep::None, qPrintable(reason + result.errorText));
    QCOMPARE(contentOf(installation + "kontovia.exe"), program);
    QCOMPARE(contentOf(installation + "Verknuepfung.lnk"), shortcut);
    QCOMPARE(contentOf(outside), QByteArray("outside"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name),
             (QStringList{"Verknuepfung.lnk", "kontovia.exe"}));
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
// file, creates READY and waits until ended; "--shortcut LINK TARGET": saves a shortcut at LINK that
// leads to TARGET (the end-to-end run uses both).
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
    if (wide && count == 4 && std::wstring(wide[1]) == L"--shortcut")
        return makeShortcut(wide[2], wide[3]) ? 0 : 1;
    QCoreApplication application(argc, argv);
    TestTargetWriteWin test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_targetwrite_win.moc"
