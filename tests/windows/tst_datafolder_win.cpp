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
    void interruptedRenameUndoneAtTheStart();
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
    // The rename is noted in the installation folder first.
    QVERIFY(QDir().mkpath(folderWithoutValue));
    UpdaterState state;
    state.executableFolder = folderWithoutValue;
    state.installedEdition = 3;
    ScriptedUi ui;
    ui.yes();
    QVERIFY(migrateDataFolder(state, ui, 1));
    QCOMPARE(ui.ids(), QList<MessageId>{MessageId::RenameDataFolder});
    QVERIFY(!QFileInfo::exists(documents + "/Kontovia"));
    QVERIFY(QFileInfo(documents + "/Kontovia Corvex").isDir());
    const QString note = migrationRecordPath(state.installationFolder());
    QVERIFY2(QFileInfo(note).isFile(), qPrintable(note));
    QVERIFY(QFile::remove(note));
    QVERIFY(QDir(documents + "/Kontovia Corvex").removeRecursively());
}

// A run ended between the rename and the version record: the next start renames the folder back.
void TestDataFolderWin::interruptedRenameUndoneAtTheStart()
{
    const QString documents = systemDocumentsFolder();
    QVERIFY(QDir().mkpath(documents + "/Kontovia Corvex"));
    QVERIFY(QDir().mkpath(folderWithoutValue));
    UpdaterState state;
    state.executableFolder = folderWithoutValue;
    const QString installation = state.installationFolder();
    QFile note(migrationRecordPath(installation));
    QVERIFY(note.open(QIODevice::WriteOnly));
    note.write("3\n1\n" + (documents + "/Kontovia").toUtf8() + "\n" + (documents + "/Kontovia Corvex").toUtf8() + "\n");
    note.close();
    LogText log;
    settleDataFolderMigration(installation, 3, log);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.first().text(), "Unterbrochene Umbenennung des Datenordners rückgängig gemacht: " + documents
                                     + "/Kontovia Corvex -> " + documents + "/Kontovia");
    QVERIFY(QFileInfo(documents + "/Kontovia").isDir());
    QVERIFY(!QFileInfo::exists(documents + "/Kontovia Corvex"));
    QVERIFY(!QFileInfo::exists(note.fileName()));
    QVERIFY(QDir(documents + "/Kontovia").removeRecursively());
}

QTEST_GUILESS_MAIN(TestDataFolderWin)
#include "tst_datafolder_win.moc"
