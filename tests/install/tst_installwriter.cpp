#include "install/installwriter.h"

#include "install/elevatedrestart.h"

#include "cataloguefixture.h"
#include "install/winhelpers.h"
#include "installfixture.h"
#include "builder/packagebuilder.h"
#include "updaterwithoutwindow.h"

#include <QDirIterator>
#include <QTemporaryFile>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The stat times of a path, to the second.
struct Times {
    // Both stay 0 when stat fails, so a missing path yields 1970 and no error of its own.
    qint64 modified = 0;
    qint64 accessed = 0;
};

// Follows links: for a link the times are those of what it leads to.
Times timesOf(const QString& path)
{
    struct stat status {};
    if (stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    // The nanoseconds are dropped, since the values compared with these are whole seconds too.
    return {qint64(status.st_mtim.tv_sec), qint64(status.st_atim.tv_sec)};
}

// A string without an offset, such as "2020-01-02T03:04:05", is read as local time, so the seconds
// expected depend on the time zone of the machine.
qint64 secondsOf(const QJsonValue& value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODate).toSecsSinceEpoch();
}

// Sets distinct old times on every file of a tree, so restored times cannot match by accident.
void ageTree(const QString& folder)
{
    // Visits files only; folders keep the times that creating their content gave them.
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    int hour = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        // QTime wraps at midnight while the date stays fixed: the first file gets 05:06:07, the
        // twentieth (hour 19) 00:06:07 of the same day. Up to 24 files therefore get times of
        // their own.
        const QDateTime modified(QDate(2019, 3, 4), QTime(5, 6, 7).addSecs(3600 * hour++), Qt::UTC);
        // The access time lies 30 days before the modification time, so a mix-up of the two would
        // show. A failed check returns from this helper alone; the calling test goes on, though it
        // is already marked as failed.
        QVERIFY(setFileTimes(path, FileKind::File, QDateTime(), modified, modified.addDays(-30)));
    }
}

// Fault injection of the preloaded shim: operations on paths containing the marker fail.
struct Faults {
    // The variables belong to this process, so the object has to live just as long as the run
    // under test. If it lived longer, the checks' own file operations on marked paths could fail
    // as well.
    Faults(const QByteArray& marker, const QByteArray& operations)
    {
        qputenv("KV_FAULT_MARKER", marker);
        qputenv("KV_FAULT_OPS", operations);
    }
    ~Faults()
    {
        // The variables are removed, not set back to earlier values, so two of these objects must
        // not be nested. Being a destructor, this also runs when a failed check leaves the test
        // early.
        qunsetenv("KV_FAULT_MARKER");
        qunsetenv("KV_FAULT_OPS");
    }
};

// Returns the index of the first match, or -1, which tests also use to prove that a line is
// absent.
int lineStarting(const QStringList& lines, const QString& prefix)
{
    for (int i = 0; i < lines.size(); ++i)
        if (lines.at(i).startsWith(prefix))
            return i;
    return -1;
}

// Runs a block without the rights of the superuser: a test run as root takes the effective user
// "nobody" for that time, so the installation meets the lack of rights it meets elsewhere.
struct WithoutRights {
    // Does nothing for an ordinary user, who lacks the rights anyway. Only the effective user
    // changes; the real one stays root, which is what lets the destructor return to it.
    WithoutRights()
    {
        if (geteuid() != 0)
            return;
        const passwd* nobody = getpwnam("nobody");
        // Stays false if the system has no such user or the switch is refused, and then the
        // destructor has nothing to undo.
        dropped = nobody && seteuid(nobody->pw_uid) == 0;
    }
    ~WithoutRights()
    {
        // Returning to root here matters beyond the block: the code after it changes permissions
        // and the fixture cleans up its folders.
        if (dropped)
            QVERIFY(seteuid(0) == 0);
    }
    bool dropped = false;
};

// Tells what a write that lacks rights should lead to. A test run as root expects a plain failure,
// an ordinary user the offer of a restart, so the same tests hold for both.
bool restartOffered()
{
    return !isProcessElevated();
}

} // namespace

class TestInstallWriter : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void sampleInstallation();
    void nothingNeeded();
    void obsoleteRemovalFailureDoesNotFail();
    void obsoleteLinkRemovedNotFollowed();
    void corruptedStagingThenSecondRun();
    void timesCannotBeSet();
    void folderTimesCannotBeSet();
    void folderEntryCreatedOrExisting_data();
    void folderEntryCreatedOrExisting();
    void newFoldersKeepTheirTimesAfterTheirFiles();
    void timesOfACurrentBody_data();
    void timesOfACurrentBody();
    void fileInPlaceOfFolder_data();
    void fileInPlaceOfFolder();
    void recordCannotBeWritten();
    void migrationRecordEndsWithTheVersionRecord_data();
    void migrationRecordEndsWithTheVersionRecord();
    void replaceFailsKeepsOldContent();
    void targetOutsideRefused_data();
    void targetOutsideRefused();
    void linkInsideFollowed();
    void linkAtTargetNameReplaced_data();
    void linkAtTargetNameReplaced();
    void linkSwappedInAfterTheCheck_data();
    void linkSwappedInAfterTheCheck();
    void restartOfferedWithoutRights_data();
    void restartOfferedWithoutRights();
    void failedSyncFailsTheRun_data();
    void failedSyncFailsTheRun();
    void manyFilesInFewFolders_data();
    void manyFilesInFewFolders();
    void aFailedFileStopsTheWalkInItsOrder();
    void releaseRecordAfterTheFiles_data();
    void releaseRecordAfterTheFiles();
    void releaseRecordLinkReplaced_data();
    void releaseRecordLinkReplaced();
    void temporaryLeftOvers();
    void stagedBodyChangedAfterStaging_data();
    void stagedBodyChangedAfterStaging();
    void largeBodyInBoundedMemory();
    void diskFullPartWay();

private:
    // The updater started on an archive of one component with the given files (path -> body; a null
    // body is a folder), every one of them to be written.
    std::unique_ptr<UpdaterWithoutWindow> openWith(const QList<QPair<QString, QByteArray>>& files);
    // The same, with what is to be written found by the search "Nach Updates suchen" starts.
    std::unique_ptr<UpdaterWithoutWindow> searchWith(const QList<QPair<QString, QByteArray>>& files);
    QString writeArchiveWith(const QList<QPair<QString, QByteArray>>& files);
    void run(UpdaterWithoutWindow& updater, bool expectSuccess);
    QString install() const { return QFileInfo(fixture->installFolder()).canonicalFilePath() + "/"; }

    std::unique_ptr<InstallationLayout> fixture;
};

void TestInstallWriter::init()
{
    fixture = std::make_unique<InstallationLayout>();
}

QString TestInstallWriter::writeArchiveWith(const QList<QPair<QString, QByteArray>>& files)
{
    QJsonArray data;
    QList<fixture::Record> records;
    for (const auto& file : files) {
        if (file.second.isNull()) {
            data.append(QJsonObject{{"targetpath", file.first}, {"isdir", true}, {"sha256", ""},
                                    {"time_m", "2020-01-02T03:04:05"}, {"time_r", "2020-01-02T03:04:05"}});
        } else {
            records.append({file.second, 0, data.size()});
            data.append(fixture::fileEntry(file.first, file.second));
        }
    }
    const QString archive = fixture->root.filePath("update.dat");
    if (!fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("C", {}, data)}),
                               records))
        return QString();
    return archive;
}

std::unique_ptr<UpdaterWithoutWindow> TestInstallWriter::openWith(const QList<QPair<QString, QByteArray>>& files)
{
    const QString archive = writeArchiveWith(files);
    if (archive.isEmpty())
        return nullptr;
    auto updater = fixture->open({"--offline", archive});
    stageEverything(updater->state);
    return updater;
}

std::unique_ptr<UpdaterWithoutWindow> TestInstallWriter::searchWith(const QList<QPair<QString, QByteArray>>& files)
{
    const QString archive = writeArchiveWith(files);
    if (archive.isEmpty())
        return nullptr;
    auto updater = fixture->open({"--offline", archive});
    updater->ui.ok().ok();
    searchAsTheWindow(*updater);
    if (updater->ui.titles() != QStringList{"Ergebnis:", "Ergebnis:"} || !updater->ui.updateEnabled)
        return nullptr;
    updater->ui.forgetMessages();
    return updater;
}

// One press of "Update starten" after the confirmations: a success box, or a failure that may
// offer the restart (declined here).
void TestInstallWriter::run(UpdaterWithoutWindow& updater, bool expectSuccess)
{
    ScriptedUi& script = updater.ui;
    if (expectSuccess)
        script.ok();
    else if (restartOffered())
        script.no();
    const InstallResult result = writeAsAfterConfirmations(updater, 3);
    // Without rights a failed write offers the restart; with them it simply failed.
    const InstallResult::Outcome outcome = expectSuccess ? InstallResult::Outcome::Installed
        : restartOffered() ? InstallResult::Outcome::RightsMissing : InstallResult::Outcome::Failed;
    QCOMPARE(int(result.outcome), int(outcome));
    QCOMPARE(int(result.reason), int(outcome == InstallResult::Outcome::Failed ? InstallResult::FailReason::WritingFailed
                                                                                : InstallResult::FailReason::None));
    const QStringList expected = expectSuccess ? QStringList{"Ergebnis:"}
        : restartOffered() ? QStringList{"Bestätigung:"} : QStringList{};
    QCOMPARE(script.titles().mid(script.titles().size() - expected.size()), expected);
    QCOMPARE(script.unexpected(), 0);
    QCOMPARE(script.updateEnabled, !expectSuccess);
    QVERIFY(!script.progressVisible);
    QVERIFY(script.logVisible);
}

void TestInstallWriter::sampleInstallation()
{
    // The bundled sample, copied with old times and built into an archive.
    const QString sample = fixture->root.filePath("sample");
    QVERIFY(QDir().mkpath(sample));
    for (QDirIterator it(KV_SOURCE_DIR "/examples/sample", QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        const QString relative = QDir(KV_SOURCE_DIR "/examples/sample").relativeFilePath(path);
        QVERIFY(writeFile(sample + "/" + relative, readFile(path)));
    }
    QVERIFY(QDir().mkpath(sample + "/release/program/module/empty"));
    ageTree(sample + "/release");
    QByteArray configuration = readFile(sample + "/builder.xml");
    configuration.replace("examples/sample/release", QFile::encodeName(sample + "/release"));
    QVERIFY(writeFile(sample + "/builder.xml", configuration));
    BuildOptions options;
    options.targetFolder = fixture->root.filePath("server");
    options.archivePath = fixture->root.filePath("sample.dat");
    QString archive;
    QVERIFY(buildUpdateFiles(sample + "/builder.xml", archive, options));

    // An older installation: a read-only program, obsolete files and plugin folders.
    const QString folder = fixture->installFolder();
    QVERIFY(writeFile(folder + "kontovia.exe", "old program"));
    QVERIFY(QFile::setPermissions(folder + "kontovia.exe", QFile::ReadOwner | QFile::ExeOwner));
    QVERIFY(writeFile(folder + "ericapi.dll", "old"));
    QVERIFY(writeFile(folder + "eSigner.dll", "old"));
    QVERIFY(writeFile(folder + "plugins/old/stale.dll", "old"));
    QVERIFY(QDir().mkpath(folder + "plugins2"));

    auto updater = fixture->open({"--offline", archive, "--bit", "64"});
    QCOMPARE(updater->startupMessages.size(), 0);
    QCOMPARE(updater->startupUnexpected, 0);
    UpdaterState& state = updater->state;
    ScriptedUi& script = updater->ui;
    stageEverything(state);
    const int records = state.stagedFileMap.size();
    QCOMPARE(countNeeded(state.stagedFileMap), records);
    script.updateEnabled = true;
    script.ok();
    writeAsAfterConfirmations(*updater, 1);
    QCOMPARE(script.titles(), QStringList{"Ergebnis:"});
    QCOMPARE(script.texts(), QStringList{"Die Aktualisierung wurde erfolgreich durchgeführt."});
    QCOMPARE(countNeeded(state.stagedFileMap), 0);
    QVERIFY(!script.updateEnabled);
    QCOMPARE(state.installedEdition, 1);
    QCOMPARE(readFile(folder + "versioninfo.dat"), QByteArray("2027\r\n1\r\n1\r\n0\r\n1"));

    // Every entry is in place with its catalogue times. Both components carry a "lizenz.txt" with
    // the same body; which entry's times it gets is not fixed, so only single targets are timed.
    QMap<QString, int> targetCount;
    for (const CatalogueComponent& component : state.catalogue.components())
        for (const CatalogueEntry& entry : component.entries)
            ++targetCount[entry.targetPath];
    int folders = 0;
    for (const CatalogueComponent& component : state.catalogue.components()) {
        const QString source = sample + "/release/" + (component.index == 0 ? "program/" : "docs/");
        for (const CatalogueEntry& entry : component.entries) {
            const QString target = folder + entry.targetPath;
            if (entry.isFolder()) {
                QVERIFY2(QFileInfo(target).isDir(), qPrintable(target));
                ++folders;
                continue;
            }
            // Times first: reading the content may move the access time.
            const Times times = timesOf(target);
            QCOMPARE(readFile(target), readFile(source + entry.targetPath));
            if (targetCount.value(entry.targetPath) > 1)
                continue;
            QCOMPARE(times.modified, entry.times.modified.toSecsSinceEpoch());
            QCOMPARE(times.accessed, entry.times.accessed.toSecsSinceEpoch());
        }
    }
    QVERIFY(folders >= 2);
    QVERIFY(QFileInfo(folder + "kontovia.exe").permissions() & QFile::WriteOwner);
    QVERIFY(QFileInfo(folder + "kontovia.exe").permissions() & QFile::ExeOwner);
    QVERIFY(QFileInfo::exists(folder + "lib/leer.dat"));
    QCOMPARE(QFileInfo(folder + "lib/leer.dat").size(), 0);
    QVERIFY(!QFileInfo::exists(folder + "ericapi.dll"));
    QVERIFY(!QFileInfo::exists(folder + "plugins/old"));
    QVERIFY(!QFileInfo::exists(folder + "plugins2"));
    QVERIFY(QFileInfo::exists(folder + "module/pdf export.dll"));

    // The log: removals, every folder before the first file, the count.
    const QStringList lines = updater->ui.logLines();
    const QString installed = install();
    QVERIFY(lines.contains("Datei wurde entfernt: " + installed + "ericapi.dll"));
    QVERIFY(lines.contains("Datei wurde entfernt: " + installed + "eSigner.dll"));
    QVERIFY(lines.contains("Verzeichnis wurde entfernt: " + installed + "plugins"));
    QVERIFY(lines.contains("Verzeichnis wurde entfernt: " + installed + "plugins2"));
    int lastFolder = -1;
    int firstFile = lines.size();
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).startsWith("Ordner: "))
            lastFolder = i;
        if (lines.at(i).startsWith("Datei: ") && firstFile == lines.size())
            firstFile = i;
    }
    QVERIFY(lastFolder >= 0 && lastFolder < firstFile);
    QVERIFY(lines.contains("Datei: " + installed + "kontovia.exe wurde geschrieben."));
    QCOMPARE(lines.last(), QString("%1 Datei(en) wurden aktualisiert.").arg(records));
    QCOMPARE(updater->ui.errorLines(), QStringList());
}

void TestInstallWriter::nothingNeeded()
{
    auto updater = openWith({{"a.txt", "A"}});
    UpdaterState& state = updater->state;
    clearAllNeeded(state.stagedFileMap);
    QVERIFY(writeFile(fixture->installFolder() + "ericxml.dll", "old"));
    run(*updater, true);
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "a.txt"));
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "ericxml.dll"));
    QVERIFY(QFileInfo::exists(fixture->installFolder() + "versioninfo.dat"));
    QCOMPARE(updater->ui.logLines().last(), QString("0 Datei(en) wurden aktualisiert."));
}

void TestInstallWriter::obsoleteRemovalFailureDoesNotFail()
{
    // A file name that is a folder cannot be removed as a file; a folder whose content is protected
    // cannot be removed either, nor moved into the undo store. Neither fails the run.
    QVERIFY(writeFile(fixture->installFolder() + "ericdata.dll/inner", "x"));
    QVERIFY(writeFile(fixture->installFolder() + "plugins2/kvfault.dll", "x"));
    auto updater = openWith({{"a.txt", "A"}});
    {
        Faults faults("plugins2", "unlink rename");
        run(*updater, true);
    }
    const QStringList lines = updater->ui.logLines();
    QVERIFY(lines.contains("Datei konnte nicht entfernt werden: " + install() + "ericdata.dll"));
    QVERIFY(lines.contains("Verzeichnis konnte nicht entfernt werden: " + install() + "plugins2"));
    QCOMPARE(readFile(fixture->installFolder() + "a.txt"), QByteArray("A"));
    QCOMPARE(lines.last(), QString("1 Datei(en) wurden aktualisiert."));
    QCOMPARE(updater->ui.errorLines(),
             (QStringList{"Datei konnte nicht entfernt werden: " + install() + "ericdata.dll",
                          "Verzeichnis konnte nicht entfernt werden: " + install() + "plugins2"}));
}

void TestInstallWriter::obsoleteLinkRemovedNotFollowed()
{
    const QString outside = fixture->root.filePath("outside");
    QVERIFY(writeFile(outside + "/keep.dll", "keep"));
    QVERIFY(QFile::link(outside, fixture->installFolder() + "plugins"));
    QVERIFY(QFile::link(outside + "/keep.dll", fixture->installFolder() + "ericbasis.dll"));
    auto updater = openWith({{"a.txt", "A"}});
    run(*updater, true);
    QVERIFY(!QFileInfo(fixture->installFolder() + "plugins").isSymLink());
    QVERIFY(!QFileInfo(fixture->installFolder() + "ericbasis.dll").isSymLink());
    QCOMPARE(readFile(outside + "/keep.dll"), QByteArray("keep"));
}

void TestInstallWriter::corruptedStagingThenSecondRun()
{
    // Three files; walking in hash order, the second body is damaged in the staging file.
    QList<QPair<QString, QByteArray>> files{{"one.txt", "first body"}, {"two.txt", "second body"},
                                             {"sub/three.txt", "third body"}};
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return sha256Hex(a.second) < sha256Hex(b.second);
    });
    auto updater = openWith(files);
    UpdaterState& state = updater->state;
    const QString damagedKey = sha256Hex(files.at(1).second);
    const StagedFile damaged = state.stagedFileMap.value(damagedKey);
    QVERIFY(state.stagingFile->seek(damaged.offset));
    QCOMPARE(state.stagingFile->write("X"), qint64(1));
    QVERIFY(state.stagingFile->flush());

    run(*updater, false);
    const QString folder = fixture->installFolder();
    QCOMPARE(readFile(folder + files.at(0).first), files.at(0).second);
    QVERIFY(!QFileInfo::exists(folder + files.at(1).first));
    QVERIFY(!QFileInfo::exists(folder + files.at(2).first));
    QByteArray wrong = files.at(1).second;
    wrong[0] = 'X';
    const QStringList lines = updater->ui.logLines();
    QVERIFY(lines.contains("Falscher Hash-Wert in der temporären Datei: " + sha256Hex(wrong)));
    QCOMPARE(lines.last(), QString("1 Datei(en) wurden aktualisiert."));
    QCOMPARE(updater->ui.errorLines(), QStringList{"Falscher Hash-Wert in der temporären Datei: " + sha256Hex(wrong)});
    QVERIFY(!state.stagedFileMap.value(sha256Hex(files.at(0).second)).needed);
    QVERIFY(state.stagedFileMap.value(damagedKey).needed);
    QVERIFY(state.stagedFileMap.value(sha256Hex(files.at(2).second)).needed);

    // Repaired, the next press writes the rest.
    QVERIFY(state.stagingFile->seek(damaged.offset));
    QCOMPARE(state.stagingFile->write(files.at(1).second.left(1)), qint64(1));
    QVERIFY(state.stagingFile->flush());
    run(*updater, true);
    for (const auto& file : files)
        QCOMPARE(readFile(folder + file.first), file.second);
    QCOMPARE(updater->ui.logLines().last(), QString("2 Datei(en) wurden aktualisiert."));
    QCOMPARE(countNeeded(state.stagedFileMap), 0);
}

void TestInstallWriter::timesCannotBeSet()
{
    // In hash order: a file whose times fail, then one that is written but no longer counted.
    // (The file is written through an unnamed temporary file, so its folder carries the marker.)
    QList<QPair<QString, QByteArray>> files{{"kvfault/blocked.dll", "blocked body"}, {"later.dll", "later body"}};
    if (sha256Hex(files.at(0).second) > sha256Hex(files.at(1).second))
        files[1].second = "later body!";
    QVERIFY(sha256Hex(files.at(0).second) < sha256Hex(files.at(1).second));
    auto updater = openWith(files);
    UpdaterState& state = updater->state;
    {
        Faults faults("kvfault", "times");
        run(*updater, false);
    }
    const QString target = install() + "kvfault/blocked.dll";
    const QStringList lines = updater->ui.logLines();
    const int error = lineStarting(lines, "Fehler beim Setzen des Datums: " + target + " ");
    QVERIFY2(error >= 0, qPrintable(lines.join('\n')));
    QCOMPARE(lines.at(error + 1), "Datei: " + target + " wurde geschrieben.");
    QCOMPARE(readFile(target), files.at(0).second);
    QCOMPARE(readFile(install() + "later.dll"), files.at(1).second);
    QCOMPARE(countNeeded(state.stagedFileMap), 2);
    QCOMPARE(lines.last(), QString("0 Datei(en) wurden aktualisiert."));
    QCOMPARE(updater->ui.errorLines(), QStringList{lines.at(error)});
}

void TestInstallWriter::folderTimesCannotBeSet()
{
    auto updater = openWith({{"kvfault", QByteArray()}, {"kvfault/a.txt", "A"}});
    UpdaterState& state = updater->state;
    {
        Faults faults("kvfault", "times");
        run(*updater, false);
    }
    const QString target = install() + "kvfault";
    const QStringList lines = updater->ui.logLines();
    QVERIFY(lines.at(0).startsWith("Fehler beim Setzen des Datums, evtl. blockiert ein Virenscanner die Datei: "
                                   + target + " "));
    QCOMPARE(lines.at(1), "Ordner: " + target + " wurde erstellt.");
    QVERIFY(QFileInfo(target).isDir());
    QCOMPARE(countNeeded(state.stagedFileMap), 2);
    // The file inside the folder meets the same fault; its own "Datei:" line stays plain.
    const int fileError = lineStarting(lines, "Fehler beim Setzen des Datums: " + target + "/a.txt ");
    QVERIFY2(fileError >= 0, qPrintable(lines.join('\n')));
    QCOMPARE(updater->ui.errorLines(), (QStringList{lines.at(0), lines.at(fileError)}));
}

void TestInstallWriter::folderEntryCreatedOrExisting_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing: created") << false;
    QTest::newRow("existing: only its times") << true;
}

void TestInstallWriter::folderEntryCreatedOrExisting()
{
    QFETCH(bool, exists);
    const QString target = fixture->installFolder() + "data";
    if (exists) {
        QVERIFY(writeFile(target + "/keep.txt", "keep"));
        QVERIFY(setFileTimes(target, FileKind::Folder, QDateTime(), QDateTime(QDate(2001, 1, 1), QTime(1, 1)),
                             QDateTime(QDate(2001, 1, 1), QTime(1, 1))));
    }
    // The file lies beside the folder: a file written into it would move the folder's times again.
    auto updater = openWith({{"data", QByteArray()}, {"a.txt", "A"}});
    run(*updater, true);
    QVERIFY(QFileInfo(target).isDir());
    QCOMPARE(timesOf(target).modified, secondsOf(QJsonValue("2020-01-02T03:04:05")));
    QCOMPARE(timesOf(target).accessed, secondsOf(QJsonValue("2020-01-02T03:04:05")));
    const QStringList lines = updater->ui.logLines();
    QVERIFY2(lines.contains("Ordner: " + install() + "data wurde erstellt."), qPrintable(lines.join('\n')));
    QCOMPARE(lines.last(), QString("2 Datei(en) wurden aktualisiert."));
    QCOMPARE(countNeeded(updater->state.stagedFileMap), 0);
    if (exists)
        QCOMPARE(readFile(target + "/keep.txt"), QByteArray("keep"));
}

// Files written into new folders move the folders' times; the walk sets them again at its end.
void TestInstallWriter::newFoldersKeepTheirTimesAfterTheirFiles()
{
    auto updater = openWith({{"data", QByteArray()}, {"data/sub", QByteArray()}, {"data/a.txt", "A"},
                            {"data/sub/b.txt", "B"}});
    run(*updater, true);
    for (const QString folder : {"data", "data/sub"}) {
        QCOMPARE(timesOf(install() + folder).modified, secondsOf(QJsonValue("2020-01-02T03:04:05")));
        QCOMPARE(timesOf(install() + folder).accessed, secondsOf(QJsonValue("2020-01-02T03:04:05")));
    }
    QCOMPARE(readFile(install() + "data/sub/b.txt"), QByteArray("B"));
    QCOMPARE(updater->ui.logLines().last(), QString("4 Datei(en) wurden aktualisiert."));
    QCOMPARE(countNeeded(updater->state.stagedFileMap), 0);
}

void TestInstallWriter::timesOfACurrentBody_data()
{
    QTest::addColumn<bool>("refused"); // the system refuses the times
    QTest::newRow("set") << false;
    QTest::newRow("refused by the system") << true;
}

// A body the search found current, but not its times: the run sets the times and leaves the file
// itself as it is.
void TestInstallWriter::timesOfACurrentBody()
{
    QFETCH(bool, refused);
    const QString target = fixture->installFolder() + "kvfault/a.txt";
    QVERIFY(writeFile(target, "A"));
    const QDateTime old(QDate(2001, 1, 1), QTime(1, 1), Qt::UTC);
    QVERIFY(setFileTimes(target, FileKind::File, QDateTime(), old, old));
    struct stat before {};
    QCOMPARE(stat(QFile::encodeName(target).constData(), &before), 0);
    auto updater = openWith({{"kvfault/a.txt", "A"}});
    UpdaterState& state = updater->state;
    clearAllNeeded(state.stagedFileMap);
    state.timesList = {EntryPlace{0, 0}};
    {
        Faults faults("kvfault", refused ? "times" : "");
        run(*updater, !refused);
    }
    struct stat after {};
    QCOMPARE(stat(QFile::encodeName(target).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    const QStringList lines = updater->ui.logLines();
    const QString path = install() + "kvfault/a.txt";
    if (refused) {
        QCOMPARE(timesOf(target).modified, old.toSecsSinceEpoch());
        QCOMPARE(updater->ui.errorLines(), QStringList{"Fehler beim Setzen des Datums: " + path + " Permission denied"});
        QCOMPARE(lines.last(), QString("0 Datei(en) wurden aktualisiert."));
        QCOMPARE(state.timesList.size(), 1);
    } else {
        QCOMPARE(timesOf(target).modified, secondsOf(QJsonValue("2020-01-02T03:04:05")));
        QCOMPARE(timesOf(target).accessed, secondsOf(QJsonValue("2020-01-02T03:04:05")));
        QVERIFY2(lines.contains("Datei: " + path + " Datum wurde gesetzt."), qPrintable(lines.join('\n')));
        QCOMPARE(lines.last(), QString("1 Datei(en) wurden aktualisiert."));
        QCOMPARE(state.timesList.size(), 0);
    }
    // Read last: reading may move the access time.
    QCOMPARE(readFile(target), QByteArray("A"));
}

// In the second row the catalogue has no folder entry, so the folder is needed only as the parent
// of the file. The message then names it with a slash at the end.
void TestInstallWriter::fileInPlaceOfFolder_data()
{
    // A plain file where the walk needs a folder: the folder entry itself, or a file's parent.
    QTest::addColumn<QString>("folderEntry");
    QTest::addColumn<QString>("fileEntry");
    QTest::addColumn<QString>("reported");
    QTest::newRow("folder entry") << "blocked" << "z.txt" << "blocked";
    QTest::newRow("parent of a file") << QString() << "blocked/z.txt" << "blocked/";
}

void TestInstallWriter::fileInPlaceOfFolder()
{
    QFETCH(QString, folderEntry);
    QFETCH(QString, fileEntry);
    QFETCH(QString, reported);
    QVERIFY(writeFile(fixture->installFolder() + "blocked", "a file"));
    QList<QPair<QString, QByteArray>> files{{fileEntry, "Z"}};
    if (!folderEntry.isEmpty())
        files.prepend({folderEntry, QByteArray()});
    auto updater = openWith(files);
    UpdaterState& state = updater->state;
    run(*updater, false);
    QCOMPARE(readFile(fixture->installFolder() + "blocked"), QByteArray("a file"));
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "z.txt"));
    const QStringList lines = updater->ui.logLines();
    QVERIFY2(lines.first().startsWith("Fehler beim Erstellen des Ordners: " + install() + reported + " "),
             qPrintable(lines.join('\n')));
    QCOMPARE(lineStarting(lines, "Ordner:"), -1);
    QCOMPARE(lines.last(), QString("0 Datei(en) wurden aktualisiert."));
    QCOMPARE(countNeeded(state.stagedFileMap), files.size());
    QCOMPARE(updater->ui.errorLines(), QStringList{lines.first()});
}

void TestInstallWriter::recordCannotBeWritten()
{
    QVERIFY(QDir().mkpath(fixture->installFolder() + "versioninfo.dat"));
    QVERIFY(writeFile(fixture->installFolder() + "ericapi.dll", "old"));
    auto updater = openWith({{"folder", QByteArray()}, {"a.txt", "A"}});
    run(*updater, false);
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "a.txt"));
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "folder"));
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "ericapi.dll"));
    const QStringList lines = updater->ui.logLines();
    QVERIFY(lines.first().startsWith("Fehler beim Schreiben der Datei: " + install() + "versioninfo.dat"));
    QCOMPARE(lines.last(), QString("0 Datei(en) wurden aktualisiert."));
    QCOMPARE(countNeeded(updater->state.stagedFileMap), 2);
}

void TestInstallWriter::migrationRecordEndsWithTheVersionRecord_data()
{
    QTest::addColumn<int>("migratedTo"); // the edition the data folder was renamed for
    QTest::addColumn<bool>("recordLeft");
    QTest::newRow("to the edition written") << 3 << false;
    QTest::newRow("to another edition") << 1 << true;
}

// A data-folder rename is complete once the installed-version record naming its edition is on the
// disk: the run removes its record then, and only for that edition.
void TestInstallWriter::migrationRecordEndsWithTheVersionRecord()
{
    QFETCH(int, migratedTo);
    QFETCH(bool, recordLeft);
    auto updater = openWith({{"a.txt", "A"}});
    // Written by the run's migration, after the start-up.
    const QString record = fixture->installFolder() + "migrationinfo.dat";
    QVERIFY(writeFile(record, QByteArray::number(migratedTo == 3 ? 1 : 3) + "\n" + QByteArray::number(migratedTo)
                                  + "\n/home/u/Dokumente/Kontovia\n/home/u/Dokumente/Kontovia Corvex\n"));
    run(*updater, true);
    QCOMPARE(readFile(fixture->installFolder() + "versioninfo.dat").split('\n').value(1).trimmed(), QByteArray("3"));
    QCOMPARE(QFileInfo::exists(record), recordLeft);
}

void TestInstallWriter::replaceFailsKeepsOldContent()
{
    QVERIFY(writeFile(fixture->installFolder() + "kvfault.exe", "old program"));
    auto updater = openWith({{"kvfault.exe", "new program"}});
    {
        Faults faults("kvfault", "rename");
        run(*updater, false);
    }
    QCOMPARE(readFile(fixture->installFolder() + "kvfault.exe"), QByteArray("old program"));
    const QStringList lines = updater->ui.logLines();
    QVERIFY2(lines.first().startsWith("Fehler beim Schreiben der Datei (0, 0): " + install() + "kvfault.exe"),
             qPrintable(lines.join('\n')));
    // No temporary file is left beside the target.
    QCOMPARE(QDir(fixture->installFolder()).entryList({"kvfault.exe*"}, QDir::Files), QStringList{"kvfault.exe"});
}

void TestInstallWriter::targetOutsideRefused_data()
{
    QTest::addColumn<QString>("targetPath");
    QTest::addColumn<bool>("isFolder");
    QTest::newRow("parent segment") << "../outside/x.txt" << false;
    QTest::newRow("absolute") << "OUTSIDE/x.txt" << false;
    QTest::newRow("backslash") << "..\\outside\\x.txt" << false;
    QTest::newRow("drive letter") << "C:/x.txt" << false;
    QTest::newRow("dot segment") << "./x.txt" << false;
    QTest::newRow("linked parent") << "out/x.txt" << false;
    QTest::newRow("linked folder entry") << "out" << true;
    // The writer's temporary names: such an entry could be taken for a left-over, or removed as one.
    QTest::newRow("reserved suffix") << "kontovia.exe.kvnew" << false;
    QTest::newRow("reserved suffix on a folder, capitals") << "OLD.KVNEW/x.txt" << false;
}

void TestInstallWriter::targetOutsideRefused()
{
    QFETCH(QString, targetPath);
    QFETCH(bool, isFolder);
    const QString outside = fixture->root.filePath("outside");
    QVERIFY(writeFile(outside + "/x.txt", "outside"));
    QVERIFY(QFile::setPermissions(outside + "/x.txt", QFile::ReadOwner));
    QVERIFY(QFile::link(outside, fixture->installFolder() + "out"));
    QVERIFY(QFile::link(outside + "/x.txt", fixture->installFolder() + "out.txt"));
    targetPath.replace("OUTSIDE", outside);
    const Times before = timesOf(outside);

    auto updater = openWith({{"a.txt", "A"}, {targetPath, isFolder ? QByteArray() : QByteArray("evil")}});
    run(*updater, false);
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"x.txt"});
    QCOMPARE(readFile(outside + "/x.txt"), QByteArray("outside"));
    QCOMPARE(QFileInfo(outside + "/x.txt").permissions() & QFile::WriteOwner, QFile::Permissions());
    QCOMPARE(timesOf(outside).modified, before.modified);
    const QStringList lines = updater->ui.logLines();
    QVERIFY2(lineStarting(lines, "Ungültiger Zielpfad: " + targetPath + " ") >= 0,
             qPrintable(lines.join('\n')));
    QVERIFY(countNeeded(updater->state.stagedFileMap) >= 1);
}

void TestInstallWriter::linkInsideFollowed()
{
    // A link that stays inside the installation is an ordinary part of it.
    QVERIFY(QDir().mkpath(fixture->installFolder() + "v2"));
    QVERIFY(QFile::link(fixture->installFolder() + "v2", fixture->installFolder() + "current"));
    auto updater = openWith({{"current/a.txt", "A"}});
    run(*updater, true);
    QCOMPARE(readFile(fixture->installFolder() + "v2/a.txt"), QByteArray("A"));
}

void TestInstallWriter::linkAtTargetNameReplaced_data()
{
    // Where the link is put, relative to the installation, and where it leads ("OUTSIDE" is a folder
    // beside the installation); the release brings a new body at targetPath.
    QTest::addColumn<QString>("targetPath");
    QTest::addColumn<QString>("linkAt");
    QTest::addColumn<QString>("linkTo");
    QTest::newRow("to a sibling") << "a.txt" << "a.txt" << "b.txt";
    QTest::newRow("to outside") << "a.txt" << "a.txt" << "OUTSIDE/x.txt";
    QTest::newRow("dangling") << "a.txt" << "a.txt" << "OUTSIDE/missing.txt";
    QTest::newRow("below a linked folder") << "current/a.txt" << "v2/a.txt" << "b.txt";
}

// The last part of a file's target is never resolved: a link there is replaced by the new file, and
// what it leads to stays as it was. A link on the way inside the installation is followed as before.
void TestInstallWriter::linkAtTargetNameReplaced()
{
    QFETCH(QString, targetPath);
    QFETCH(QString, linkAt);
    QFETCH(QString, linkTo);
    const QString folder = fixture->installFolder();
    const QString outside = fixture->root.filePath("outside");
    QVERIFY(writeFile(outside + "/x.txt", "outside"));
    QVERIFY(QFile::setPermissions(outside + "/x.txt", QFile::ReadOwner));
    for (const char* unchanged : {"b.txt", "v2/b.txt", "v2/keep.txt"})
        QVERIFY(writeFile(folder + unchanged, "unchanged"));
    QVERIFY(QFile::link(folder + "v2", folder + "current"));
    QVERIFY(QFile::link(linkTo.replace("OUTSIDE", outside), folder + linkAt));
    const Times before = timesOf(outside);

    // The release: a new body at the link's name, and b.txt as installed, which the search leaves.
    auto updater = searchWith({{targetPath, "new body"}, {"b.txt", "unchanged"}});
    QVERIFY(updater);
    QCOMPARE(countNeeded(updater->state.stagedFileMap), 1);
    run(*updater, true);

    const QFileInfo written(folder + linkAt);
    QVERIFY(!written.isSymLink());
    QVERIFY(written.isFile());
    QCOMPARE(readFile(folder + linkAt), QByteArray("new body"));
    for (const char* unchanged : {"b.txt", "v2/b.txt", "v2/keep.txt"})
        QCOMPARE(readFile(folder + unchanged), QByteArray("unchanged"));
    QVERIFY(QFileInfo(folder + "current").isSymLink());
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"x.txt"});
    QCOMPARE(readFile(outside + "/x.txt"), QByteArray("outside"));
    QCOMPARE(QFileInfo(outside + "/x.txt").permissions() & QFile::WriteOwner, QFile::Permissions());
    QCOMPARE(timesOf(outside).modified, before.modified);
    QCOMPARE(updater->ui.errorLines(), QStringList());
    QVERIFY(updater->ui.logLines().contains("Datei: " + install() + targetPath + " wurde geschrieben."));
}

// Both kinds of write are covered: a file whose parent is swapped, and a folder entry that is
// itself swapped.
void TestInstallWriter::linkSwappedInAfterTheCheck_data()
{
    // The fault shim puts the link in place of the folder at the write's first open in it, after the
    // target guard has checked the path.
    QTest::addColumn<QString>("targetPath");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<QString>("swappedFolder");
    QTest::newRow("folder of a file") << "lib/kvcore.dll" << false << "lib";
    QTest::newRow("folder entry") << "data" << true << "data";
}

void TestInstallWriter::linkSwappedInAfterTheCheck()
{
    QFETCH(QString, targetPath);
    QFETCH(bool, isFolder);
    QFETCH(QString, swappedFolder);
    const QString outside = fixture->root.filePath("outside");
    QVERIFY(writeFile(outside + "/kvcore.dll", "outside"));
    QVERIFY(QFile::setPermissions(outside + "/kvcore.dll", QFile::ReadOwner));
    QVERIFY(writeFile(fixture->installFolder() + swappedFolder + "/kvcore.dll", "old"));
    const Times before = timesOf(outside);
    auto updater = openWith({{targetPath, isFolder ? QByteArray() : QByteArray("new body")}});
    qputenv("KV_FAULT_OPS", "swap");
    qputenv("KV_SWAP_FOLDER", QFile::encodeName(install() + swappedFolder));
    qputenv("KV_SWAP_LINK", QFile::encodeName(outside));
    run(*updater, false);
    qunsetenv("KV_FAULT_OPS");
    qunsetenv("KV_SWAP_FOLDER");
    qunsetenv("KV_SWAP_LINK");
    QVERIFY2(QFileInfo(fixture->installFolder() + swappedFolder).isSymLink(), "the shim did not swap the folder");

    // Nothing outside changed, the moved folder neither, and the run says why it failed. The times
    // come first: listing the new folder below moves its access time (relatime).
    QCOMPARE(timesOf(outside).modified, before.modified);
    QCOMPARE(timesOf(outside).accessed, before.accessed);
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"kvcore.dll"});
    QCOMPARE(readFile(outside + "/kvcore.dll"), QByteArray("outside"));
    QCOMPARE(QFileInfo(outside + "/kvcore.dll").permissions() & QFile::WriteOwner, QFile::Permissions());
    QCOMPARE(readFile(fixture->installFolder() + swappedFolder + ".moved/kvcore.dll"), QByteArray("old"));
    const QStringList lines = updater->ui.logLines();
    QCOMPARE(updater->ui.errorLines(),
             QStringList{"Ungültiger Zielpfad: " + targetPath + " Verknüpfung im Pfad: " + install() + swappedFolder});
    QCOMPARE(lines.last(), QString("0 Datei(en) wurden aktualisiert."));
    QCOMPARE(countNeeded(updater->state.stagedFileMap), 1);
}

// The recorded edition wins over the one selected in the window, which is 3 in both rows.
void TestInstallWriter::restartOfferedWithoutRights_data()
{
    QTest::addColumn<QString>("product");
    QTest::addColumn<int>("edition");
    QTest::newRow("installed edition") << "5" << 5;
    QTest::newRow("none recorded: the selected one") << "" << 3;
}

void TestInstallWriter::restartOfferedWithoutRights()
{
    QFETCH(QString, product);
    QFETCH(int, edition);
    // A launcher that records its arguments where anyone may write.
    const QString records = fixture->root.filePath("records");
    QVERIFY(QDir().mkpath(records));
    const auto everyone = QFile::Permissions(0x7777);
    QVERIFY(QFile::setPermissions(records, everyone));
    QVERIFY(QFile::setPermissions(fixture->root.path(), QFile::Permissions(0x7755)));
    const QString launcher = records + "/launcher";
    QVERIFY(writeFile(launcher, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.argv\"\n"));
    QVERIFY(QFile::setPermissions(launcher, QFile::Permissions(0x7755)));
    qputenv("KV_ELEVATION_LAUNCHER", "\"" + QFile::encodeName(launcher) + "\"");
    int quitRequests = 0;
    setQuitRequest([&quitRequests] { ++quitRequests; });

    const QString archive = fixture->root.filePath("update.dat");
    QVERIFY(fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("C")})));
    QStringList options{"--offline", archive};
    if (!product.isEmpty())
        options << "--product" << product;
    auto updater = fixture->open(options);
    UpdaterState& state = updater->state;
    ScriptedUi& script = updater->ui;
    // The installation folder can be read but not written.
    QVERIFY(QFile::setPermissions(fixture->installFolder(), QFile::Permissions(0x5555)));
    script.yes();
    {
        WithoutRights withoutRights;
        QVERIFY(!isProcessElevated());
        writeAsAfterConfirmations(*updater, 3);
    }
    QVERIFY(QFile::setPermissions(fixture->installFolder(), QFile::Permissions(0x7755)));
    setQuitRequest({});
    qunsetenv("KV_ELEVATION_LAUNCHER");

    QCOMPARE(script.titles(), QStringList{"Bestätigung:"});
    QVERIFY(script.updateEnabled);
    QVERIFY(updater->ui.logLines().first().startsWith("Fehler beim Schreiben der Datei: " + install() + "versioninfo.dat"));
    QCOMPARE(quitRequests, 1);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(launcher + ".argv"), 30000);
    const QStringList received = QString::fromUtf8(readFile(launcher + ".argv")).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(received, (QStringList{state.executableFolder + "/kv_updater_2", "--product", QString::number(edition),
                                    "--offline", archive}));
}

// "INSTALL" is filled in by the test, as the folder of the row is not known yet here. The three
// rows stop the run at different points: at the file, after its rename, and at the version record,
// which is the first thing to be synced.
void TestInstallWriter::failedSyncFailsTheRun_data()
{
    // The shim fails fsync with EIO on descriptors whose path holds the marker ("INSTALL": the
    // installation folder); a new file's descriptor carries its folder's path.
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QByteArray>("operations");
    QTest::addColumn<QString>("redLine");   // how the one red line starts
    QTest::addColumn<bool>("filesWritten");
    QTest::newRow("a file") << "kvfault" << QByteArray("fsync")
                            << "Fehler beim Schreiben der Datei (0, 0): INSTALLkvfault/a.txt " << false;
    // The rename has already happened when the folder's sync fails, so this is the one row in
    // which the new content is in place although the run fails.
    QTest::newRow("its folder, after the rename") << "kvfault" << QByteArray("fsyncdir")
                            << "Fehler beim Schreiben des Ordners auf den Datenträger: INSTALLkvfault/ " << true;
    QTest::newRow("every sync") << "INSTALL" << QByteArray("fsync")
                            << "Fehler beim Schreiben der Datei: INSTALLversioninfo.dat " << false;
}

// A write the system cannot make durable fails the run: no success box, the line names the file
// or folder, and every entry stays needed so that a second run writes it again.
void TestInstallWriter::failedSyncFailsTheRun()
{
    QFETCH(QString, marker);
    QFETCH(QByteArray, operations);
    QFETCH(QString, redLine);
    QFETCH(bool, filesWritten);
    marker.replace("INSTALL", install());
    redLine.replace("INSTALL", install());
    QVERIFY(writeFile(fixture->installFolder() + "kvfault/a.txt", "old A"));
    auto updater = openWith({{"kvfault/a.txt", "new A"}});
    {
        Faults faults(QFile::encodeName(marker), operations);
        run(*updater, false);
    }
    const QStringList red = updater->ui.errorLines();
    QCOMPARE(red.size(), 1);
    QVERIFY2(red.first().startsWith(redLine) && red.first().endsWith("Input/output error"), qPrintable(red.first()));
    QCOMPARE(readFile(fixture->installFolder() + "kvfault/a.txt"), QByteArray(filesWritten ? "new A" : "old A"));
    QCOMPARE(countNeeded(updater->state.stagedFileMap), 1);
    QCOMPARE(QDir(fixture->installFolder() + "kvfault").entryList(QDir::Files | QDir::Hidden), QStringList{"a.txt"});
}

void TestInstallWriter::manyFilesInFewFolders_data()
{
    // More files in each folder than the writer writes side by side at once; "kvfault" exists
    // before the run, "fresh" is created by it.
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QByteArray>("operations");
    QTest::addColumn<QString>("redLine"); // empty: the run succeeds
    QTest::newRow("an existing folder is opened, never created again") << "kvfault" << QByteArray("mkdir") << "";
    QTest::newRow("a folder created once is still synced") << "fresh" << QByteArray("fsyncdir")
        << "Fehler beim Schreiben des Ordners auf den Datenträger: INSTALLfresh/ ";
}

// Hundreds of small files in two folders: each folder is created once at the most (a folder that
// exists is never created again, which a file system refusing creations would fail), and each is
// synced before the run succeeds, however many threads wrote its files.
void TestInstallWriter::manyFilesInFewFolders()
{
    QFETCH(QString, marker);
    QFETCH(QByteArray, operations);
    QFETCH(QString, redLine);
    redLine.replace("INSTALL", install());
    QVERIFY(writeFile(fixture->installFolder() + "kvfault/old.txt", "old"));
    QList<QPair<QString, QByteArray>> files;
    for (int i = 0; i < 300; ++i) {
        files.append(qMakePair(QString("kvfault/f%1.txt").arg(i), "new K" + QByteArray::number(i)));
        files.append(qMakePair(QString("fresh/f%1.txt").arg(i), "new F" + QByteArray::number(i)));
    }
    auto updater = openWith(files);
    {
        Faults faults(QFile::encodeName(install() + marker), operations);
        run(*updater, redLine.isEmpty());
    }
    const QStringList red = updater->ui.errorLines();
    if (redLine.isEmpty()) {
        QCOMPARE(red, QStringList());
        QCOMPARE(countNeeded(updater->state.stagedFileMap), 0);
    } else {
        QCOMPARE(red.size(), 1);
        QVERIFY2(red.first().startsWith(redLine) && red.first().endsWith("Input/output error"), qPrintable(red.first()));
        // What may be lost in a power cut stays needed.
        QCOMPARE(countNeeded(updater->state.stagedFileMap), files.size());
    }
    for (const auto& file : qAsConst(files))
        QCOMPARE(readFile(fixture->installFolder() + file.first), file.second);
    QCOMPARE(QDir(fixture->installFolder() + "kvfault").entryList(QDir::Files | QDir::Hidden).size(), 301);
    QCOMPARE(QDir(fixture->installFolder() + "fresh").entryList(QDir::Files | QDir::Hidden).size(), 300);
}

// A file whose new body cannot be made durable stops the walk where it stands in the walk's order
// (by hash), as when files were written one after another: the files before it are in place, it
// and those after it keep their old bodies, and no new file is left beside any of them, although
// the writer had written many of them side by side.
void TestInstallWriter::aFailedFileStopsTheWalkInItsOrder()
{
    QList<QPair<QString, QByteArray>> files;
    for (int i = 0; i < 300; ++i)
        files.append(qMakePair(QString("many/f%1.txt").arg(i), "new " + QByteArray::number(i)));
    files.append(qMakePair(QString("kvfault/x.txt"), QByteArray("new X")));
    for (const auto& file : qAsConst(files))
        QVERIFY(writeFile(fixture->installFolder() + file.first, "old"));
    auto updater = openWith(files);
    {
        Faults faults(QFile::encodeName(install() + "kvfault"), "fsync");
        run(*updater, false);
    }
    const QStringList red = updater->ui.errorLines();
    QCOMPARE(red.size(), 1);
    QVERIFY2(red.first().contains(install() + "kvfault/x.txt") && red.first().endsWith("Input/output error"),
             qPrintable(red.first()));
    const QString failedKey = sha256Hex("new X");
    int before = 0;
    for (const auto& file : qAsConst(files)) {
        const bool inPlace = sha256Hex(file.second) < failedKey;
        before += inPlace ? 1 : 0;
        QCOMPARE(readFile(fixture->installFolder() + file.first), inPlace ? file.second : QByteArray("old"));
    }
    // Both sides of the failure hold files (the hashes spread them), so the order is what is tested.
    QVERIFY(before > 0 && before < 300);
    QCOMPARE(countNeeded(updater->state.stagedFileMap), files.size() - before);
    QCOMPARE(QDir(fixture->installFolder() + "many").entryList(QDir::Files | QDir::Hidden).size(), 300);
    QCOMPARE(QDir(fixture->installFolder() + "kvfault").entryList(QDir::Files | QDir::Hidden), QStringList{"x.txt"});
}

void TestInstallWriter::releaseRecordAfterTheFiles_data()
{
    QTest::addColumn<QString>("fault");          // "": none, "walk": a target's rename fails, "record": cannot be written
    QTest::addColumn<bool>("success");
    QTest::addColumn<QByteArray>("record");      // releaseinfo.dat afterwards
    // There is one line for each version: "2031 5" turns into "2031 9", while the line for 2030
    // stays as it was.
    QTest::newRow("success: recorded") << "" << true << QByteArray("2030 3\n2031 9\n");
    QTest::newRow("a file fails: the old record stays") << "walk" << false << QByteArray("2030 3\n2031 5\n");
    // The record is empty because the test does not compare it in this row; a folder lies in its
    // place.
    QTest::newRow("the record fails: a failed run") << "record" << false << QByteArray();
}

// A signed release is recorded only once its files are in place, and a record that cannot be
// written fails the run, since without it an older release would be installed later.
void TestInstallWriter::releaseRecordAfterTheFiles()
{
    QFETCH(QString, fault);
    QFETCH(bool, success);
    QFETCH(QByteArray, record);
    const QString recordPath = fixture->installFolder() + "releaseinfo.dat";
    if (fault == "record")
        QVERIFY(writeFile(recordPath + "/blocked", "a folder in the record's place"));
    else
        QVERIFY(writeFile(recordPath, "2030 3\n2031 5\n"));
    auto updater = openWith({{"a.txt", "A"}, {"kvfault.exe", "new program"}});
    updater->state.verifiedRelease = 9;
    {
        Faults faults("kvfault", fault == "walk" ? "rename" : "");
        run(*updater, success);
    }
    const QStringList red = updater->ui.errorLines();
    if (fault.isEmpty()) {
        QCOMPARE(red, QStringList());
    } else {
        QCOMPARE(red.size(), 1);
        const QString expected = fault == "record"
            ? QString("Fehler beim Schreiben der Datei: " + install() + "releaseinfo.dat ")
            : QString("Fehler beim Schreiben der Datei (0, 1): " + install() + "kvfault.exe ");
        QVERIFY2(red.first().startsWith(expected), qPrintable(red.first()));
    }
    if (fault == "record") {
        QVERIFY(QFileInfo(recordPath).isDir());
        QCOMPARE(readFile(fixture->installFolder() + "kvfault.exe"), QByteArray("new program"));
    } else {
        QCOMPARE(readFile(recordPath), record);
    }
    QCOMPARE(QDir(fixture->installFolder()).entryList({"releaseinfo.dat?*"}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void TestInstallWriter::releaseRecordLinkReplaced_data()
{
    QTest::addColumn<bool>("dangling");
    QTest::newRow("link to a file") << false;
    QTest::newRow("dangling link") << true;
}

// A link at the record's name, put there by anyone who can write into the installation, is
// replaced by the record; the file it leads to is neither written nor created.
void TestInstallWriter::releaseRecordLinkReplaced()
{
    QFETCH(bool, dangling);
    const QString outside = fixture->root.filePath("outside");
    QVERIFY(QDir().mkpath(outside));
    if (!dangling)
        QVERIFY(writeFile(outside + "/victim", "victim"));
    QVERIFY(QFile::link(outside + "/victim", fixture->installFolder() + "releaseinfo.dat"));
    auto updater = openWith({{"a.txt", "A"}});
    updater->state.verifiedRelease = 9;
    run(*updater, true);
    const QString record = fixture->installFolder() + "releaseinfo.dat";
    QVERIFY(!QFileInfo(record).isSymLink());
    QCOMPARE(readFile(record), QByteArray("2031 9\n"));
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             dangling ? QStringList() : QStringList{"victim"});
    if (!dangling)
        QCOMPARE(readFile(outside + "/victim"), QByteArray("victim"));
}

// Only the writer's own temporary names are taken over (a backslash before the suffix marks them,
// which no catalogue entry can hold), each with a line in the log; a user's "<name>.kvnew" stays.
void TestInstallWriter::temporaryLeftOvers()
{
    const QString folder = fixture->installFolder();
    QVERIFY(writeFile(folder + "a.txt.kvnew", "the user's own file"));
    QVERIFY(writeFile(folder + "lib/b.dll\\.kvnew", "half of a killed write"));
    QVERIFY(writeFile(folder + "releaseinfo.dat\\.kvnew", "2031 8\n"));
    auto updater = openWith({{"a.txt", "A"}, {"lib/b.dll", "B"}});
    run(*updater, true);
    QCOMPARE(readFile(folder + "a.txt"), QByteArray("A"));
    QCOMPARE(readFile(folder + "a.txt.kvnew"), QByteArray("the user's own file"));
    QCOMPARE(readFile(folder + "lib/b.dll"), QByteArray("B"));
    QCOMPARE(QDir(folder + "lib").entryList(QDir::Files | QDir::Hidden), QStringList{"b.dll"});
    // An unsigned run writes no release record, but what a killed write of one left goes as well.
    QCOMPARE(QDir(folder).entryList({"releaseinfo.dat*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    const QStringList lines = updater->ui.logLines();
    QVERIFY2(lines.contains("Übrig gebliebene temporäre Datei wurde entfernt: " + install() + "lib/b.dll\\.kvnew"),
             qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains("Übrig gebliebene temporäre Datei wurde entfernt: " + install() + "releaseinfo.dat\\.kvnew"),
             qPrintable(lines.join('\n')));
    QCOMPARE(updater->ui.errorLines(), QStringList());
}

// The body has (3 << 20) + 123 = 3145851 bytes, so its last byte is number 3145850, which is (3 <<
// 20) + 122. The rows hit the start, the middle and the end, so a check that covers just part of
// the body would be noticed.
void TestInstallWriter::stagedBodyChangedAfterStaging_data()
{
    // A body of several of the writer's pieces, changed in the staging file after it was verified.
    QTest::addColumn<int>("at");     // the byte changed; -1: the last byte is cut off instead
    QTest::newRow("a byte in a later piece") << (2 << 20) + 5;
    QTest::newRow("the first byte") << 0;
    QTest::newRow("the last byte") << (3 << 20) + 122;
    QTest::newRow("cut short") << -1;
}

void TestInstallWriter::stagedBodyChangedAfterStaging()
{
    QFETCH(int, at);
    const QByteArray body = noise((3 << 20) + 123, 7);
    const QByteArray old = noise(1000, 8);
    const QString folder = fixture->installFolder();
    QVERIFY(writeFile(folder + "bin/program.exe", old));
    auto updater = openWith({{"bin/program.exe", body}});
    UpdaterState& state = updater->state;
    const StagedFile record = state.stagedFileMap.value(sha256Hex(body));
    QByteArray damaged = body;
    if (at < 0) {
        damaged.chop(1);
        QVERIFY(state.stagingFile->resize(record.offset + record.length - 1));
    } else {
        damaged[at] = char(~body.at(at));
        QVERIFY(state.stagingFile->seek(record.offset + at));
        QCOMPARE(state.stagingFile->write(damaged.constData() + at, 1), qint64(1));
    }

    run(*updater, false);
    // The old program stays whole, and nothing of the refused body is left beside it.
    QCOMPARE(readFile(folder + "bin/program.exe"), old);
    QCOMPARE(QDir(folder + "bin").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"program.exe"});
    QCOMPARE(updater->ui.errorLines(), QStringList{"Falscher Hash-Wert in der temporären Datei: " + sha256Hex(damaged)});
    QCOMPARE(updater->ui.logLines().last(), QString("0 Datei(en) wurden aktualisiert."));
    QVERIFY(state.stagedFileMap.value(sha256Hex(body)).needed);

    // Repaired, the next press writes it byte for byte.
    QVERIFY(state.stagingFile->seek(record.offset + (at < 0 ? record.length - 1 : at)));
    QVERIFY(state.stagingFile->write(body.right(record.length - (at < 0 ? record.length - 1 : at)).left(1)) == 1);
    run(*updater, true);
    QCOMPARE(readFile(folder + "bin/program.exe"), body);
    QCOMPARE(countNeeded(state.stagedFileMap), 0);
}

void TestInstallWriter::largeBodyInBoundedMemory()
{
    // 64 MiB of a repeated block: cheap to pack, and no memory of that size is needed to write it.
    const int size = 64 << 20;
    QString hash;
    std::unique_ptr<UpdaterWithoutWindow> updater;
    {
        QByteArray body;
        body.reserve(size);
        const QByteArray block = noise(16 << 10, 9);
        while (body.size() < size)
            body += block;
        hash = sha256Hex(body);
        updater = openWith({{"data/large.bin", body}});
    }
    QVERIFY(updater);
    QVERIFY(updater->state.stagedFileMap.value(hash).needed);
    const PeakMemory memory;
    run(*updater, true);
    const qint64 rise = memory.riseKilobytes();
    const QString target = fixture->installFolder() + "data/large.bin";
    QString written;
    QVERIFY(sha256HexOfFile(target, &written));
    QCOMPARE(written, hash);
    QCOMPARE(QFileInfo(target).size(), qint64(size));
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    // The writer holds one piece of the body at a time, not the body.
    QVERIFY2(rise < 16 * 1024, qPrintable(QString::number(rise) + " kB"));
}

void TestInstallWriter::diskFullPartWay()
{
    // The disk fills after two of the writer's pieces: the old file stays, nothing is left beside it.
    const QByteArray body = noise((3 << 20) + 123, 10);
    const QByteArray old = noise(1000, 11);
    const QString folder = fixture->installFolder();
    QVERIFY(writeFile(folder + "bin/program.exe", old));
    auto updater = openWith({{"bin/program.exe", body}});
    {
        const FileSizeCap cap((2 << 20) + 10);
        QVERIFY(cap.ok());
        run(*updater, false);
    }
    QCOMPARE(readFile(folder + "bin/program.exe"), old);
    QCOMPARE(QDir(folder + "bin").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"program.exe"});
    const QStringList red = updater->ui.errorLines();
    QCOMPARE(red.size(), 1);
    QVERIFY2(red.first().startsWith("Fehler beim Schreiben der Datei (0, 0): " + install() + "bin/program.exe"),
             qPrintable(red.first()));
    QVERIFY(updater->state.stagedFileMap.value(sha256Hex(body)).needed);
}

// Provides main() with the application object that the windows need. The moc file has to be
// included after it because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(TestInstallWriter)
#include "tst_installwriter.moc"
