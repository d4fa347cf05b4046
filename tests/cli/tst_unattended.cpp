#include "callerprocess.h"
#include "cataloguefixture.h"
#include "core/sha256.h"
#include "lockholder.h"
#include "install/winhelpers.h"
#include "nginxserver.h"
#include "packages/catalogue.h"
#include "builder/packagebuilder.h"
#include "builder/releasesigning.h"
#include "releasekeys.h"
#include "cataloguefixture.h"
#include "clirun.h"
#include "testsupport.h"
#include "userfolders.h"

#include <QDate>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One release file: its path in the installation, its body in the release and its times there.
struct ReleaseFile {
    // Relative, with forward slashes: the same string is appended to the release folder and to an
    // installation folder.
    QString path;
    QByteArray body;
    QDateTime modified;
};

// A release file as an earlier installation left it: its body and its modification time.
bool installFile(const QString& folder, const ReleaseFile& file)
{
    return writeFile(folder + file.path, file.body)
        && setFileTimes(folder + file.path, FileKind::File, QDateTime(), file.modified, file.modified);
}

// How a child run ended.
// An installed layout: <root>/install/ the installation, <root>/install/updater/ the updater with
// its own copy of kv_updater_2_cli, as it is deployed.
struct Installation {
    // Deletes the whole tree when the Installation goes out of scope. It also makes the struct
    // non-copyable, so helpers take it by reference.
    QTemporaryDir root;
    // Ends in a slash, so callers append a relative path directly.
    QString folder() const { return root.path() + "/install/"; }
    QString updaterFolder() const { return root.path() + "/install/updater/"; }
    QString executable() const { return updaterFolder() + "kv_updater_2_cli"; }

    // Creating the nested updater folder creates install/ as well. QFile::copy() does not
    // overwrite, so a second deploy() into the same installation returns false.
    bool deploy() const
    {
        return QDir().mkpath(updaterFolder()) && QFile::copy(QStringLiteral(KV_CLI), executable());
    }
};

// A child whose standard error is the given terminal.
class ProcessOnTerminal : public QProcess
{
public:
    // Borrows the descriptor: the creator keeps it open until the child has started, and closes
    // it.
    explicit ProcessOnTerminal(int terminal) : terminal(terminal) {}

protected:
    // Runs in the child between fork and exec, after QProcess has set up its own channels. The
    // terminal therefore replaces the standard error pipe, while standard output still reaches the
    // parent through QProcess.
    void setupChildProcess() override { ::dup2(terminal, STDERR_FILENO); }

private:
    const int terminal;
};

} // namespace

// kv_updater_2_cli end to end: a release built into update files and served over HTTPS (or read
// from an offline archive), installed with no display, no platform plugin and no one to answer.
class TestUnattended : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void typicalRun();
    void checkOnly_data();
    void checkOnly();
    void componentsOption();
    void dataFolderMigration_data();
    void dataFolderMigration();
    void offlineArchive_data();
    void offlineArchive();
    void offlineArchiveLacksAFile();
    void callerRunning();
    void programHeld();
    void rightsMissing_data();
    void rightsMissing();
    void unsyncedWriteFails_data();
    void unsyncedWriteFails();
    void installedFileSwappedForAFifo();
    void releaseRecordedOnceTheFilesAreCurrent_data();
    void releaseRecordedOnceTheFilesAreCurrent();
    void timesSetOnceTheBodyIsCurrent();
    void failedFetch_data();
    void failedFetch();
    void catalogueRefused_data();
    void catalogueRefused();
    void usageErrors_data();
    void usageErrors();
    void logFileCannotBeOpened();
    void dataFolderRenameRefused_data();
    void dataFolderRenameRefused();
    void logFileNotRegular_data();
    void logFileNotRegular();
    void killedAfterTheDataFolderRename_data();
    void killedAfterTheDataFolderRename();
    void anotherRunHoldsTheInstallation();
    void killedRunReleasesTheInstallation();
    void lockOfAnotherUser_data();
    void lockOfAnotherUser();
    void lockNameTakenOver_data();
    void lockNameTakenOver();
    void progressOnATerminal();
    void incompressibleFiles_data();
    void incompressibleFiles();
    void fileNamesCannotForgeLines();

private:
    bool buildRelease(const QString& archivePath = QString(), const std::optional<ReleaseSigning>& signing = {});
    bool installLastYear(const Installation& installation) const;
    // The preloaded shims: the operations fail on paths holding the marker; the effective user is euid.
    static QProcessEnvironment faults(const QString& operations, const QString& marker, const QString& euid = "0");
    RunResult run(const Installation& installation, const QStringList& arguments,
                  const QProcessEnvironment& extra = QProcessEnvironment()) const;
    QProcessEnvironment headless(const QString& serverHost) const;

    NginxServer server;
    UserFolders user;
    // Lives as long as the test object, so names such as update.dat or run.log are met again by
    // later rows.
    QTemporaryDir work;
    // One more than the current year, set once in initTestCase(). It appears in the bodies, the
    // catalogue's folder and the expected records, so these must all use this one value.
    int nextYear = 0;
    // The order matters: entries 0 and 1 are the two files installLastYear() makes outdated, and
    // the cases address them by index.
    QList<ReleaseFile> files;
};

void TestUnattended::initTestCase()
{
    QVERIFY(user.apply());
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    nextYear = QDate::currentDate().year() + 1;
    const QByteArray year = QByteArray::number(nextYear);
    // Gives each file a time of its own: 07:08:09 for the first, then 08:08:09, 09:08:09 and
    // 10:08:09. A file installed with another file's time is thus noticed.
    int hour = 0;
    // The first two bodies contain the year and so differ between releases. The other two are
    // constant, so an installation of last year already has them in their current form.
    for (const auto& file : QList<QPair<QString, QByteArray>>{{"kontovia.exe", "Kontovia " + year},
                                                             {"hilfe/buchen.htm", "<p>Buchen " + year + "</p>"},
                                                             {"lib/kvcore.dll", "core unchanged"},
                                                             {"lizenz.txt", "Lizenz unverändert"}}) {
        const QDateTime modified(QDate(2024, 5, 6), QTime(7, 8, 9).addSecs(3600 * hour++), Qt::UTC);
        files.append(ReleaseFile{file.first, file.second, modified});
    }
}

void TestUnattended::cleanupTestCase()
{
    server.stop();
}

// Every case starts from the release as built, served from next year's folder.
void TestUnattended::init()
{
    QVERIFY(QDir(server.yearFolder(nextYear - 1)).removeRecursively());
    QVERIFY(buildRelease());
}

bool TestUnattended::buildRelease(const QString& archivePath, const std::optional<ReleaseSigning>& signing)
{
    const QString release = work.filePath("release");
    for (const ReleaseFile& file : qAsConst(files)) {
        if (!writeFile(release + "/" + file.path, file.body)
            || !setFileTimes(release + "/" + file.path, FileKind::File, QDateTime(), file.modified, file.modified.addDays(-2)))
            return false;
    }
    const QString templates = work.filePath("templates");
    if (!writeFile(templates + "/vorlagen/brief.dot", "Brief"))
        return false;
    const QString configuration = work.filePath("builder.xml");
    const QByteArray year = QByteArray::number(nextYear);
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + year + "\" version=\"" + year + ".1\">\n"
          "  <main_info os=\"\">Kontovia " + year + "</main_info>\n"
          "  <group name=\"Kontovia\" version=\"" + year + ".1\" type=\"exec\" subtype=\"3\""
          " os=\"\" bit64=\"0\" srcdir=\"" + QFile::encodeName(release) + "\"/>\n"
          // The Corvex edition's program, and templates the component list leaves unchecked.
          "  <group name=\"Kontovia Corvex\" version=\"" + year + ".1\" type=\"exec\" subtype=\"1\""
          " os=\"\" bit64=\"0\" srcdir=\"" + QFile::encodeName(release) + "\"/>\n"
          "  <group name=\"Vorlagen\" version=\"" + year + ".1\" type=\"\" active=\"0\""
          " os=\"\" bit64=\"0\" srcdir=\"" + QFile::encodeName(templates) + "\"/>\n"
          "</updater_document>\n";
    if (!writeFile(configuration, xml))
        return false;
    QDir(server.yearFolder(nextYear)).removeRecursively();
    BuildOptions options;
    options.targetFolder = server.yearFolder(nextYear);
    options.archivePath = archivePath;
    options.signing = signing;
    QString archive = archivePath;
    return buildUpdateFiles(configuration, archive, options);
}

QProcessEnvironment TestUnattended::faults(const QString& operations, const QString& marker, const QString& euid)
{
    QProcessEnvironment environment;
    environment.insert("LD_PRELOAD", KV_SHIMS);
    // The shims are not built with the sanitizers; the sanitized updater must still start.
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":")
                                           + "verify_asan_link_order=0");
    environment.insert("KV_FAKE_EUID", euid);
    environment.insert("KV_FAKE_UID", euid);
    environment.insert("KV_FAULT_OPS", operations);
    environment.insert("KV_FAULT_MARKER", marker);
    return environment;
}

// Last year's release, edition 3: two files differ from this one; leftovers every installation removes.
bool TestUnattended::installLastYear(const Installation& installation) const
{
    const QString folder = installation.folder();
    for (const ReleaseFile& file : files) {
        if (!installFile(folder, file))
            return false;
    }
    return installation.deploy()
        && writeFile(folder + "kontovia.exe", "Kontovia " + QByteArray::number(nextYear - 1))
        && writeFile(folder + "hilfe/buchen.htm", "<p>Buchen alt</p>")
        && writeFile(folder + "versioninfo.dat", QByteArray::number(nextYear - 1) + "\r\n3\r\n1\r\n0\r\n0")
        && writeFile(folder + "ericapi.dll", "old ERiC")
        && writeFile(folder + "plugins/platforms/qwindows.dll", "old plugin");
}

// No display, no platform plugin: what a scheduled task or a deployment tool provides.
QProcessEnvironment TestUnattended::headless(const QString& serverHost) const
{
    // Starts from the test's own environment, so variables set there, such as PATH, reach the
    // updater.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    // The host is a parameter, though run() passes the real server: cases that need another one
    // put it into run()'s extra variables.
    environment.insert("KV_UPDATE_SERVER_HOST", serverHost);
    // Lets the updater verify the certificate of the local HTTPS server.
    environment.insert("KV_EXTRA_CA_BUNDLE", server.caCertificatePath());
    // A fixed name, so that dataFolderMigration() can expect the complete help link in the output.
    environment.insert("KV_HELP_SITE_HOST", "help.example.test");
    return environment;
}

RunResult TestUnattended::run(const Installation& installation, const QStringList& arguments,
                              const QProcessEnvironment& extra) const
{
    // The extra variables are laid over the headless ones. offlineArchive() and failedFetch()
    // count on their KV_UPDATE_SERVER_HOST replacing the one set by headless().
    return runProgram(installation.executable(), arguments, withExtra(headless(server.host()), extra));
}

void TestUnattended::typicalRun()
{
    // The catalogue holds the release files' access times as the build left them.
    QList<qint64> releaseRead;
    // Taken before the updater runs and kept in whole seconds, the precision in which the
    // installed files are compared below.
    for (const ReleaseFile& file : qAsConst(files))
        releaseRead.append(QFileInfo(work.filePath("release/" + file.path)).lastRead().toSecsSinceEpoch());
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString logPath = work.filePath("run.log");
    QFile::remove(logPath);
    // Gives the log file earlier content, to show that the run appends to it.
    QVERIFY(writeFile(logPath, "earlier line\n"));

    const RunResult result = run(installation, {"--log", logPath});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QCOMPARE(result.err, QString());
    // Only the two outdated files count. "Kontovia 2031" has 13 bytes and "<p>Buchen 2031</p>" has
    // 18, together 31; divided by a million and formatted with 'g' this gives "3.1e-05", so the
    // expected line says (3.1e-05 MB).
    const qint64 total = files.at(0).body.size() + files.at(1).body.size();
    const QString found = QStringLiteral("Ergebnis: 2 Datei(en) (%1 MB) können aktualisiert werden.")
                              .arg(QString::number(double(total) / 1000000.0, 'g', 6));
    // Empty lines are dropped here and in the log below, so that both lists can be compared by
    // index.
    const QStringList lines = result.out.split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.contains(found));
    QVERIFY(lines.contains("Datei wurde entfernt: " + installation.folder() + "ericapi.dll"));
    QVERIFY(lines.contains("2 Datei(en) wurden aktualisiert."));
    QVERIFY(lines.contains("Ergebnis: Die Aktualisierung wurde erfolgreich durchgeführt."));
    QVERIFY(result.out.contains("Bestätigung: Das Update installiert die Daten des Jahres '" + QString::number(nextYear)));
    // Output for a console has to be plain text, so no tag may be left in the messages.
    for (const char* markup : {"<br>", "<strong>", "<font"})
        QVERIFY2(!result.out.contains(markup), markup);
    // A body's address is the hash of its uncompressed content. A count of 1 shows that each
    // outdated file was fetched, and not fetched twice.
    for (int i : {0, 1})
        QCOMPARE(server.requestCount("/kvb_update/" + QString::number(nextYear) + "/"
                                     + sha256Hex(files.at(i).body) + ".bin"), 1);

    // The release's bodies and times; the record; the leftovers gone.
    for (int i : {0, 1}) {
        const QString target = installation.folder() + files.at(i).path;
        QCOMPARE(QFileInfo(target).lastModified().toUTC(), files.at(i).modified);
        // Has to come before the readFile() calls below: reading an installed file can move its
        // access time.
        QCOMPARE(QFileInfo(target).lastRead().toSecsSinceEpoch(), releaseRead.at(i));
    }
    // Covers the two unchanged files as well, which must have kept their bodies.
    for (const ReleaseFile& file : qAsConst(files))
        QCOMPARE(readFile(installation.folder() + file.path), file.body);
    // Only the year moves on; the edition and the three values after it are carried over from the
    // old record.
    QCOMPARE(readFile(installation.folder() + "versioninfo.dat"), QByteArray::number(nextYear) + "\r\n3\r\n1\r\n0\r\n0");
    QVERIFY(!QFileInfo::exists(installation.folder() + "ericapi.dll"));
    // Not just the old plugin file is gone but also the folders it leaves empty.
    QVERIFY(!QFileInfo::exists(installation.folder() + "plugins"));
    // The templates are not selected by default, so a run without --components leaves them out.
    QVERIFY(!QFileInfo::exists(installation.folder() + "vorlagen"));

    // The log file: the earlier content kept, then every output line with its time stamp.
    const QStringList logLines = QString::fromUtf8(readFile(logPath)).split('\n', Qt::SkipEmptyParts);
    // One more than the output has, for the line that was there before the run. The count works
    // because standard error was empty, as checked above.
    QCOMPARE(logLines.size(), lines.size() + 1);
    QCOMPARE(logLines.first(), QStringLiteral("earlier line"));
    // The first group captures the text after the time stamp, which must equal the output line.
    const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d (.*)$");
    // Output line i is log line i + 1, since the log starts with the earlier line.
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = stamped.match(logLines.at(i + 1));
        QVERIFY2(match.hasMatch(), qPrintable(logLines.at(i + 1)));
        QCOMPARE(match.captured(1), lines.at(i));
    }

    // A second run finds the installation current and writes nothing.
    const RunResult again = run(installation, {});
    // Code 10 means there was nothing to update, which distinguishes this run from one that
    // installed something (0).
    QCOMPARE(again.exitCode, 10);
    QVERIFY(again.out.contains("Alle Dateien sind aktuell."));
}

void TestUnattended::checkOnly_data()
{
    QTest::addColumn<QByteArray>("installedProgram");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("listed");
    // Code 11 reports that updates are available, 10 that there are none.
    QTest::newRow("outdated") << QByteArray("Kontovia old") << 11
                              << QStringList{"Zu aktualisieren: kontovia.exe", "Zu aktualisieren: hilfe/buchen.htm"};
    // Must produce exactly the release's body, "Kontovia " followed by next year; any other text
    // would make the program count as outdated.
    QTest::newRow("current") << QByteArray("Kontovia " + QByteArray::number(QDate::currentDate().year() + 1)) << 10
                             << QStringList{};
}

void TestUnattended::checkOnly()
{
    QFETCH(QByteArray, installedProgram);
    QFETCH(int, exitCode);
    QFETCH(QStringList, listed);
    Installation installation;
    QVERIFY(installation.deploy());
    for (const ReleaseFile& file : qAsConst(files))
        QVERIFY(installFile(installation.folder(), file));
    QVERIFY(installFile(installation.folder(), ReleaseFile{"kontovia.exe", installedProgram, files.at(0).modified}));
    if (!listed.isEmpty())
        QVERIFY(writeFile(installation.folder() + "hilfe/buchen.htm", "<p>Buchen alt</p>"));

    const RunResult result = run(installation, {"--check"});
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    QStringList reported;
    for (const QString& line : result.out.split('\n')) {
        if (line.startsWith("Zu aktualisieren: "))
            reported.append(line);
    }
    reported.sort();
    listed.sort();
    QCOMPARE(reported, listed);
    // Only a look: nothing written, no record.
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), installedProgram);
    QVERIFY(!QFileInfo::exists(installation.folder() + "versioninfo.dat"));
}

// Named components replace the default selection; the program, which has no box, stays.
void TestUnattended::componentsOption()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    const RunResult result = run(installation, {"--components", "Vorlagen"});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    // The group is marked active="0", so this file arrives only because the option names it;
    // typicalRun() checks the opposite.
    QCOMPARE(readFile(installation.folder() + "vorlagen/brief.dot"), QByteArray("Brief"));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
}

void TestUnattended::dataFolderMigration_data()
{
    QTest::addColumn<QStringList>("migration");
    QTest::addColumn<QString>("dataFolder");
    // The second column is the folder in which the bookings must be found after the run. Without
    // the option they stay where they were, although the edition changes.
    QTest::newRow("skipped") << QStringList{} << "Kontovia";
    QTest::newRow("asked for") << QStringList{"--migrate-data-folder"} << "Kontovia Corvex";
}

// From edition 3 to the Corvex edition: the data folder is renamed only when the option asks.
void TestUnattended::dataFolderMigration()
{
    QFETCH(QStringList, migration);
    QFETCH(QString, dataFolder);
    // Both rows and dataFolderRenameRefused() use the same user folders, so the reset comes before
    // this row's data is written.
    user.reset();
    QVERIFY(writeFile(user.documents() + "Kontovia/buchungen.db", "Buchungen"));
    Installation installation;
    QVERIFY(installLastYear(installation));

    const RunResult result = run(installation, QStringList{"--edition", "1"} + migration);
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QCOMPARE(readFile(user.documents() + dataFolder + "/buchungen.db"), QByteArray("Buchungen"));
    // Expected in both rows: the help link belongs to the change of edition, not to the renaming
    // of the folder.
    QVERIFY(result.out.contains("Hilfe: https://help.example.test/HTML/wechsel_salbri_corvex.htm"));
    // The second value changes from 3 to 1 with the edition; the last three stay.
    QCOMPARE(readFile(installation.folder() + "versioninfo.dat"), QByteArray::number(nextYear) + "\r\n1\r\n1\r\n0\r\n0");
}

void TestUnattended::offlineArchive_data()
{
    QTest::addColumn<bool>("validArchive");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorLine");
    QTest::newRow("archive") << true << 0 << QString();
    QTest::newRow("not an archive") << false << 1 << "Fehler beim Lesen der Datei: Falsche Datei.";
}

// The server is unreachable; the archive alone serves the run.
void TestUnattended::offlineArchive()
{
    QFETCH(bool, validArchive);
    QFETCH(int, exitCode);
    QFETCH(QString, errorLine);
    const QString archive = work.filePath("update.dat");
    // The previous row used the same path, and its file must not be mistaken for the one built
    // next.
    QFile::remove(archive);
    // Builds the release again, because init() built it without an archive.
    QVERIFY(buildRelease(archive));
    // Overwrites the archive after the build, so the file exists and can be read but has the wrong
    // content.
    if (!validArchive)
        QVERIFY(writeFile(archive, "no archive at all, just some bytes"));
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment unreachable;
    unreachable.insert("KV_UPDATE_SERVER_HOST", "127.0.0.1:1");

    const RunResult result = run(installation, {"--offline", archive}, unreachable);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    // For the valid archive the expected line is empty, so this also requires that a successful
    // run writes nothing to standard error.
    QCOMPARE(result.err.trimmed(), errorLine);
    // An archive that cannot be read must leave last year's program in place.
    const QByteArray program = validArchive ? files.at(0).body : "Kontovia " + QByteArray::number(nextYear - 1);
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), program);
}

// The archive lacks the payload of a file whose name holds HTML's special characters and the
// server is unreachable: the output and the JSON document name it as it is, never HTML-escaped.
void TestUnattended::offlineArchiveLacksAFile()
{
    const ReleaseFile extra{"Vorlagen/A&B &lt;neu&gt;.dot", "Vorlage neu", QDateTime(QDate(2024, 5, 6), QTime(12, 0), Qt::UTC)};
    const QString archive = work.filePath("update.dat");
    QFile::remove(archive);
    files.append(extra);
    const bool built = buildRelease(archive);
    files.removeLast();
    QVERIFY(QDir(work.filePath("release/Vorlagen")).removeRecursively()); // the next cases build without it
    QVERIFY(built);
    // The archive again, without the file's payload.
    QList<fixture::Record> records;
    const QString extraHash = sha256Hex(extra.body);
    const ArchiveReadResult read = readOfflineArchive(archive, [&](const QString& hash, qint32 component, qint32 entry,
                                                                   const QByteArray& body) {
        if (hash != extraHash)
            records.append(fixture::Record{body, component, entry});
        return true;
    });
    QVERIFY(records.size() < read.recordsDelivered); // one record in each component that holds the file
    QVERIFY(fixture::writeArchive(archive, read.catalogueYear, catalogueFromBinary(read.catalogueBinary), records));
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment unreachable;
    unreachable.insert("KV_UPDATE_SERVER_HOST", "127.0.0.1:1");

    const RunResult result = run(installation, {"--offline", archive, "--json"}, unreachable);
    QVERIFY2(result.exitCode == 1, qPrintable(result.out + result.err));
    const QRegularExpression offlineLine("^Die Datei '" + QRegularExpression::escape(extra.path)
                                         + "' \\(\\d+,\\d+\\) befindet sich nicht im Offline-Update\\.$");
    QStringList shown;
    for (const QString& line : result.err.split('\n')) {
        if (offlineLine.match(line).hasMatch())
            shown << line;
    }
    QVERIFY2(shown.size() == 1, qPrintable(result.err));
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(result.out.toUtf8(), &parseError);
    QVERIFY2(json.isObject(), qPrintable(parseError.errorString() + ": " + result.out));
    QVERIFY2(json["errors"].toArray().contains(shown.first()), qPrintable(result.out));
    QVERIFY2(!result.err.contains("&amp;") && !result.out.contains("&amp;"), qPrintable(result.err));
}

// The caller named by --processid still runs: the run ends at once, before anything is written.
void TestUnattended::callerRunning()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    CallerProcess caller;
    QVERIFY(caller.start());
    const RunResult result = run(installation, {"--processid", caller.pidText()});
    QVERIFY2(result.exitCode == 3, qPrintable(result.out + result.err));
    QVERIFY(result.err.contains("Vor dem Start des Updates muss Kontovia beendet werden. Prozess: " + caller.pidText()));
    // Not the window's request to close it and press OK, with its wait: no one would.
    QVERIFY(!result.err.contains("drücken Sie dann OK"));
    // The run must not have ended the caller itself.
    QVERIFY(caller.isRunning());
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
    QCOMPARE(readFile(installation.folder() + "versioninfo.dat"), QByteArray::number(nextYear - 1) + "\r\n3\r\n1\r\n0\r\n0");

    // Once it has ended, the same command installs.
    caller.askToClose();
    // The process has to be gone before the next run, which is given the same process number.
    QVERIFY(caller.waitUntilEnded());
    const RunResult after = run(installation, {"--processid", caller.pidText()});
    QVERIFY2(after.exitCode == 0, qPrintable(after.out + after.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
}

// A process started from the installation's program holds it, whoever started it.
void TestUnattended::programHeld()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString program = installation.folder() + "kontovia.exe";
    // QFile::copy() refuses an existing target, so last year's program has to go first.
    QVERIFY(QFile::remove(program));
    // A real executable is needed here, since the text written by installLastYear() cannot be
    // started. The copy runs from the installation's own path, which is what makes the process
    // hold it.
    QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
    QProcess running;
    // Sleeps for 60 seconds, meant to outlast the updater's run; it is killed as soon as that run
    // has returned.
    running.start(program, {"60"});
    QVERIFY(running.waitForStarted());

    // Read while the process runs, because QProcess reports 0 once it has ended.
    const QString pid = QString::number(running.processId());
    const RunResult result = run(installation, {});
    // Ended before the checks, because a failing one would leave the function at once. The second
    // run below also needs the program free.
    running.kill();
    running.waitForFinished();
    QVERIFY2(result.exitCode == 3, qPrintable(result.out + result.err));
    QVERIFY(result.err.contains("Prozess: " + pid + " " + program));
    // The help page is outdated and nobody holds it, yet it is unchanged: one held program stops
    // the whole run, not just that file.
    QCOMPARE(readFile(installation.folder() + "hilfe/buchen.htm"), QByteArray("<p>Buchen alt</p>"));

    const RunResult after = run(installation, {});
    QVERIFY2(after.exitCode == 0, qPrintable(after.out + after.err));
    QCOMPARE(readFile(program), files.at(0).body);
}

void TestUnattended::rightsMissing_data()
{
    QTest::addColumn<QString>("euid");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("elevationRefused");
    // Both rows meet the same failing rename and differ in the user id the updater sees, which
    // alone decides between code 4 and code 1.
    QTest::newRow("user") << "1000" << 4 << true;
    QTest::newRow("administrator") << "0" << 1 << false;
}

// The system refuses to replace the program: without rights the run names them and ends with
// their code; with full rights it is a plain failure.
void TestUnattended::rightsMissing()
{
    QFETCH(QString, euid);
    QFETCH(int, exitCode);
    QFETCH(bool, elevationRefused);
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment faults;
    faults.insert("LD_PRELOAD", KV_SHIMS);
    // The shims are not built with the sanitizers; the sanitized updater must still start.
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    // The options are separated by colons, so an existing value is kept and extended:
    // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0". If the variable is
    // empty, no colon is put in front.
    faults.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":")
                                      + "verify_asan_link_order=0");
    faults.insert("KV_FAKE_EUID", euid);
    faults.insert("KV_FAKE_UID", euid);
    // The fault is aimed at renames that involve kontovia.exe.
    faults.insert("KV_FAULT_OPS", "rename");
    faults.insert("KV_FAULT_MARKER", "kontovia.exe");
    // A launcher that would succeed: the run must not use it.
    faults.insert("KV_ELEVATION_LAUNCHER", "true");

    const RunResult result = run(installation, {}, faults);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    QVERIFY(result.err.contains("Fehler beim Schreiben der Datei"));
    QCOMPARE(result.err.contains("Es sind Fehler aufgetreten. Sofern diese auf fehlenden Benutzerrechten basieren"),
             elevationRefused);
    // The question about missing rights is answered with no by the run itself, and the answer is
    // shown beside it. With full rights neither the question nor the answer may appear.
    QCOMPARE(result.err.contains("[Antwort: Nein]"), elevationRefused);
    QVERIFY(!result.out.contains("erfolgreich durchgeführt"));
    // The refused rename must leave the old program complete under its name.
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
}

void TestUnattended::unsyncedWriteFails_data()
{
    QTest::addColumn<QByteArray>("operations");
    QTest::addColumn<QString>("errorLine");
    // The rows are told apart by the message: a failing file is reported as a write error, a
    // failing folder as one that could not be brought to the disk.
    QTest::newRow("every fsync") << QByteArray("fsync") << "Fehler beim Schreiben der Datei: ";
    QTest::newRow("the folders' fsync") << QByteArray("fsyncdir") << "Fehler beim Schreiben des Ordners auf den Datenträger: ";
}

// The system reports that what was written is not on the disk (fsync fails with EIO): the run
// has failed, whatever it wrote.
void TestUnattended::unsyncedWriteFails()
{
    QFETCH(QByteArray, operations);
    QFETCH(QString, errorLine);
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment faults;
    faults.insert("LD_PRELOAD", KV_SHIMS);
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    faults.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":")
                                      + "verify_asan_link_order=0");
    // With full rights the failure has to end with code 1; an ordinary user id could lead to the
    // code for missing rights, as in rightsMissing().
    faults.insert("KV_FAKE_EUID", "0");
    faults.insert("KV_FAKE_UID", "0");
    faults.insert("KV_FAULT_OPS", operations);
    // The installation's path with symbolic links resolved and without the trailing slash that
    // folder() adds.
    faults.insert("KV_FAULT_MARKER", QFileInfo(installation.folder()).canonicalFilePath());

    const RunResult result = run(installation, {}, faults);
    QVERIFY2(result.exitCode == 1, qPrintable(result.out + result.err));
    // "Input/output error" is the system's text for EIO, so the message must pass on the cause as
    // well as the place.
    QVERIFY2(result.err.contains(errorLine) && result.err.contains("Input/output error"), qPrintable(result.err));
    QVERIFY(!result.out.contains("erfolgreich durchgeführt"));
}

// An installed file that becomes a FIFO after the search looked at it and before it is read
// (whoever reads it: the hashing ahead or the walk) is refused at once: the run ends with the
// failure and names the file, and nothing waits for a writer.
void TestUnattended::installedFileSwappedForAFifo()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString swapped = installation.folder() + "lib/kvcore.dll";
    QProcessEnvironment faults;
    faults.insert("LD_PRELOAD", KV_SHIMS);
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    faults.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":")
                                      + "verify_asan_link_order=0");
    faults.insert("KV_FAULT_OPS", "fifo");
    faults.insert("KV_FIFO_FILE", swapped);

    const RunResult result = run(installation, {}, faults);
    QVERIFY2(result.exitCode == 1, qPrintable(result.out + result.err));
    QVERIFY2(result.err.contains("Fehler beim Lesen der Datei: " + swapped + " Keine reguläre Datei."),
             qPrintable(result.err));
    QVERIFY(QFileInfo(swapped).exists() && !QFileInfo(swapped).isFile()); // the shim did swap it
    QVERIFY(!result.out.contains("erfolgreich durchgeführt"));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
}

void TestUnattended::releaseRecordedOnceTheFilesAreCurrent_data()
{
    QTest::addColumn<bool>("olderRecorded"); // releaseinfo.dat names an older release for the year; else none
    QTest::newRow("none recorded") << false;
    QTest::newRow("an older release recorded") << true;
}

// A signed run whose folders cannot be synced fails and records no release, but its files are in
// place. A later run finds them current: it syncs their folders and then records the release, so
// that the rollback floor is not lost for good.
void TestUnattended::releaseRecordedOnceTheFilesAreCurrent()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QFETCH(bool, olderRecorded);
    ReleaseKeyPair key;
    ReleaseSigningKey signingKey;
    QString error;
    QVERIFY2(makeReleaseKeyPair(work.filePath("record.pem"), &key, &error), qPrintable(error));
    QVERIFY2(signingKey.load(key.privateKeyPath, &error), qPrintable(error));
    const quint64 release = 20261218120000ull;
    QVERIFY(buildRelease(QString(), ReleaseSigning{&signingKey, release, QDateTime::currentSecsSinceEpoch() + 86400}));
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString recordPath = installation.folder() + "releaseinfo.dat";
    const QByteArray before = olderRecorded ? QByteArray::number(nextYear) + " " + QByteArray::number(release - 1) + "\n"
                                            : QByteArray();
    if (olderRecorded)
        QVERIFY(writeFile(recordPath, before));
    QProcessEnvironment keys;
    keys.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());
    QProcessEnvironment unsynced = faults("fsyncdir", QFileInfo(installation.folder()).canonicalFilePath());
    unsynced.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());
    const QString syncFailed = "Fehler beim Schreiben des Ordners auf den Datenträger: ";
    const QString recorded = "Fehlender Vermerk des installierten Release nachgetragen: " + recordPath
        + " (Release " + QString::number(release) + ")";

    const RunResult failed = run(installation, {}, unsynced);
    QVERIFY2(failed.exitCode == 1 && failed.err.contains(syncFailed), qPrintable(failed.out + failed.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
    QCOMPARE(readFile(recordPath), before);

    // Still not on the disk: nothing is recorded.
    const RunResult stillUnsynced = run(installation, {}, unsynced);
    QVERIFY2(stillUnsynced.exitCode == 1 && stillUnsynced.err.contains(syncFailed),
             qPrintable(stillUnsynced.out + stillUnsynced.err));
    QVERIFY(!stillUnsynced.out.contains(recorded));
    QCOMPARE(readFile(recordPath), before);

    const RunResult mended = run(installation, {}, keys);
    QVERIFY2(mended.exitCode == 10, qPrintable(mended.out + mended.err));
    QCOMPARE(mended.err, QString());
    QCOMPARE(mended.out.count(recorded), 1);
    QVERIFY(mended.out.contains("Alle Dateien sind aktuell."));
    QCOMPARE(readFile(recordPath), QByteArray::number(nextYear) + " " + QByteArray::number(release) + "\n");

    const RunResult again = run(installation, {}, keys);
    QVERIFY2(again.exitCode == 10, qPrintable(again.out + again.err));
    QVERIFY(!again.out.contains("Vermerk"));
}

// A run that cannot set a file's times fails with the body in place. The next run finds the body
// current but not its times: it sets them, without fetching the body again.
void TestUnattended::timesSetOnceTheBodyIsCurrent()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    const ReleaseFile& help = files.at(1);
    const QString target = installation.folder() + help.path;
    const QString payload = "/kvb_update/" + QString::number(nextYear) + "/" + sha256Hex(help.body) + ".bin";
    const int fetchedBefore = server.requestCount(payload);
    // The new file is timed through its descriptor, whose path is its folder's.
    const QString marker = QFileInfo(installation.folder()).canonicalFilePath() + "/hilfe/";

    const RunResult failed = run(installation, {}, faults("times", marker));
    QVERIFY2(failed.exitCode == 1, qPrintable(failed.out + failed.err));
    QVERIFY2(failed.err.contains("Fehler beim Setzen des Datums: " + target), qPrintable(failed.err));
    QVERIFY(QFileInfo(target).lastModified().toUTC() != help.modified);
    QCOMPARE(readFile(target), help.body);
    QCOMPARE(server.requestCount(payload), fetchedBefore + 1);

    // A check lists it with nothing to fetch; with --json the lines go to standard error.
    const RunResult check = run(installation, {"--check", "--json"});
    QVERIFY2(check.exitCode == 11, qPrintable(check.out + check.err));
    QVERIFY(check.err.contains("Zu aktualisieren: " + help.path));
    QVERIFY2(check.err.contains("Zu laden: 0 Datei(en), 0 Bytes vollständig, 0 Bytes mit Deltas."), qPrintable(check.err));
    const QJsonObject document = QJsonDocument::fromJson(check.out.toUtf8()).object();
    QCOMPARE(document.value("files").toArray().size(), 1);
    QCOMPARE(document.value("files").toArray().first().toObject().value("transfer").toString(), QStringLiteral("times"));
    QCOMPARE(document.value("transfer").toObject().value("files").toInt(-1), 0);

    const RunResult mended = run(installation, {});
    QVERIFY2(mended.exitCode == 0, qPrintable(mended.out + mended.err));
    QVERIFY2(mended.out.contains("Datei: " + target + " Datum wurde gesetzt."), qPrintable(mended.out));
    QVERIFY(mended.out.contains("1 Datei(en) wurden aktualisiert."));
    QCOMPARE(QFileInfo(target).lastModified().toUTC(), help.modified);
    QCOMPARE(server.requestCount(payload), fetchedBefore + 1);

    const RunResult again = run(installation, {});
    QVERIFY2(again.exitCode == 10, qPrintable(again.out + again.err));
}

void TestUnattended::failedFetch_data()
{
    QTest::addColumn<QString>("serverHost");
    QTest::addColumn<bool>("bodyRemoved");
    QTest::addColumn<QString>("errorStart");
    QTest::newRow("catalogue unreachable") << "127.0.0.1:1" << false << "Fehler beim Laden der Infodatei: https://127.0.0.1:1/";
    // An empty host means that the local server is used: its catalogue loads, and the failure
    // comes later, at a body.
    QTest::newRow("body missing") << QString() << true << "Fehler beim Laden der Datei";
}

void TestUnattended::failedFetch()
{
    QFETCH(QString, serverHost);
    QFETCH(bool, bodyRemoved);
    QFETCH(QString, errorStart);
    Installation installation;
    QVERIFY(installLastYear(installation));
    // Removes the help page's body and leaves the program's. The program could therefore be
    // fetched, and the check below shows that it is still not installed when another file is
    // missing.
    if (bodyRemoved)
        QVERIFY(QFile::remove(server.yearFolder(nextYear) + "/" + sha256Hex(files.at(1).body) + ".bin"));
    QProcessEnvironment host;
    // Inserted only when a row names a host, since an empty value would replace the server's real
    // one.
    if (!serverHost.isEmpty())
        host.insert("KV_UPDATE_SERVER_HOST", serverHost);

    const RunResult result = run(installation, {}, host);
    QVERIFY2(result.exitCode == 1, qPrintable(result.out + result.err));
    QVERIFY2(result.err.startsWith(errorStart), qPrintable(result.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
    // The leftovers are still there too: a run that fails while loading has not begun to clean up.
    QVERIFY(QFileInfo::exists(installation.folder() + "ericapi.dll"));
}

void TestUnattended::catalogueRefused_data()
{
    QTest::addColumn<bool>("offline");
    QTest::addColumn<int>("servedYear"); // 0: none, the archive alone
    QTest::newRow("server, next year's folder") << false << nextYear;
    // Next year's folder is missing, as it is most of the year: its 404 comes after the refusal.
    QTest::newRow("server, this year's folder") << false << nextYear - 1;
    QTest::newRow("offline archive") << true << 0;
}

// A trusted key is configured but the release carries no signed statement. The refusal is the
// first error line of the output and of the JSON document; the other year's missing folder
// follows it, in German like every other text.
void TestUnattended::catalogueRefused()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QFETCH(bool, offline);
    QFETCH(int, servedYear);
    const QString archive = work.filePath("unsigned.dat");
    QFile::remove(archive);
    QVERIFY(buildRelease(archive));
    if (servedYear != 0 && servedYear != nextYear) {
        const QString served = server.yearFolder(servedYear);
        QVERIFY(QDir(served).removeRecursively() && QDir().rename(server.yearFolder(nextYear), served));
    }
    ReleaseKeyPair key;
    QString error;
    QVERIFY2(makeReleaseKeyPair(work.filePath("release.pem"), &key, &error), qPrintable(error));
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment keys;
    keys.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());

    const RunResult result = run(installation, offline ? QStringList{"--offline", archive, "--json"} : QStringList{"--json"},
                                 keys);
    QVERIFY2(result.exitCode == 5, qPrintable(result.out + result.err));
    QVERIFY(result.err.contains("Die Infodatei wurde abgelehnt (Signatur)."));
    const QJsonArray errors = QJsonDocument::fromJson(result.out.toUtf8())["errors"].toArray();
    QVERIFY2(!errors.isEmpty(), qPrintable(result.out));
    const QString firstLine = result.err.section('\n', 0, 0);
    QCOMPARE(errors.first().toString(), firstLine);
    if (!offline) {
        const QString folder = "https://" + server.host() + "/kvb_update/";
        QCOMPARE(firstLine, "Fehler beim Prüfen der Signatur: " + folder + QString::number(servedYear)
                                + "/info_v2.sig Keine Signatur gefunden.");
        // The other year's folder is not there: Qt's text of the 404, in German.
        const QString otherYear = QString::number(servedYear == nextYear ? nextYear - 1 : nextYear);
        const QString missing = "Fehler beim Laden der Infodatei: " + folder + otherYear + "/info_v2.bin Bei der "
                                "Übertragung von " + folder + otherYear + "/info_v2.bin trat ein Fehler auf - Die "
                                "Antwort des Servers ist: Not Found";
        QVERIFY2(result.err.split('\n').contains(missing), qPrintable(result.err));
        QVERIFY2(!result.err.contains("server replied"), qPrintable(result.err));
    }
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
}

void TestUnattended::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("errorStart");
    QTest::newRow("unknown option") << QStringList{"--silent"} << "Unbekannte Option: 'silent'.";
    QTest::newRow("edition out of range") << QStringList{"--edition", "7"} << "Ungültige Version: 7";
    // Unlike 7, 4 is in the accepted range, but it does not fit an installation recorded as
    // edition 3.
    QTest::newRow("edition of another family") << QStringList{"--edition", "4"}
                                               << "Die Version 4 kann für diese Installation nicht gewählt werden.";
    // The list mixes a name from the catalogue with an unknown one; the message names just the
    // unknown one.
    QTest::newRow("unknown component") << QStringList{"--components", "Kontovia,Lohn"}
                                       << "Unbekannte Komponente: Lohn";
}

void TestUnattended::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, errorStart);
    Installation installation;
    QVERIFY(installLastYear(installation));
    const RunResult result = run(installation, arguments);
    QVERIFY2(result.exitCode == 2, qPrintable(result.out + result.err));
    // Some errors are found only after other lines have been written, so the message may start any
    // line, but it must be at the start of one.
    QVERIFY2(result.err.startsWith(errorStart) || result.err.contains("\n" + errorStart), qPrintable(result.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
}

void TestUnattended::logFileCannotBeOpened()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    // The parent folder does not exist, and the updater is expected not to create it.
    const QString logPath = work.filePath("no such folder/run.log");
    const RunResult result = run(installation, {"--log", logPath});
    // The same code as for a usage error: the run ends before it installs anything.
    QVERIFY2(result.exitCode == 2, qPrintable(result.out + result.err));
    QVERIFY2(result.err.startsWith("Die Protokolldatei kann nicht geöffnet werden: " + logPath), qPrintable(result.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
}

void TestUnattended::logFileNotRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to another file") << "link";
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("folder") << "folder";
}

// Whoever may write the log's folder can put something at its name: a link to a file only the
// run's account may write (a run as root appended its lines there), a FIFO (the run hung before
// it started). The run ends with the usage error before anything else, the link's target as it was.
void TestUnattended::logFileNotRegular()
{
    QFETCH(QString, kind);
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString logPath = work.filePath("hostile.log");
    const QString target = work.filePath("root-only.conf");
    QVERIFY(writeFile(target, "geheim\n"));
    QFile::remove(logPath);
    QDir(logPath).removeRecursively();
    if (kind == "link")
        QVERIFY(QFile::link(target, logPath));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(logPath).constData(), 0666), 0);
    else
        QVERIFY(QDir().mkpath(logPath));
    const RunResult result = run(installation, {"--log", logPath});
    QFile::remove(logPath);
    QDir(logPath).removeRecursively();
    QVERIFY2(result.exitCode == 2, qPrintable(result.out + result.err));
    QVERIFY2(result.err.startsWith("Die Protokolldatei kann nicht geöffnet werden: " + logPath + " Keine reguläre Datei"),
             qPrintable(result.err));
    QCOMPARE(readFile(target), QByteArray("geheim\n"));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
}

void TestUnattended::dataFolderRenameRefused_data()
{
    QTest::addColumn<QString>("euid");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("user") << "1000" << 4;
    QTest::newRow("administrator") << "0" << 1;
}

// The system refuses to rename the data folder: without rights the run ends with their code, as
// when the installation cannot be written; with full rights it is a plain failure.
void TestUnattended::dataFolderRenameRefused()
{
    QFETCH(QString, euid);
    QFETCH(int, exitCode);
    user.reset();
    QVERIFY(writeFile(user.documents() + "Kontovia/buchungen.db", "Buchungen"));
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment faults;
    faults.insert("LD_PRELOAD", KV_SHIMS);
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    faults.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":")
                                      + "verify_asan_link_order=0");
    faults.insert("KV_FAKE_EUID", euid);
    faults.insert("KV_FAKE_UID", euid);
    faults.insert("KV_FAULT_OPS", "rename");
    // Names the new folder, so renames within the installation still work and the run fails at the
    // data folder alone.
    faults.insert("KV_FAULT_MARKER", "Kontovia Corvex");
    // A launcher that would succeed, as in rightsMissing(): code 4 shows that the run did not turn
    // to it.
    faults.insert("KV_ELEVATION_LAUNCHER", "true");

    const RunResult result = run(installation, {"--edition", "1", "--migrate-data-folder"}, faults);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    QVERIFY2(result.err.contains("Fehler beim Umbenennen"), qPrintable(result.err));
    // The bookings must still be complete under the old name.
    QCOMPARE(readFile(user.documents() + "Kontovia/buchungen.db"), QByteArray("Buchungen"));
    QVERIFY(!result.out.contains("erfolgreich durchgeführt"));
}

void TestUnattended::killedAfterTheDataFolderRename_data()
{
    QTest::addColumn<QStringList>("nextArguments");
    QTest::addColumn<QString>("dataFolder");    // where the data is after the next run
    QTest::addColumn<QByteArray>("edition");    // the installed-version record's edition then
    QTest::newRow("the same change again") << QStringList{"--edition", "1", "--migrate-data-folder"}
                                           << "Kontovia Corvex" << QByteArray("1");
    QTest::newRow("the installed edition") << QStringList{} << "Kontovia" << QByteArray("3");
}

// A run killed right after it renamed the data folder, before the installed-version record: the
// next start undoes the rename, so that the data folder matches the record again, and that run
// goes on as if the killed one had never started.
void TestUnattended::killedAfterTheDataFolderRename()
{
    QFETCH(QStringList, nextArguments);
    QFETCH(QString, dataFolder);
    QFETCH(QByteArray, edition);
    user.reset();
    QVERIFY(writeFile(user.documents() + "Kontovia/buchungen.db", "Buchungen"));
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString record = installation.folder() + "versioninfo.dat";
    const QByteArray recordBefore = readFile(record);

    const RunResult killed = run(installation, {"--edition", "1", "--migrate-data-folder"},
                                 faults("dieaftermove", "Kontovia Corvex"));
    QVERIFY2(killed.exitCode == -1, qPrintable(killed.out + killed.err));
    QCOMPARE(QDir(user.documents()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"Kontovia Corvex"});
    QCOMPARE(readFile(record), recordBefore);
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));

    const RunResult next = run(installation, nextArguments);
    QVERIFY2(next.exitCode == 0, qPrintable(next.out + next.err));
    QCOMPARE(next.err, QString());
    QVERIFY2(next.out.contains("Unterbrochene Umbenennung des Datenordners rückgängig gemacht: " + user.documents()
                               + "Kontovia Corvex -> " + user.documents() + "Kontovia"),
             qPrintable(next.out));
    QCOMPARE(QDir(user.documents()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{dataFolder});
    QCOMPARE(readFile(user.documents() + dataFolder + "/buchungen.db"), QByteArray("Buchungen"));
    QCOMPARE(readFile(record), QByteArray::number(nextYear) + "\r\n" + edition + "\r\n1\r\n0\r\n0");
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
    QVERIFY(!QFileInfo::exists(installation.folder() + "migrationinfo.dat"));
}

namespace {
const QString waitingLine = QStringLiteral(
    "Eine andere Aktualisierung dieser Installation läuft; es wird bis zu 10 Sekunden gewartet.");

QString userName()
{
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::geteuid());
}

mode_t modeOf(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

// The lock file as a run makes it: a regular file of this account that no other user may open.
bool isOwnLockFile(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode)
        && (status.st_mode & 0777) == 0600 && status.st_uid == ::geteuid();
}
} // namespace

// Another run holds the installation: this one waits the time it states, then ends with its own
// code before it has loaded or written anything; once the other has ended, the same command installs.
void TestUnattended::anotherRunHoldsTheInstallation()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    LockHolder holder;
    QVERIFY(holder.start(installation.folder() + "kv_updater_2.lock"));
    const QString pointer = "/kvb_update/" + QString::number(nextYear) + "/info_v2.bin";
    const int pointerRequests = server.requestCount(pointer);

    const RunResult result = run(installation, {});
    QVERIFY2(result.exitCode == 6, qPrintable(result.out + result.err));
    // The system names the holder: its process, program and user.
    QCOMPARE(result.out.trimmed(), waitingLine + QStringLiteral(" Inhaber der Sperre: Prozess %1 (kv_lockholder), "
                                                                "Benutzer %2.").arg(holder.pid()).arg(userName()));
    QCOMPARE(result.err.trimmed(), QStringLiteral("Info: Für diese Installation läuft bereits eine andere "
        "Aktualisierung; sie ist nach 10 Sekunden Wartezeit noch nicht beendet. Bitte versuchen Sie es später erneut."));
    QCOMPARE(server.requestCount(pointer), pointerRequests);
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));

    holder.stop();
    const RunResult after = run(installation, {});
    QVERIFY2(after.exitCode == 0, qPrintable(after.out + after.err));
    QVERIFY(!after.out.contains(waitingLine));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
}

// The run that holds the installation is killed while another waits for it: the system drops
// its lock, the waiting run goes on, and the lock file it leaves blocks nothing.
void TestUnattended::killedRunReleasesTheInstallation()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString lockFile = installation.folder() + "kv_updater_2.lock";
    LockHolder holder;
    QVERIFY(holder.start(lockFile));
    // Started directly instead of through run(), because the test has to act while this process is
    // still waiting.
    QProcess waiting;
    waiting.setProcessEnvironment(headless(server.host()));
    waiting.start(installation.executable(), QStringList());
    QByteArray out;
    // Output can arrive in pieces, so it is collected until the last word of the line is there. If
    // 30 seconds pass without any, the loop ends and the check below fails with what was received.
    while (!out.contains("gewartet.") && waiting.waitForReadyRead(30000))
        out += waiting.readAllStandardOutput();
    QVERIFY2(out.contains(waitingLine.toUtf8()), out.constData());
    // Has to happen within the updater's 10 seconds of waiting; otherwise it would give up with
    // code 6.
    holder.kill();
    QVERIFY(waiting.waitForFinished(120000));
    out += waiting.readAllStandardOutput();
    QVERIFY2(waiting.exitCode() == 0, out.constData());
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
    QVERIFY(QFileInfo::exists(lockFile));

    // The lock file still exists, yet this run neither waits nor fails: what counts is the lock
    // held on it, not its presence. Code 10 confirms that the waiting run had installed
    // everything.
    const RunResult again = run(installation, {});
    QVERIFY2(again.exitCode == 10, qPrintable(again.out + again.err));
    QVERIFY(!again.out.contains(waitingLine));
}

void TestUnattended::lockOfAnotherUser_data()
{
    QTest::addColumn<bool>("olderUpdatersFile");
    QTest::newRow("lock file of an older updater, readable by all") << true;
    QTest::newRow("lock file as a run makes it") << false;
}

// A user who may read the installation opens the lock file for reading and locks it: no run ever
// waited less than its whole wait, and none installed anything. A file such a user can open is
// replaced; one a run makes, no other user can open at all.
void TestUnattended::lockOfAnotherUser()
{
    QFETCH(bool, olderUpdatersFile);
    if (::geteuid() != 0)
        QSKIP("acting as another user needs root");
    Installation installation;
    QVERIFY(installLastYear(installation));
    // The other user can reach the installation, as any user of the PC can.
    QVERIFY(QFile::setPermissions(installation.root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                | QFile::ReadOther | QFile::ExeOther));
    const QString lockFile = installation.folder() + "kv_updater_2.lock";
    if (olderUpdatersFile) {
        QVERIFY(writeFile(lockFile, QByteArray()));
        QCOMPARE(::chmod(QFile::encodeName(lockFile).constData(), 0644), 0);
    } else {
        const RunResult check = run(installation, {"--check"});
        QVERIFY2(check.exitCode == 11, qPrintable(check.out + check.err));
        QVERIFY(isOwnLockFile(lockFile));
    }
    LockHolder reader;
    const QString attempt = reader.startReaderAs(lockFile, 65534);
    QVERIFY2(olderUpdatersFile ? attempt == "locked" : attempt.startsWith("unavailable"), qPrintable(attempt));

    const RunResult result = run(installation, {});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QVERIFY(!result.out.contains(waitingLine));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
    QVERIFY(isOwnLockFile(lockFile));
}

void TestUnattended::lockNameTakenOver_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("link to a file") << "link" << true;
    QTest::newRow("dangling link") << "dangling" << true;
    QTest::newRow("FIFO") << "fifo" << true;
    QTest::newRow("folder") << "folder" << false;
}

// Something other than the lock file at the lock's name: two runs at once both went on unlocked.
// A link or a FIFO is replaced by a lock file (never followed, the link's target as it was), and
// the lock excludes again; a folder stays, and every run is refused with a line naming it.
void TestUnattended::lockNameTakenOver()
{
    QFETCH(QString, kind);
    QFETCH(bool, replaced);
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString lockFile = installation.folder() + "kv_updater_2.lock";
    const QString target = work.filePath("lock-target.txt");
    QVERIFY(writeFile(target, "fremd"));
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    if (kind == "link")
        QVERIFY(QFile::link(target, lockFile));
    else if (kind == "dangling")
        QVERIFY(QFile::link(work.filePath("nothing here"), lockFile));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(lockFile).constData(), 0666), 0);
    else
        QVERIFY(writeFile(lockFile + "/inhalt.txt", "Ordnerinhalt"));

    if (replaced) {
        LockHolder holder;
        QVERIFY(holder.start(lockFile));
        const RunResult whileHeld = run(installation, {});
        QVERIFY2(whileHeld.exitCode == 6, qPrintable(whileHeld.out + whileHeld.err));
        QVERIFY(isOwnLockFile(lockFile));
        holder.stop();
        const RunResult after = run(installation, {});
        QVERIFY2(after.exitCode == 0, qPrintable(after.out + after.err));
        QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
        QVERIFY(isOwnLockFile(lockFile));
    } else {
        const RunResult result = run(installation, {});
        QVERIFY2(result.exitCode == 1, qPrintable(result.out + result.err));
        QVERIFY2(result.err.startsWith("Fehler: Die Sperrdatei der Installation kann nicht verwendet werden: " + lockFile
                                       + ": "),
                 qPrintable(result.err));
        QCOMPARE(readFile(installation.folder() + "kontovia.exe"), "Kontovia " + QByteArray::number(nextYear - 1));
        QCOMPARE(readFile(lockFile + "/inhalt.txt"), QByteArray("Ordnerinhalt"));
    }
    QCOMPARE(readFile(target), QByteArray("fremd"));
    QCOMPARE(modeOf(target) & 0777, mode_t(0604));
}

// Standard error on a terminal: a person watches, so the run shows its progress there in one
// line redrawn in place, and clears it before every other line; standard output stays as it is.
void TestUnattended::progressOnATerminal()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    int master = -1;
    int slave = -1;
    // The child writes to the slave end and the test reads from the master end.
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    ProcessOnTerminal process(slave);
    process.setProcessEnvironment(headless(server.host()));
    process.start(installation.executable(), QStringList());
    // Once the child has its copy of the slave end, the test closes its own. As long as that one
    // stayed open, reading from the master would not report the end, and the loop below would wait
    // for its timeout.
    QVERIFY(process.waitForStarted());
    ::close(slave);
    QByteArray terminal;
    // Read until the child's end closes the terminal (EIO), so that nothing it wrote is lost.
    for (;;) {
        // Waits at most 120 seconds for each piece of output, so an updater that hangs cannot
        // block the test for good.
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 120000) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        terminal.append(buffer, int(n));
    }
    ::close(master);
    QVERIFY(process.waitForFinished(120000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(process.exitCode() == 0, qPrintable(out + QString::fromUtf8(terminal)));

    // Both steps count up: the search over the program's six entries, the writing over its two files.
    const int searched = terminal.indexOf("\rFortschritt: 1 von 6 (16 %)\rFortschritt: 2 von 6 (33 %)");
    // The percentages are cut off, not rounded: 1 of 6 is 16.67 and shows as 16 %, 2 of 6 shows as
    // 33 %. Each step starts with a carriage return and no line feed, which redraws the same line.
    QVERIFY2(searched >= 0, terminal.constData());
    const int written = terminal.indexOf("\rFortschritt: 1 von 2 (50 %)\rFortschritt: 2 von 2 (100 %)");
    // Also fails when the text was not found, since indexOf() then returns -1.
    QVERIFY2(written > searched, terminal.constData());
    // Cleared at the end: the terminal is left with nothing but carriage returns and spaces.
    const int last = terminal.lastIndexOf("(100 %)");
    // "(100 %)" has 7 characters, so the rest begins right after it. trimmed() removes carriage
    // returns and spaces, and nothing else may remain.
    QVERIFY(terminal.mid(last + 7).trimmed().isEmpty());
    QVERIFY(!out.contains("Fortschritt"));
    QVERIFY(out.contains("Ergebnis: Die Aktualisierung wurde erfolgreich durchgeführt."));
}

void TestUnattended::incompressibleFiles_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("4 MiB") << (4 << 20);
    QTest::newRow("10 MiB") << (10 << 20);
    QTest::newRow("40 MiB") << (40 << 20);
}

// A zip, a PDF or an installer does not compress: its payload is as large as the builder's
// payloads get, and the run installs it from the server all the same.
void TestUnattended::incompressibleFiles()
{
    QFETCH(int, size);
    Installation installation;
    // Comes before the extra file is added to the list, so the installation lacks it and the run
    // has to fetch it.
    QVERIFY(installLastYear(installation));
    // The size is also the seed, so each row has different content and thus a different hash and
    // address. That is why the request count below can be compared with 1 in every row.
    const ReleaseFile packed{"daten/archiv.zip", noise(size, quint32(size)), files.first().modified};
    files.append(packed);
    const bool built = buildRelease();
    // Taken out again before the result is checked: a failing QVERIFY leaves the function, and the
    // entry would otherwise stay in the list for the following cases.
    files.removeLast();
    QVERIFY(built);
    const QString uri = "/kvb_update/" + QString::number(nextYear) + "/" + sha256Hex(packed.body) + ".bin";
    // Shows that the content really did not shrink: the stored payload is larger than the file
    // itself.
    QVERIFY(QFileInfo(server.documentRoot() + uri).size() > size);

    const RunResult result = run(installation, {});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QVERIFY(result.out.contains("Ergebnis: Die Aktualisierung wurde erfolgreich durchgeführt."));
    QCOMPARE(server.requestCount(uri), 1);
    QVERIFY(readFile(installation.folder() + packed.path) == packed.body);
}

// kv_update_builder refuses such names, but a catalogue may come from elsewhere: the file is
// installed under its name, and every line that names it, on the console and in the log, stays one
// line of the updater's own, without the name's control characters.
void TestUnattended::fileNamesCannotForgeLines()
{
    const QString forged = QStringLiteral("2027-01-01T00:00:00 FEHLER gefälscht");
    const QString hostile = "hilfe/buchen\n" + forged + "\r\x1b[2J\x1b]0;Titel\x07\xe2\x80\xae.htm";
    const QString shown = "hilfe/buchen\\n" + forged + "\\r\\x1b[2J\\x1b]0;Titel\\x07\\u202e.htm";
    const QString folder = server.yearFolder(nextYear) + '/';
    QJsonObject root = fixture::catalogueIn(folder);
    QVERIFY(!root.isEmpty());
    QJsonArray components = root.value("data").toArray();
    for (int c = 0; c < components.size(); ++c) {
        QJsonObject component = components.at(c).toObject();
        QJsonArray entries = component.value("data").toArray();
        for (int e = 0; e < entries.size(); ++e) {
            QJsonObject entry = entries.at(e).toObject();
            if (entry.value("targetpath").toString() == QLatin1String("hilfe/buchen.htm"))
                entry.insert("targetpath", hostile);
            entries[e] = entry;
        }
        component.insert("data", entries);
        components[c] = component;
    }
    root.insert("data", components);
    const EncodedCatalogue catalogue = encodeCatalogue(QJsonDocument(root));
    QVERIFY(writeFile(folder + catalogue.bodyFileName, catalogue.body));
    QVERIFY(writeFile(folder + cataloguePointerFileName(), catalogue.pointer));

    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString logPath = work.filePath("forged.log");
    QFile::remove(logPath);
    const RunResult check = run(installation, {"--check", "--log", logPath});
    QVERIFY2(check.exitCode == 11, qPrintable(check.out + check.err));
    QVERIFY2(check.out.split('\n').contains("Zu aktualisieren: " + shown), qPrintable(check.out));
    const RunResult result = run(installation, {"--log", logPath});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QCOMPARE(readFile(installation.folder() + hostile), files.at(1).body);

    const QString log = QString::fromUtf8(readFile(logPath));
    QVERIFY2(log.contains(shown), qPrintable(log));
    const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d( FEHLER)? ");
    for (const QString& text : {check.out, check.err, result.out, result.err, log}) {
        for (const QChar c : text)
            QVERIFY2(c == '\n' || (c.isPrint() && c.category() != QChar::Separator_Line), qPrintable(text));
    }
    for (const QString& line : log.split('\n', Qt::SkipEmptyParts)) {
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
        QVERIFY2(!line.startsWith(forged), qPrintable(line));
    }
}

// Creates a QCoreApplication, so the test itself needs no display either. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUnattended)
#include "tst_unattended.moc"
