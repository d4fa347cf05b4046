/*
 * Runs a complete offline update through a real window in mode 3. An outdated program, an
 * unchanged file and a missing library are set against an archive whose catalogue lists the three
 * of them. Opening the window already yields the search result, the write step then installs, and
 * the checks compare the message boxes with what landed on disk. Answers to message boxes have to
 * be queued in the script before the call that raises them.
 */
#include "cataloguefixture.h"
#include "installfixture.h"
#include "installwriter.h"
#include "modalscript.h"
#include "windowfixture.h"

#include <QtTest>

// Mode 3: the updater runs from a folder one level deeper, serves the installation two folders
// up, and searches as soon as its window is built; the installation then lands in that folder.
class TestModeThree : public QObject
{
    Q_OBJECT
private slots:
    void searchesAtStartAndInstallsTwoFoldersUp();
};

void TestModeThree::searchesAtStartAndInstallsTwoFoldersUp()
{
    WindowFixture fixture;
    const QString folder = fixture.installFolder();
    QVERIFY(writeFile(folder + "kontovia.exe", "old program"));
    QVERIFY(writeFile(folder + "same.txt", "unchanged"));
    const QByteArray program("new program");
    const QByteArray library("new library");
    const QJsonArray data{fixture::fileEntry("kontovia.exe", program), fixture::fileEntry("same.txt", "unchanged"),
                          fixture::fileEntry("lib/kvcore.dll", library)};
    const QString archive = fixture.root.filePath("update.dat");
    // Each record gives its body, the component's index and the file's position in that component:
    // the library is 0, 2, the third entry of "C".
    QVERIFY(fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("C", {}, data)}),
                                  {{program, 0, 0}, {"unchanged", 0, 1}, {library, 0, 2}}));

    ModalScript script;
    script.ok().ok();
    // The host cannot be reached, so the catalogue has to come from the archive.
    auto window = fixture.open({"--offline", archive, "--mode", "3"}, WindowFixture::unreachableHost(),
                               fixture.updaterFolder() + "/new");
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(window->installationFolder(), QFileInfo(folder).canonicalFilePath() + "/");
    // The search ran during construction, without a click.
    QCOMPARE(script.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
    // Two of three: the program differs, the library is missing, and same.txt already matches.
    QVERIFY2(script.texts().last().startsWith("2 Datei(en) ("), qPrintable(script.texts().last()));
    QCOMPARE(countNeeded(state.stagedFileMap), 2);
    QVERIFY(controls.updateButton->isEnabled());

    script.ok();
    writeFromWindow(*window, 3);
    QCOMPARE(script.titles().last(), QStringLiteral("Ergebnis:"));
    QCOMPARE(script.texts().last(), QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt."));
    QCOMPARE(readFile(folder + "kontovia.exe"), program);
    QCOMPARE(readFile(folder + "lib/kvcore.dll"), library);
    QVERIFY(QFileInfo::exists(folder + "versioninfo.dat"));
    // The folder in between must stay untouched.
    QVERIFY(!QFileInfo::exists(fixture.updaterFolder() + "/kontovia.exe"));
    QVERIFY(!QFileInfo::exists(fixture.updaterFolder() + "/versioninfo.dat"));
    QCOMPARE(script.unexpected(), 0);
}

QTEST_MAIN(TestModeThree)
#include "tst_modethree.moc"
