#include "install/datafoldermigration.h"
#include "scriptedui.h"

#include <QDir>
#include <QStandardPaths>
#include <QtTest>

#include <shlobj.h>
#include <windows.h>

// The data-folder migration on Windows: the application's USE_NEW_LOCATION value in
// HKEY_CURRENT_USER\Software\Kontovia\Kontovia (written by datafolder_win.sh with Wine's reg.exe)
// leaves the folders alone, and without it the folder in the Documents folder that Windows
// reports is renamed.
class TestDataFolderWin : public QObject
{
    Q_OBJECT
private slots:
    void documentsFolderIsTheSystems();
    void registryValueLeavesTheFolders();
    void withoutTheValueTheFolderIsRenamed();
};

namespace {

// The installation whose value datafolder_win.sh wrote, and one without a value.
const char* const folderWithValue = "C:/Kontovia/Updater/";
const char* const folderWithoutValue = "C:/Kontovia ohne Wert/Updater/";

QString systemDocumentsFolder()
{
    wchar_t* path = nullptr;
    QString folder;
    if (SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path) == S_OK)
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return folder;
}

} // namespace

void TestDataFolderWin::documentsFolderIsTheSystems()
{
    const QString system = systemDocumentsFolder();
    QVERIFY(!system.isEmpty());
    QCOMPARE(QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation).value(0), system);
    // datafolder_win.sh writes the value under this key.
    QCOMPARE(dataSourceKey(folderWithValue), QStringLiteral("c:|kontovia|updater|"));
}

void TestDataFolderWin::registryValueLeavesTheFolders()
{
    const QString documents = systemDocumentsFolder();
    QVERIFY(QDir().mkpath(documents + "/Kontovia"));
    UpdaterState state;
    state.executableFolder = folderWithValue;
    state.installedEdition = 3;
    ScriptedUi ui;
    QVERIFY(migrateDataFolder(state, ui, 1));
    QCOMPARE(ui.seen().size(), 0);
    QVERIFY(QFileInfo(documents + "/Kontovia").isDir());
    QVERIFY(!QFileInfo::exists(documents + "/Kontovia Corvex"));
    QVERIFY(QDir(documents + "/Kontovia").removeRecursively());
}

void TestDataFolderWin::withoutTheValueTheFolderIsRenamed()
{
    const QString documents = systemDocumentsFolder();
    QVERIFY(QDir().mkpath(documents + "/Kontovia"));
    UpdaterState state;
    state.executableFolder = folderWithoutValue;
    state.installedEdition = 3;
    ScriptedUi ui;
    ui.yes();
    QVERIFY(migrateDataFolder(state, ui, 1));
    QCOMPARE(ui.ids(), QList<MessageId>{MessageId::RenameDataFolder});
    QVERIFY(!QFileInfo::exists(documents + "/Kontovia"));
    QVERIFY(QFileInfo(documents + "/Kontovia Corvex").isDir());
    QVERIFY(QDir(documents + "/Kontovia Corvex").removeRecursively());
}

QTEST_GUILESS_MAIN(TestDataFolderWin)
#include "tst_datafolder_win.moc"
