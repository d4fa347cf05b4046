/*
 * Checks how the updater renames the user's data folder when the edition changes between Corvex
 * and Salbri, and how a later start settles a rename that was cut short. A test builds a state
 * with stateFor, puts real folders into the Documents folder of UserFolders, queues the answers in
 * a ScriptedUi and calls the function under test; it then compares the questions asked, the
 * folders left and the pages opened. Rights and failures come from environment variables read by
 * preloaded shims: KV_FAKE_EUID picks the rights level, KV_FAULT_OPS with KV_FAULT_MARKER makes
 * renames fail. They hold for the whole process, so cleanup clears them after each row.
 */
#include "install/datafoldermigration.h"

#include "core/pathutil.h"
#include "install/elevatedrestart.h"
#include "install/winhelpers.h"
#include "scriptedui.h"
#include "testsupport.h"
#include "userfolders.h"

#include <QTemporaryDir>

#include <QtTest>

namespace {

// The question texts are compared whole, line breaks included, so a changed wording has to be
// changed here too. migration() also searches its expected texts for them to work out the expected
// stop reason.
const QString renameQuestion = QStringLiteral(
    "Die Tavonversion und die Salbri-Version benutzen voreingestellt einen anderen Datenordner als die "
    "Corvexversion.\r\nWollen Sie den Datenordner umbenennen?");
// Comes second, after a yes to renameQuestion, when the folders of both names exist.
const QString bothQuestion = QStringLiteral(
    "Es wurden sowohl ein Datenordner für die Corvexversion als auch für die Salbri-Version gefunden,\r\n"
    "benennen Sie den Ordner bitte manuell um.\r\n\r\nWollen Sie fortfahren?");
// Expected just where a rename failed and the process is not elevated.
const QString restartQuestion = QStringLiteral(
    "Es sind Fehler aufgetreten.\r\nSofern diese auf fehlenden Benutzerrechten basieren, kann das Programm "
    "erneut mit höheren Benutzerrechten gestartet werden.\r\n\r\nWollen Sie dies tun?");

// The reason is the system's error text, such as "Permission denied", and stands on a line of its
// own between the two fixed sentences.
QString renameFailure(const QString& reason)
{
    return "Fehler beim Umbenennen:\r\n" + reason + "\r\nBenennen Sie den Ordner bitte manuell um.\r\n\r\n"
                                                    "Wollen Sie fortfahren?";
}

// The page depends on the direction: this one for a change to edition 1, the next for a change
// from 1 to 3 or 5. The host is the one stateFor puts into helpHost.
const QString toCorvexPage = QStringLiteral("https://help.example.test/HTML/wechsel_salbri_corvex.htm");
const QString toSalbriPage = QStringLiteral("https://help.example.test/HTML/wechsel_corvex_salbri.htm");

// Queues one answer per letter in the order of the questions: "yny" is yes, no, yes. Letters other
// than 'y' count as no.
void answer(ScriptedUi& script, const QString& answers)
{
    for (QChar c : answers)
        c == 'y' ? script.yes() : script.no();
}

QStringList openedUrls(const ScriptedUi& script)
{
    QStringList urls;
    for (const ScriptedUi::Opened& page : script.opened)
        urls << page.url.toString();
    return urls;
}

// How many questions had been answered when each page opened.
QList<int> boxesAnswered(const ScriptedUi& script)
{
    QList<int> counts;
    for (const ScriptedUi::Opened& page : script.opened)
        counts << page.messagesBefore;
    return counts;
}

} // namespace

// Qt Test runs init and cleanup around each data row, not just around each test function, so a row
// starts with its own folders and no variables left from the row before.
class TestDataFolderMigration : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dataSourceKey_data();
    void dataSourceKey();
    void migration_data();
    void migration();
    void agreedRestartEndsTheRun();
    void renameRecordedBeforehand_data();
    void renameRecordedBeforehand();
    void interruptedMigrationSettled_data();
    void interruptedMigrationSettled();
    void ownLocationOfAFolderWithUmlaut();

private:
    // The state a window keeps for an installation whose updater runs in exeFolder (default:
    // <root>/install/updater), with an offline archive, as the migration reads it.
    std::unique_ptr<UpdaterState> stateFor(const QString& exeFolder = QString());
    // The names of the folders now in Documents, in sorted order.
    QStringList dataFolders() const;

    // One object for the whole suite: applied in initTestCase, reset before each row. Names are
    // appended to documents() directly, so that path has to end in a slash.
    UserFolders user;
    // Holds the installation of the current row; init replaces it.
    std::unique_ptr<QTemporaryDir> root;
};

// A skip here skips the whole suite. Without the shim both probes below give the same answer,
// either two times elevated or two times not, and the condition catches both cases.
void TestDataFolderMigration::initTestCase()
{
    QVERIFY(user.apply());
    // The suite runs with the euid shim preloaded, so both rights levels can be exercised.
    qputenv("KV_FAKE_EUID", "0");
    const bool asRoot = isProcessElevated();
    qputenv("KV_FAKE_EUID", "1000");
    const bool asUser = isProcessElevated();
    // Removed before the skip, so that the probe's value stays behind on neither way out.
    qunsetenv("KV_FAKE_EUID");
    if (!asRoot || asUser)
        QSKIP("needs the euid shim (LD_PRELOAD) that the CTest registration sets");
}

void TestDataFolderMigration::init()
{
    user.reset();
    // Assigning the new folder destroys the old QTemporaryDir, which removes the previous row's
    // installation from the disk.
    root = std::make_unique<QTemporaryDir>();
}

// Runs after a failed check too. QVERIFY and QCOMPARE leave the test function at once, so the
// resets inside the tests may not be reached and are repeated here.
void TestDataFolderMigration::cleanup()
{
    qunsetenv("KV_FAKE_EUID");
    qunsetenv("KV_FAULT_MARKER");
    qunsetenv("KV_FAULT_OPS");
    qunsetenv("KV_ELEVATION_LAUNCHER");
    // The handler set in agreedRestartEndsTheRun refers to a local counter of that function and
    // must not outlive it.
    setQuitRequest({});
}

// Creates the updater folder on the disk and returns null when that fails, which is why callers
// check the pointer first. The offline archive is a path only; no file is made for it.
std::unique_ptr<UpdaterState> TestDataFolderMigration::stateFor(const QString& exeFolder)
{
    auto state = std::make_unique<UpdaterState>();
    state->executableFolder = exeFolder.isEmpty() ? root->filePath("install/updater") : exeFolder;
    state->offlineArchivePath = root->filePath("update.dat");
    state->helpHost = QStringLiteral("help.example.test");
    // The move is needed: within a conditional expression the local would be copied, which
    // unique_ptr forbids. mkpath also succeeds for a folder that exists already, as in the umlaut
    // test.
    return QDir().mkpath(state->executableFolder) ? std::move(state) : nullptr;
}

// Plain files are left out. Sorting puts "Kontovia" before "Kontovia Corvex", the order in which
// the tables list both.
QStringList TestDataFolderMigration::dataFolders() const
{
    return QDir(user.documents()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// The rows fix the form of the key: lower case also outside ASCII, a bar for each slash or
// backslash, and exactly one bar at the end whether or not the folder had a separator there. The
// two leading backslashes of a network path stay two bars.
void TestDataFolderMigration::dataSourceKey_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("key");
    QTest::newRow("drive path") << "D:\\Apps\\Update" << "d:|apps|update|";
    QTest::newRow("slashes and trailing slash") << "C:/Programme/Kontovia/Updater/" << "c:|programme|kontovia|updater|";
    QTest::newRow("letters outside ASCII") << "C:\\Programme\\KONTOVIA ÄÖÜ\\Straße" << "c:|programme|kontovia äöü|straße|";
    QTest::newRow("network path") << "\\\\Server\\Share\\KV" << "||server|share|kv|";
    QTest::newRow("POSIX path") << "/opt/Kontovia/updater" << "|opt|kontovia|updater|";
}

void TestDataFolderMigration::dataSourceKey()
{
    QFETCH(QString, folder);
    QFETCH(QString, key);
    // The leading colons are needed, as the test slot of the same name hides the free function.
    QCOMPARE(::dataSourceKey(folder), key);
}

// The rename is offered for a change between edition 1 and edition 3 or 5, in both directions.
// Rows with edition 2, 4 or 6, with an unchanged edition or with none installed expect no
// question, no page and untouched folders.
void TestDataFolderMigration::migration_data()
{
    // -1 stands for no installed edition.
    QTest::addColumn<int>("installed");
    QTest::addColumn<int>("selected");
    // Whether the settings say that this installation keeps its data in a place of its own.
    QTest::addColumn<bool>("ownLocation");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<bool>("elevated");
    // Whether the shim makes renames in Documents fail.
    QTest::addColumn<bool>("refused");
    // One letter for each text expected in the next column.
    QTest::addColumn<QString>("answers");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<QStringList>("after");
    // Empty where no page may open.
    QTest::addColumn<QString>("page");

    const QStringList corvex{"Kontovia Corvex"};
    const QStringList salbri{"Kontovia"};
    const QStringList both{"Kontovia", "Kontovia Corvex"};
    const QStringList none;
    const QString nothing;

    // Same change as the next row, but the setting suppresses the question, so the folder keeps
    // its name and no page opens.
    QTest::newRow("own data location") << 1 << 3 << true << corvex << false << false << ""
                                       << QStringList{} << true << corvex << nothing;
    QTest::newRow("1 to 3, only Corvex") << 1 << 3 << false << corvex << false << false << "y"
                                         << QStringList{renameQuestion} << true << salbri << toSalbriPage;
    QTest::newRow("1 to 5, only Corvex") << 1 << 5 << false << corvex << false << false << "y"
                                         << QStringList{renameQuestion} << true << salbri << toSalbriPage;
    QTest::newRow("5 to 1, only Kontovia") << 5 << 1 << false << salbri << false << false << "y"
                                           << QStringList{renameQuestion} << true << corvex << toCorvexPage;
    QTest::newRow("3 to 1, only Kontovia") << 3 << 1 << false << salbri << false << false << "y"
                                           << QStringList{renameQuestion} << true << corvex << toCorvexPage;
    // Declining is no failure: the run goes on with the old folder, and the page opens all the
    // same.
    QTest::newRow("rename declined") << 1 << 3 << false << corvex << false << false << "n"
                                     << QStringList{renameQuestion} << true << corvex << toSalbriPage;
    QTest::newRow("3 to 5") << 3 << 5 << false << salbri << false << false << ""
                            << QStringList{} << true << salbri << nothing;
    QTest::newRow("3 to portable 4") << 3 << 4 << false << salbri << false << false << ""
                                     << QStringList{} << true << salbri << nothing;
    QTest::newRow("portable 2 to 3") << 2 << 3 << false << corvex << false << false << ""
                                     << QStringList{} << true << corvex << nothing;
    // The target is edition 1 and a "Kontovia" folder is there, yet nothing is asked: the
    // installed edition counts as well.
    QTest::newRow("6 to 1") << 6 << 1 << false << salbri << false << false << ""
                            << QStringList{} << true << salbri << nothing;
    QTest::newRow("same edition") << 1 << 1 << false << corvex << false << false << ""
                                  << QStringList{} << true << corvex << nothing;
    QTest::newRow("no installed edition") << -1 << 1 << false << salbri << false << false << ""
                                          << QStringList{} << true << salbri << nothing;
    // The rename is agreed to first; only then does the second folder come up. Neither folder is
    // touched, and the last answer decides whether the run goes on.
    QTest::newRow("both folders, go on") << 1 << 3 << false << both << false << false << "yy"
                                         << QStringList{renameQuestion, bothQuestion} << true << both << toSalbriPage;
    QTest::newRow("both folders, stop") << 1 << 3 << false << both << false << false << "yn"
                                        << QStringList{renameQuestion, bothQuestion} << false << both << toSalbriPage;
    const QString missing = QStringLiteral("No such file or directory");
    // With no folder to rename the attempt itself fails. The answers are yes to the rename, no to
    // the restart, yes to going on.
    QTest::newRow("neither folder, restart declined, go on")
        << 5 << 1 << false << none << false << false << "yny"
        << QStringList{renameQuestion, restartQuestion, renameFailure(missing)} << true << none << toCorvexPage;
    QTest::newRow("neither folder, restart declined, stop")
        << 5 << 1 << false << none << false << false << "ynn"
        << QStringList{renameQuestion, restartQuestion, renameFailure(missing)} << false << none << toCorvexPage;
    // An elevated process would gain nothing from a restart with higher rights, so that question
    // drops out and two answers are enough.
    QTest::newRow("neither folder, elevated: no restart offer")
        << 1 << 3 << false << none << true << false << "yy"
        << QStringList{renameQuestion, renameFailure(missing)} << true << none << toSalbriPage;
    QTest::newRow("neither folder, elevated, stop")
        << 1 << 3 << false << none << true << false << "yn"
        << QStringList{renameQuestion, renameFailure(missing)} << false << none << toSalbriPage;
    // The folder exists here, so the failure comes from the shim's EACCES alone; the data must
    // stay under its old name.
    QTest::newRow("rename refused by the system")
        << 1 << 3 << false << corvex << false << true << "yny"
        << QStringList{renameQuestion, restartQuestion, renameFailure("Permission denied")} << true << corvex
        << toSalbriPage;
}

void TestDataFolderMigration::migration()
{
    QFETCH(int, installed);
    QFETCH(int, selected);
    QFETCH(bool, ownLocation);
    QFETCH(QStringList, before);
    QFETCH(bool, elevated);
    QFETCH(bool, refused);
    QFETCH(QString, answers);
    QFETCH(QStringList, texts);
    QFETCH(bool, goesOn);
    QFETCH(QStringList, after);
    QFETCH(QString, page);

    auto owned = stateFor();
    QVERIFY(owned);
    UpdaterState& state = *owned;
    state.installedEdition = installed;
    // Each file holds the name of the folder it was created in.
    for (const QString& name : before)
        QVERIFY(writeFile(user.documents() + name + "/buchungen.dat", name.toUtf8()));
    if (ownLocation) {
        // The key comes from the function dataSourceKey itself, so this row can't show a wrong
        // key; the umlaut test spells its key out for that. The settings object ends with the
        // block, which writes the value before the migration runs.
        QSettings settings = UserFolders::settings();
        settings.setValue("DATASOURCE_" + ::dataSourceKey(state.executableFolder) + "/USE_NEW_LOCATION", true);
    }
    qputenv("KV_FAKE_EUID", elevated ? "0" : "1000");
    if (refused) {
        // The shim looks for this text in both paths of a rename, so renames from or to a place in
        // Documents fail and others still work.
        qputenv("KV_FAULT_MARKER", QFile::encodeName(user.documents()));
        qputenv("KV_FAULT_OPS", "rename");
    }

    ScriptedUi script;
    answer(script, answers);
    MigrationStop stop = MigrationStop::None;
    const bool result = migrateDataFolder(state, script, selected, &stop);
    qunsetenv("KV_FAULT_OPS");

    QCOMPARE(script.texts(), texts);
    QCOMPARE(script.unexpected(), 0);
    for (const ScriptedUi::Seen& box : script.seen()) {
        QCOMPARE(box.kind, QStringLiteral("question"));
        QVERIFY(box.title == "Bestätigung:" || box.title == "Info:");
    }
    // The first box is the rename question in each row that asks anything; later ones may carry
    // the other title.
    if (!texts.isEmpty())
        QCOMPARE(script.titles().first(), QStringLiteral("Bestätigung:"));
    QCOMPARE(result, goesOn);
    // Why it stopped: an offered restart counts first, as rights were missing.
    const MigrationStop expectedStop = goesOn                              ? MigrationStop::None
        : texts.contains(restartQuestion)                                  ? MigrationStop::RestartOffered
        : texts.contains(bothQuestion)                                     ? MigrationStop::Refused
                                                                           : MigrationStop::NotRenamed;
    // A declined restart still counts: "neither folder, restart declined, stop" expects
    // RestartOffered, while its elevated counterpart expects NotRenamed. The casts let a failure
    // print the numbers.
    QCOMPARE(int(stop), int(expectedStop));
    QCOMPARE(dataFolders(), after);
    // The data moves with its folder.
    for (const QString& name : after)
        QVERIFY(QFileInfo::exists(user.documents() + name + "/buchungen.dat"));
    QCOMPARE(openedUrls(script), page.isEmpty() ? QStringList{} : QStringList{page});
    // The page opens once the stage has nothing more to ask.
    if (!page.isEmpty())
        QCOMPARE(boxesAnswered(script), QList<int>{int(texts.size())});
}

// Documents is empty, so the agreed rename fails and the restart is offered; the second yes
// accepts it. The run then has to end with one quit request, without the failure question and
// without a page.
void TestDataFolderMigration::agreedRestartEndsTheRun()
{
    // The launcher stands in for the system's elevation tool and records what it was asked to start.
    const QString launched = root->filePath("launched.txt");
    // The shell creates the output file empty before echo fills it, so the wait further down is
    // for content, not for the file's existence.
    const QString launcher = root->filePath("launcher.sh");
    QVERIFY(writeFile(launcher, "#!/bin/sh\necho \"$@\" > \"" + QFile::encodeName(launched) + "\"\n"));
    QVERIFY(QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("KV_ELEVATION_LAUNCHER", "\"" + QFile::encodeName(launcher) + "\"");
    // Not elevated, as the restart would not be offered otherwise.
    qputenv("KV_FAKE_EUID", "1000");
    int quitRequests = 0;
    setQuitRequest([&quitRequests] { ++quitRequests; });

    auto owned = stateFor();
    QVERIFY(owned);
    UpdaterState& state = *owned;
    // Installed is 1 and chosen is 3, so the "--product 1" expected below shows which of the two
    // is passed on.
    state.installedEdition = 1;
    ScriptedUi script;
    script.yes().yes();
    MigrationStop stop = MigrationStop::None;
    QVERIFY(!migrateDataFolder(state, script, 3, &stop));
    QCOMPARE(int(stop), int(MigrationStop::RestartOffered));
    QCOMPARE(script.texts(), (QStringList{renameQuestion, restartQuestion}));
    QCOMPARE(quitRequests, 1);
    // A declined restart does open the page, as the migration table shows; an agreed one leaves
    // that out.
    QVERIFY(script.opened.isEmpty());
    QVERIFY(dataFolders().isEmpty());
    // The new instance serves the installed edition, not the one chosen for this run.
    QTRY_VERIFY_WITH_TIMEOUT(!readFile(launched).isEmpty(), 30000);
    // The script joins its arguments with spaces, and echo adds the line end that trimmed() takes
    // off.
    QCOMPARE(QString::fromUtf8(readFile(launched)).trimmed(),
             normalizedPath(state.executableFolder) + updaterExecutableName() + " --product 1 --offline "
                 + state.offlineArchivePath);
}

void TestDataFolderMigration::renameRecordedBeforehand_data()
{
    QTest::addColumn<QString>("fault");   // "": none; "record": a folder at the record's name; "rename": refused
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("recordLeft");
    // After a successful rename the record stays; the next start settles it, as
    // interruptedMigrationSettled shows.
    QTest::newRow("recorded, then renamed") << "" << QStringList{"Kontovia Corvex"} << true;
    QTest::newRow("no record, no rename") << "record" << QStringList{"Kontovia"} << false;
    QTest::newRow("rename refused: the record goes") << "rename" << QStringList{"Kontovia"} << false;
}

// The rename is announced in migrationinfo.dat first: a run that cannot write it renames nothing,
// and one whose rename fails leaves no record of it.
void TestDataFolderMigration::renameRecordedBeforehand()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, after);
    QFETCH(bool, recordLeft);
    auto owned = stateFor();
    QVERIFY(owned);
    UpdaterState& state = *owned;
    // A change from 3 to 1 renames "Kontovia" to "Kontovia Corvex".
    state.installedEdition = 3;
    const QString record = migrationRecordPath(state.installationFolder());
    QVERIFY(writeFile(user.documents() + "Kontovia/buchungen.dat", "data"));
    // A folder in the record's place keeps a file from being written there, even with root's
    // rights.
    if (fault == "record")
        QVERIFY(QDir().mkpath(record));
    if (fault == "rename") {
        // The marker is the Documents path and the record belongs to the installation, so the
        // fault hits the data folder's rename.
        qputenv("KV_FAULT_MARKER", QFile::encodeName(user.documents()));
        qputenv("KV_FAULT_OPS", "rename");
    }
    // Elevated, so a failure brings no restart question. The faulty rows then need two answers:
    // yes to the rename, no to going on, which makes the migration return false.
    qputenv("KV_FAKE_EUID", "0");
    ScriptedUi script;
    answer(script, fault.isEmpty() ? "y" : "yn");
    MigrationStop stop = MigrationStop::None;
    const bool goesOn = migrateDataFolder(state, script, 1, &stop);
    qunsetenv("KV_FAULT_OPS");
    QCOMPARE(goesOn, fault.isEmpty());
    QCOMPARE(script.unexpected(), 0);
    QCOMPARE(dataFolders(), after);
    // The failure text names the record's path, followed by a space and the reason, not the data
    // folder.
    if (fault == "record")
        QVERIFY2(script.texts().last().startsWith("Fehler beim Umbenennen:\r\n" + record + " "), qPrintable(script.texts().last()));
    // Asks for a file, not for mere existence: in the "record" row the folder made above still has
    // this name.
    QCOMPARE(QFileInfo(record).isFile(), recordLeft);
    // Four lines, each with its line end: the installed edition, the chosen edition, the old path
    // and the new path.
    if (recordLeft)
        QCOMPARE(readFile(record), QByteArray("3\n1\n" + QFile::encodeName(user.documents()) + "Kontovia\n"
                                              + QFile::encodeName(user.documents()) + "Kontovia Corvex\n"));
}

// The record on the disk is always that of a change from 3 to 1. The rename is taken back only
// while edition 3 is still the recorded one and the new folder stands alone.
void TestDataFolderMigration::interruptedMigrationSettled_data()
{
    QTest::addColumn<int>("recorded");       // the installed-version record's edition at the start
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<bool>("refused");       // the system refuses the rename back
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("recordLeft");
    QTest::addColumn<QString>("line");       // "": none; "undone", "both" or "refused"
    const QStringList corvex{"Kontovia Corvex"};
    const QStringList salbri{"Kontovia"};
    const QStringList both{"Kontovia", "Kontovia Corvex"};
    QTest::newRow("renamed, the record still old: undone") << 3 << corvex << false << salbri << false << "undone";
    QTest::newRow("the record names the new edition") << 1 << corvex << false << corvex << false << "";
    // Edition 5 is neither end of the recorded change, so the record is out of date: it goes, and
    // the folder stays as it is.
    QTest::newRow("another edition recorded since") << 5 << corvex << false << corvex << false << "";
    // The run ended between writing the record and renaming. Nothing needs to be undone, and the
    // record goes without a log line.
    QTest::newRow("never renamed") << 3 << salbri << false << salbri << false << "";
    // Here and in the refused row the record stays, so the matter is still on record for a later
    // start.
    QTest::newRow("both folders: left to the user") << 3 << both << false << both << true << "both";
    QTest::newRow("the rename back refused") << 3 << corvex << true << corvex << true << "refused";
}

// The start-up finds the record of a rename from edition 3 to 1: a run killed or failed after the
// rename and before the installed-version record. It makes the data folder match the record.
void TestDataFolderMigration::interruptedMigrationSettled()
{
    QFETCH(int, recorded);
    QFETCH(QStringList, before);
    QFETCH(bool, refused);
    QFETCH(QStringList, after);
    QFETCH(bool, recordLeft);
    QFETCH(QString, line);
    auto owned = stateFor();
    QVERIFY(owned);
    const QString installation = owned->installationFolder();
    const QString from = user.documents() + "Kontovia";
    const QString to = user.documents() + "Kontovia Corvex";
    // Written by hand in the form that renameRecordedBeforehand checks, so that both tests hold
    // the writing and the reading side to one format.
    QVERIFY(writeFile(migrationRecordPath(installation), "3\n1\n" + QFile::encodeName(from) + "\n"
                                                            + QFile::encodeName(to) + "\n"));
    for (const QString& name : before)
        QVERIFY(writeFile(user.documents() + name + "/buchungen.dat", name.toUtf8()));
    if (refused) {
        qputenv("KV_FAULT_MARKER", QFile::encodeName(user.documents()));
        qputenv("KV_FAULT_OPS", "rename");
    }
    LogText log;
    // No user interface is passed in: the outcome shows in the folders, the record and the log.
    settleDataFolderMigration(installation, recorded, log);
    qunsetenv("KV_FAULT_OPS");
    QCOMPARE(dataFolders(), after);
    QCOMPARE(QFileInfo::exists(migrationRecordPath(installation)), recordLeft);
    // The log names the way back, from the new name to the old one.
    const QString renameBack = to + " -> " + from;
    QStringList expected;
    if (line == "undone")
        expected << "Unterbrochene Umbenennung des Datenordners rückgängig gemacht: " + renameBack;
    else if (line == "both")
        expected << "Die Umbenennung des Datenordners wurde unterbrochen, beide Datenordner sind vorhanden; "
                    "benennen Sie den Ordner bitte manuell um: " + renameBack;
    else if (line == "refused")
        expected << "Fehler beim Umbenennen: " + renameBack + " Permission denied";
    QStringList lines;
    for (const LogEntry& entry : log)
        lines << entry.text();
    // For an empty line column the list stays empty, so a silent outcome is checked as well.
    QCOMPARE(lines, expected);
    // An undone rename is logged as a plain line; the two cases that leave the user something to
    // do are errors.
    QCOMPARE(log.size() == 1 && log.first().isError(), line == "both" || line == "refused");
    // Whatever happened, the data is still there.
    for (const QString& name : after)
        QVERIFY(QFileInfo::exists(user.documents() + name + "/buchungen.dat"));
}

// Looks up the setting for an updater folder with a capital umlaut, first with the value present
// and then without it.
void TestDataFolderMigration::ownLocationOfAFolderWithUmlaut()
{
    const QString exeFolder = root->path() + "/Programme Ä/updater";
    QVERIFY(QDir().mkpath(exeFolder));
    auto owned = stateFor(exeFolder);
    QVERIFY(owned);
    UpdaterState& state = *owned;
    state.installedEdition = 1;
    QVERIFY(writeFile(user.documents() + "Kontovia Corvex/buchungen.dat", "data"));
    // Built without dataSourceKey, so a fault in that function can't hide. A root of /tmp/aBc
    // gives "|tmp|abc|programme ä|updater|".
    const QString key = root->path().toLower().replace('/', '|') + "|programme ä|updater|";
    UserFolders::settings().setValue("DATASOURCE_" + key + "/USE_NEW_LOCATION", true);

    ScriptedUi script;
    // The stop reason may be left out. The script holds no answer yet, as no question is expected.
    QVERIFY(migrateDataFolder(state, script, 3));
    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(dataFolders(), QStringList{"Kontovia Corvex"});

    // The same folder without the value: the migration is offered.
    UserFolders::settings().remove("DATASOURCE_" + key);
    // The same script goes on. Nothing was asked before, so the texts below hold just this one
    // question, and the no keeps the folder in place.
    script.no();
    QVERIFY(migrateDataFolder(state, script, 3));
    QCOMPARE(script.texts(), QStringList{renameQuestion});
}

// The class is defined in this source file, so the code moc generates for it has to be included
// after it.
QTEST_MAIN(TestDataFolderMigration)
#include "tst_datafoldermigration.moc"
