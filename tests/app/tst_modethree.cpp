/*
 * Opens the window in mode 3 from the "new" folder inside the updater folder and follows an update
 * from search to written files. The host is unreachable, so the file bodies have to come from the
 * offline archive. The search shows its two boxes inside fixture.open(), so their answers are
 * queued before it; the answer for the installation's box is queued before writeFromWindow(). The
 * second test puts a restart in between and checks that the new window serves the same
 * installation.
 */
#include "cataloguefixture.h"
#include "install/elevatedrestart.h"
#include "flow/stagedfiles.h"
#include "install/installwriter.h"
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
    void elevatedRestartServesTheSameInstallation();
};

void TestModeThree::searchesAtStartAndInstallsTwoFoldersUp()
{
    WindowFixture fixture;
    const QString folder = fixture.installFolder();
    QVERIFY(writeFile(folder + "kontovia.exe", "old program"));
    QVERIFY(fixture::writeDatedFile(folder + "same.txt", "unchanged"));
    const QByteArray program("new program");
    const QByteArray library("new library");
    // Three entries, three cases: kontovia.exe is installed with another body, same.txt is already
    // current and lib/kvcore.dll is absent. Two files are therefore needed, which is the count in
    // the result box and in stagedFileMap.
    const QJsonArray data{fixture::fileEntry("kontovia.exe", program), fixture::fileEntry("same.txt", "unchanged"),
                          fixture::fileEntry("lib/kvcore.dll", library)};
    const QString archive = fixture.root.filePath("update.dat");
    // The two numbers after a body are the positions of its component and of its file in the
    // catalogue: the library is the third file of the first component, so 0 and 2.
    QVERIFY(fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("C", {}, data)}),
                                  {{program, 0, 0}, {"unchanged", 0, 1}, {library, 0, 2}}));

    ModalScript script;
    script.ok().ok();
    auto window = fixture.open({"--offline", archive, "--mode", "3"}, WindowFixture::unreachableHost(),
                               fixture.updaterFolder() + "/new");
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    // The window reports the canonical path, so the expected folder is resolved too; a symbolic
    // link in the temporary path would otherwise make the two differ.
    QCOMPARE(window->installationFolder(), QFileInfo(folder).canonicalFilePath() + "/");
    // The search ran during construction, without a click.
    QCOMPARE(script.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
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
    // The updater folder is only one level above the running program. A file found there would
    // mean that the installation folder was taken one level too deep.
    QVERIFY(!QFileInfo::exists(fixture.updaterFolder() + "/kontovia.exe"));
    QVERIFY(!QFileInfo::exists(fixture.updaterFolder() + "/versioninfo.dat"));
    QCOMPARE(script.unexpected(), 0);
}

// The restart offered in mode 3 is started through a launcher that records its argument vector;
// a window opened with exactly that vector, from the folder of the executable named in it, stands
// for the elevated process.
void TestModeThree::elevatedRestartServesTheSameInstallation()
{
    WindowFixture fixture;
    const QString folder = fixture.installFolder();
    QVERIFY(writeFile(folder + "kontovia.exe", "old program"));
    const QByteArray program("new program");
    const QString archive = fixture.root.filePath("update.dat");
    QVERIFY(fixture::writeArchive(archive, 2031,
        fixture::catalogue(QJsonArray{fixture::component("C", {}, QJsonArray{fixture::fileEntry("kontovia.exe", program)})}),
        {{program, 0, 0}}));
    const QString record = fixture.root.filePath("argv.txt");
    const QString launcher = fixture.root.filePath("launcher");
    // The script writes one argument per line to a side file and then renames it. Both names lie
    // in the same folder, so the record appears in one step and is complete as soon as it exists.
    QVERIFY(writeFile(launcher, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\" && mv \"$0.tmp\" \""
                                    + QFile::encodeName(record) + "\"\n"));
    QVERIFY(QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The setting is a command line, so a path with spaces is quoted.
    qputenv("KV_ELEVATION_LAUNCHER", "\"" + QFile::encodeName(launcher) + "\"");
    int quitRequests = 0;
    // The quit request only counts here, so the restart does not end the test process.
    setQuitRequest([&quitRequests] { ++quitRequests; });
    // The guard also runs when a failed check returns early. It is declared after quitRequests and
    // so runs before that counter is gone, which the callback refers to.
    const auto restore = qScopeGuard([] {
        setQuitRequest({});
        qunsetenv("KV_ELEVATION_LAUNCHER");
    });

    ModalScript script;
    // The first two answers are for the search at start-up, the third accepts the restart.
    script.ok().ok().yes();
    auto window = fixture.open({"--offline", archive, "--mode", "3"}, WindowFixture::unreachableHost(),
                               fixture.updaterFolder() + "/new");
    QVERIFY(restartElevated(window->updaterState(), window->updateUi(), 3));
    QCOMPARE(quitRequests, 1);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
    QStringList received = QString::fromUtf8(readFile(record)).split('\n');
    // Each line ends with a newline, so the split leaves an empty last element: "a\nb\n" gives
    // "a", "b" and "".
    QCOMPARE(received.takeLast(), QString());
    QVERIFY(!received.isEmpty());
    const QString executable = received.takeFirst();
    // The restarted program must still lie in "new", because the installation folder is worked out
    // from its place.
    QCOMPARE(QFileInfo(executable).absolutePath(), QFileInfo(fixture.updaterFolder() + "/new").absoluteFilePath());

    // The quit request ends the old process, and with it its hold on the installation.
    const QString servedBefore = window->installationFolder();
    window.reset();
    // The restarted window searches again while it is built, so two more boxes need an answer.
    script.ok().ok();
    auto restarted = fixture.open(received, WindowFixture::unreachableHost(), QFileInfo(executable).absolutePath());
    QCOMPARE(restarted->installationFolder(), servedBefore);
    QCOMPARE(restarted->installationFolder(), QFileInfo(folder).canonicalFilePath() + "/");
    UpdaterState& state = restarted->updaterState();
    // The first window searched but wrote nothing, so kontovia.exe is still needed.
    QCOMPARE(countNeeded(state.stagedFileMap), 1);
    script.ok();
    writeFromWindow(*restarted, 3);
    QCOMPARE(script.texts().last(), QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt."));
    QCOMPARE(readFile(folder + "kontovia.exe"), program);
    QVERIFY(!QFileInfo::exists(fixture.updaterFolder() + "/kontovia.exe"));
    QVERIFY(!QFileInfo::exists(fixture.updaterFolder() + "/versioninfo.dat"));
    QCOMPARE(script.unexpected(), 0);
}

QTEST_MAIN(TestModeThree)
#include "tst_modethree.moc"
