/*
 * Drives the update search from start-up to its last message and checks what it leaves behind. A
 * case publishes a catalogue with its payloads, lays out an installation, and only then starts the
 * updater, because the catalogue is already loaded when start-up returns; after that it queues the
 * answers to the boxes it expects and calls runSearch. The outcome is read from several sides:
 * boxes and log of the scripted user, the records and the staging file in the updater's state, the
 * returned result, and the requests in the server's access log. The server and its log serve the
 * whole suite, while the installation, release tree and updater are made anew for each case.
 */
#include "cataloguefixture.h"
#include "core/editions.h"
#include "flow/componentdefaults.h"
#include "flow/stagedfiles.h"
#include "flow/updatesearch.h"
#include "install/installationrun.h"
#include "install/startup.h"
#include "install/winhelpers.h"
#include "nginxserver.h"
#include "builder/packagebuilder.h"
#include "scriptedui.h"
#include "transfer/downloader.h"
#include "updaterwithoutwindow.h"

#include <QDate>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <sys/stat.h>

// "Nach Updates suchen" against a real nginx, with catalogues and payloads made by the builder;
// the user's side is the scripted one, started as the window starts (tests/app keeps a few cases
// on the real window).
class TestSearch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void allCurrent_data();
    void allCurrent();
    void differingAndMissing_data();
    void differingAndMissing();
    void currentBodyWithOtherTimes_data();
    void currentBodyWithOtherTimes();
    void sameBodyTwice();
    void secondSearchReusesBodies();
    void missingFolderReportedAgain();
    void stoppedSearchDisablesUpdate();
    void offlineBodyNeedsNoDownload();
    void offlineBodyMissingAndServerUnreachable();
    void unreadableInstalledFile_data();
    void unreadableInstalledFile();
    void payloadFailures_data();
    void payloadFailures();
    void failedBodyLeavesNoRecord_data();
    void failedBodyLeavesNoRecord();
    void stagingFileFull();
    void payloadsBoundByTheirCatalogueSize_data();
    void payloadsBoundByTheirCatalogueSize();
    void typeConflict();
    void skippedComponents_data();
    void skippedComponents();
    void specificExecWins();
    void traversalRefused_data();
    void traversalRefused();

private:
    // One group of the builder's configuration. The attributes go into the XML element as they
    // stand, so they must be well-formed and quoted; keys of files and folders are paths relative
    // to the group's source folder. The cases take a group's position in the list as its component
    // index in the catalogue.
    struct Group {
        QString attributes;
        QMap<QString, QByteArray> files; // targetpath -> body
        QStringList folders;
    };
    // Builds the groups' release trees into the server's folder of next year; optionally an archive.
    bool publishBuild(const QList<Group>& groups, const QString& archivePath = QString());
    bool install(const QMap<QString, QByteArray>& files, const QStringList& folders = {});
    // The updater started on the installation against the server, its choice as the window's
    // boxes start out; ui answers the searches that follow.
    void startUp();
    // The same with an offline archive named, against a closed port: every server download fails.
    void startUpOffline(const QString& archive);
    void startUpWith(const QString& serverHost, const QString& archive);
    QString installFolder() const { return root->path() + "/install/"; }
    int entryIndex(int component, const QString& targetPath) const;
    QString payloadUri(const QByteArray& body) const;
    QString payloadFile(const QByteArray& body) const;
    // Requests for uri since the case began (the access log spans the whole suite).
    int requests(const QString& uri) const;
    // The log as the window's log view shows it as plain text: one line per entry.
    QString logText() const;
    // A line of the log is an error line (the log view shows it red).
    bool hasRedLine() const;

    // Started once for the suite, so published files and log lines of one case would be visible to
    // the next without the work done in init().
    NginxServer server;
    int year = 0;
    std::unique_ptr<QTemporaryDir> root;
    // Holds the installation lock and works inside root's folder, so it has to go before root
    // does.
    std::unique_ptr<UpdaterWithoutWindow> updater;
    std::unique_ptr<QTemporaryDir> release;
    // Length of the access log when the case began; requests() counts from there.
    int logLinesBefore = 0;
};

// Fixes the year once, so that the server's folder, the request paths and the offline archives
// agree on it in every case. A server that does not start, or a certificate authority that cannot
// be trusted, fails the suite here with its own message.
void TestSearch::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(server, &error), qPrintable(error));
    year = QDate::currentDate().year() + 1;
}

void TestSearch::cleanupTestCase()
{
    server.stop();
}

// Removes what the previous case published, since a leftover payload could answer a request that
// ought to fail. The line count is taken from a log that keeps growing, which lets a case ask for
// a payload name that an earlier case has used too.
void TestSearch::init()
{
    QDir(server.documentRoot() + "/kvb_update").removeRecursively();
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(root->path() + "/install/updater/new"));
    release = std::make_unique<QTemporaryDir>();
    logLinesBefore = server.accessLogLines().size();
}

// The order matters: the updater lets go of its lock and its files before the temporary folder
// beneath it is deleted.
void TestSearch::cleanup()
{
    updater.reset();
    root.reset();
}

int TestSearch::requests(const QString& uri) const
{
    return server.requestCount(uri, logLinesBefore);
}

// Joins the entries with line breaks and adds none at the end. An empty log therefore gives an
// empty string, and a text without a line break means at most one entry.
QString TestSearch::logText() const
{
    QStringList lines;
    for (const LogEntry& entry : updater->ui.log)
        lines.append(entry.text());
    return lines.join('\n');
}

bool TestSearch::hasRedLine() const
{
    return std::any_of(updater->ui.log.cbegin(), updater->ui.log.cend(), [](const LogEntry& entry) { return entry.isError(); });
}

// Writes each group's files into a source folder of its own (g0, g1 and so on), describes them in
// builder.xml and runs the real builder on it. Returns false at the first file that cannot be
// written or when the builder fails. With an archive path the same build also yields the offline
// archive.
bool TestSearch::publishBuild(const QList<Group>& groups, const QString& archivePath)
{
    const QString target = server.yearFolder(year);
    QString xml = QStringLiteral("<updater_document trgdir='%1' year='%2' version='test'>").arg(target).arg(year);
    for (int g = 0; g < groups.size(); ++g) {
        const QString source = release->path() + "/g" + QString::number(g);
        // Made even for a group without files or folders, so that its srcdir exists when the
        // builder reads it.
        QDir().mkpath(source);
        for (auto it = groups[g].files.begin(); it != groups[g].files.end(); ++it)
            if (!fixture::writeDatedFile(source + "/" + it.key(), it.value()))
                return false;
        for (const QString& folder : groups[g].folders)
            QDir().mkpath(source + "/" + folder);
        // The second arg() fills %2 and %3 in one pass, so a percent sign in the source path
        // cannot be mistaken for a placeholder. Group 0 with type='exec' becomes a group element
        // named G0 whose srcdir ends in /g0, followed by that attribute.
        xml += QStringLiteral("<group name='G%1' version='1' srcdir='%2' %3/>")
                   .arg(g).arg(source, groups[g].attributes);
    }
    xml += "</updater_document>";
    const QString configuration = release->path() + "/builder.xml";
    if (!writeFile(configuration, xml.toUtf8()))
        return false;
    BuildOptions options;
    options.workerCount = 2;
    options.targetFolder = target;
    options.archivePath = archivePath;
    // The return value only tells that the build failed; the reason reaches the test output
    // through this sink.
    options.failureSink = [](const QString& message) { qWarning() << "builder:" << message; };
    QString written;
    return buildUpdateFiles(configuration, written, options);
}

// Adds to the installation: files that are not named stay as they are, so a case can call it again
// between two searches to change a single file. It dates files with the same helper as
// publishBuild(), which is why an equal body counts as current down to its modification time.
bool TestSearch::install(const QMap<QString, QByteArray>& files, const QStringList& folders)
{
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!fixture::writeDatedFile(installFolder() + it.key(), it.value()))
            return false;
    for (const QString& folder : folders)
        if (!QDir().mkpath(installFolder() + folder))
            return false;
    return true;
}

void TestSearch::startUp()
{
    startUpWith(server.host(), QString());
}

void TestSearch::startUpOffline(const QString& archive)
{
    startUpWith(QStringLiteral("127.0.0.1:1"), archive);
}

void TestSearch::startUpWith(const QString& serverHost, const QString& archive)
{
    updater.reset(); // its installation lock is released before the next one takes it
    updater = std::make_unique<UpdaterWithoutWindow>();
    // The first element takes the place of the program name, as in an argument vector; the options
    // follow it.
    QStringList arguments{QStringLiteral("kv_updater_2")};
    if (!archive.isEmpty())
        arguments << QStringLiteral("--offline") << archive;
    // The wait is kept in seconds and handed over in milliseconds.
    updater->start(arguments, root->path() + "/install/updater", serverHost, installationLockWaitSeconds * 1000,
                   UpdatePolicy());
    // Boxes at start-up are only printed. The case goes on, and the warning helps to explain a
    // later failure.
    if (!updater->startupMessages.isEmpty())
        qWarning() << "unexpected boxes at start-up" << updater->startupTitles();
}

// Staged records are found by body hash, component and position in the component's list, and that
// position is the catalogue's, not the order in which the test names its files. The path is
// compared exactly, including case; -1 means that the catalogue has no such entry.
int TestSearch::entryIndex(int component, const QString& targetPath) const
{
    const QVector<CatalogueEntry>& entries = updater->state.catalogue.component(component).entries;
    for (int i = 0; i < entries.size(); ++i)
        if (entries.at(i).targetPath == targetPath)
            return i;
    return -1;
}

// The request path of a body's payload. The name is derived from the body, so payloadFile() gives
// the same payload on disk, and a case can swap or delete there what the server will deliver under
// this path.
QString TestSearch::payloadUri(const QByteArray& body) const
{
    return QStringLiteral("/kvb_update/%1/%2").arg(year).arg(payloadNameOfBody(body));
}

QString TestSearch::payloadFile(const QByteArray& body) const
{
    return server.yearFolder(year) + "/" + payloadNameOfBody(body);
}

void TestSearch::allCurrent_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("checked");
    QTest::newRow("installation identical") << true << true;
    QTest::newRow("nothing checked, nothing installed") << false << false;
}

// Covers both ways to have nothing to do: everything installed matches, or the component is not
// chosen and its missing files do not matter. Either way two boxes appear and nothing is logged.
void TestSearch::allCurrent()
{
    QFETCH(bool, installed);
    QFETCH(bool, checked);
    const QMap<QString, QByteArray> files{{"kontovia.exe", "program"}, {"lib/kvcore.dll", "library"},
                                          {"leer.dat", ""}};
    QVERIFY(publishBuild({Group{"", files, {"plugins"}}}));
    if (installed)
        QVERIFY(install(files, {"plugins"}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    QCOMPARE(updater->listedComponents, 1);
    ui.userChoice.components = checked ? QList<int>{0} : QList<int>{};
    // Counted after start-up, so that only requests made by the search itself would show up as a
    // difference.
    const int requestsBefore = server.accessLogLines().size();

    // Answers are queued before the search runs, one for each box expected. A surplus box would
    // show in unexpected(), and cases that expect no box queue none and check seen() instead.
    ui.ok().ok();
    const SearchResult result = runSearch(state, ui);
    QCOMPARE(ui.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
    QCOMPARE(ui.texts(), (QStringList{"Alle Dateien sind aktuell.", "Alle Dateien sind aktuell."}));
    QCOMPARE(ui.unexpected(), 0);
    QCOMPARE(server.accessLogLines().size(), requestsBefore);
    QVERIFY(!ui.updateEnabled);
    QVERIFY(ui.searchEnabled);
    QVERIFY(!ui.logVisible);
    QCOMPARE(logText(), QString());
    QVERIFY(!ui.progressVisible);
    // The flag is set by comparing an .exe or .dll, even one that proves current; with nothing
    // chosen no file is compared and it stays false.
    QCOMPARE(state.exeOrDllFlag, installed && checked);
    QCOMPARE(state.snapshotComponents, checked ? QSet<int>{0} : QSet<int>{});
    QCOMPARE(state.snapshotEdition, 3);
    QVERIFY(!state.snapshotBeta);
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::Finished));
    QCOMPARE(result.count, 0);
    QCOMPARE(result.bytesToFetch, qint64(0));
    QVERIFY(!result.updatesAvailable());
}

// Each row counts three items: a.dat differs, sub/b.dat is missing and the folder empty is
// missing. The first row adds 234567 and 1000000 to 1234567 bytes, shown as 1.23457 MB. In the
// last row a.dat should be empty but has content, so it counts as a file while adding no bytes.
void TestSearch::differingAndMissing_data()
{
    QTest::addColumn<int>("differingSize");
    QTest::addColumn<int>("missingSize");
    QTest::addColumn<QString>("result");
    // Decimal megabytes with six significant digits; the missing folder counts with 0 bytes.
    QTest::newRow("1 234 567 bytes") << 234567 << 1000000 << "3 Datei(en) (1.23457 MB) können aktualisiert werden.";
    QTest::newRow("3 000 000 bytes") << 2000000 << 1000000 << "3 Datei(en) (3 MB) können aktualisiert werden.";
    QTest::newRow("empty body") << 0 << 1000000 << "3 Datei(en) (1 MB) können aktualisiert werden.";
}

void TestSearch::differingAndMissing()
{
    QFETCH(int, differingSize);
    QFETCH(int, missingSize);
    QFETCH(QString, result);
    const QByteArray differing(differingSize, 'd');
    const QByteArray missing(missingSize, 'm');
    QVERIFY(publishBuild({Group{"", {{"a.dat", differing}, {"sub/b.dat", missing}, {"same.txt", "same"}},
                                {"empty"}}}));
    // The folder sub exists beforehand because the catalogue has an entry for it as well; without
    // it the search would report four items instead of three.
    QVERIFY(install({{"a.dat", "installed and older"}, {"same.txt", "same"}}, {"sub"}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;

    ui.ok().ok();
    const SearchResult searched = runSearch(state, ui);
    QCOMPARE(ui.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
    QCOMPARE(ui.texts(), (QStringList{"Es sind keine Fehler aufgetreten.", result}));
    QVERIFY(ui.updateEnabled);
    QVERIFY(ui.logVisible);
    QCOMPARE(logText(), result);
    QVERIFY(!hasRedLine());
    QVERIFY(!ui.progressVisible);

    QCOMPARE(countNeeded(state.stagedFileMap), 3);
    // Each body must be staged under its own hash and entry, read back unchanged from the staging
    // file and have been requested exactly once.
    for (const auto& [path, body] : {std::pair<QString, QByteArray>{"a.dat", differing}, {"sub/b.dat", missing}}) {
        const StagedFile* record = findRecord(state.stagedFileMap, sha256Hex(body), 0, entryIndex(0, path));
        QVERIFY2(record, qPrintable(path));
        QVERIFY(record->needed);
        QCOMPARE(record->length, qint64(body.size()));
        QCOMPARE(readBody(state.stagingFile, *record), body);
        QCOMPARE(requests(payloadUri(body)), 1);
    }
    QCOMPARE(requests(payloadUri("same")), 0);
    // A folder has no body, so its record is looked up without a hash and is told apart by
    // component and entry index alone.
    const StagedFile* folder = findRecord(state.stagedFileMap, QString(), 0, entryIndex(0, "empty"));
    QVERIFY(folder && folder->needed);
    QCOMPARE(searched.missingFolders, QStringList{installFolder() + "empty"});
    QVERIFY(!findRecord(state.stagedFileMap, QString(), 0, entryIndex(0, "sub")));
    QVERIFY(!state.exeOrDllFlag);
    QCOMPARE(int(searched.outcome), int(SearchResult::Outcome::Finished));
    QCOMPARE(searched.count, 3);
    QCOMPARE(searched.bytes, qint64(differingSize + missingSize));
    // Nothing was staged before this search, so the bytes still to fetch equal the full size of
    // the update.
    QCOMPARE(searched.bytesToFetch, qint64(differingSize + missingSize));
    QVERIFY(searched.updatesAvailable());
}

void TestSearch::currentBodyWithOtherTimes_data()
{
    QTest::addColumn<int>("secondsOff"); // the installed file's modification time from the catalogue's
    QTest::addColumn<bool>("timesOnly");
    QTest::newRow("the catalogue's time") << 0 << false;
    QTest::newRow("within the two seconds of FAT") << 1 << false;
    QTest::newRow("two seconds later") << 2 << true;
    QTest::newRow("a day earlier") << -86400 << true;
}

// A body that is current but has other times (a run that could not set them): the search counts
// it, without a fetch, and leaves its times to the installation.
void TestSearch::currentBodyWithOtherTimes()
{
    // Only a.txt gets a shifted time; b.txt keeps the catalogue's and shows that a matching
    // neighbour is not counted. One second off is tolerated, while a difference of exactly two
    // seconds already counts.
    QFETCH(int, secondsOff);
    QFETCH(bool, timesOnly);
    QVERIFY(publishBuild({Group{"", {{"a.txt", "current"}, {"b.txt", "current too"}}, {}}}));
    QVERIFY(install({{"a.txt", "current"}, {"b.txt", "current too"}}, {}));
    QVERIFY(setFileTimes(installFolder() + "a.txt", FileKind::File, QDateTime(),
                         fixture::entryModified().addSecs(secondsOff), QDateTime()));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    const int requestsBefore = server.accessLogLines().size();

    ui.ok().ok();
    SearchReport report;
    const SearchResult searched = runSearch(state, ui, SearchOptions(), &report);
    QCOMPARE(int(searched.outcome), int(SearchResult::Outcome::Finished));
    QCOMPARE(server.accessLogLines().size(), requestsBefore);
    // A file that differs only in its times has no needed record in the map; it stands in
    // timesList instead. That is why the box reports one file but 0 MB.
    QCOMPARE(countNeeded(state.stagedFileMap), 0);
    QCOMPARE(searched.bytesToFetch, qint64(0));
    QCOMPARE(searched.count, timesOnly ? 1 : 0);
    QCOMPARE(ui.updateEnabled, timesOnly);
    QCOMPARE(ui.texts().last(), timesOnly ? QStringLiteral("1 Datei(en) (0 MB) können aktualisiert werden.")
                                          : QStringLiteral("Alle Dateien sind aktuell."));
    QCOMPARE(state.timesList.size(), timesOnly ? 1 : 0);
    QCOMPARE(report.files.size(), timesOnly ? 1 : 0);
    if (timesOnly) {
        QCOMPARE(state.timesList.first().componentIndex, 0);
        QCOMPARE(state.timesList.first().index, entryIndex(0, "a.txt"));
        QCOMPARE(report.files.first().targetPath, QStringLiteral("a.txt"));
        QVERIFY(report.files.first().timesOnly);
        QVERIFY(!report.files.first().inHand);
    }
}

// Two entries with one body are treated as two files: two requests, two records under the same
// hash and two places in the staging file. The body has 19 bytes, so the box shows 38 bytes, that
// is 3.8e-05 MB. The folder docs is installed beforehand to keep its own entry out of the count.
void TestSearch::sameBodyTwice()
{
    const QByteArray body("shared licence text");
    QVERIFY(publishBuild({Group{"", {{"lizenz.txt", body}, {"docs/lizenz.txt", body}}, {}}}));
    QVERIFY(install({}, {"docs"}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    ui.ok().ok();
    runSearch(state, ui);
    QCOMPARE(ui.texts().value(1), QStringLiteral("2 Datei(en) (3.8e-05 MB) können aktualisiert werden."));
    QCOMPARE(requests(payloadUri(body)), 2);
    QCOMPARE(state.stagedFileMap.count(sha256Hex(body)), 2);
    const StagedFile* first = findRecord(state.stagedFileMap, sha256Hex(body), 0, entryIndex(0, "lizenz.txt"));
    const StagedFile* second = findRecord(state.stagedFileMap, sha256Hex(body), 0,
                                          entryIndex(0, "docs/lizenz.txt"));
    QVERIFY(first && second);
    QVERIFY(first->offset != second->offset);
    QCOMPARE(readBody(state.stagingFile, *first), body);
    QCOMPARE(readBody(state.stagingFile, *second), body);
}

// A second search in the same run works with what the first one staged. First two bodies of 5
// bytes and a folder are needed (1e-05 MB); once a.dll is installed, b.txt and the folder remain
// (5e-06 MB).
void TestSearch::secondSearchReusesBodies()
{
    const QByteArray a("new a"), b("new b");
    QVERIFY(publishBuild({Group{"", {{"a.dll", a}, {"b.txt", b}}, {"neu"}}}));
    QVERIFY(install({{"a.dll", "old a"}}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    ui.ok().ok();
    runSearch(state, ui);
    QCOMPARE(ui.texts().value(1), QStringLiteral("3 Datei(en) (1e-05 MB) können aktualisiert werden."));
    QVERIFY(state.exeOrDllFlag);
    // Kept to show that the second search appends nothing: the file has to have the same size
    // afterwards.
    const qint64 stagedBytes = state.stagingFile->size();

    // a is now current; b and the folder are still missing.
    QVERIFY(install({{"a.dll", a}}));
    // Drops the boxes of the first search, so that texts() holds those of the second alone; the
    // answers are then queued anew.
    ui.forgetMessages();
    ui.ok().ok();
    const SearchResult second = runSearch(state, ui);
    QCOMPARE(ui.texts(), (QStringList{"Es sind keine Fehler aufgetreten.",
                                      "2 Datei(en) (5e-06 MB) können aktualisiert werden."}));
    QCOMPARE(requests(payloadUri(a)), 1);
    QCOMPARE(requests(payloadUri(b)), 1);
    QCOMPARE(state.stagingFile->size(), stagedBytes);
    // The record of a.dll stays in the map with its staged body and is only marked as no longer
    // needed, so countNeeded() does not include it.
    QVERIFY(!findRecord(state.stagedFileMap, sha256Hex(a), 0, entryIndex(0, "a.dll"))->needed);
    QVERIFY(findRecord(state.stagedFileMap, sha256Hex(b), 0, entryIndex(0, "b.txt"))->needed);
    QVERIFY(findRecord(state.stagedFileMap, QString(), 0, entryIndex(0, "neu"))->needed);
    QCOMPARE(second.missingFolders.size(), 1);
    // The missing folder was reported by both searches but must keep a single record, or it would
    // be counted twice.
    QCOMPARE(state.stagedFileMap.count(QString()), 1);
    QCOMPARE(countNeeded(state.stagedFileMap), 2);
}

void TestSearch::missingFolderReportedAgain()
{
    // Two spellings of one folder: a single record, in every search while it is missing.
    QVERIFY(publishBuild({Group{"", {{"a.txt", "current"}}, {"Neu/unten", "neu/unten2"}}}));
    QVERIFY(install({{"a.txt", "current"}}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    // Nothing is installed between the two rounds, so the second must report the same three
    // folders again, neither dropping them nor adding to them.
    for (int search = 1; search <= 2; ++search) {
        ui.forgetMessages();
        ui.ok().ok();
        runSearch(state, ui);
        QCOMPARE(ui.texts(), (QStringList{"Es sind keine Fehler aufgetreten.",
                                          "3 Datei(en) (0 MB) können aktualisiert werden."}));
        QVERIFY(ui.updateEnabled);
    }
    // The catalogue lists the parents too: Neu, Neu/unten, neu and neu/unten2. Neu and neu share
    // one record, which leaves three.
    QCOMPARE(state.stagedFileMap.size(), 3);

    ui.forgetMessages();
    // The installation first asks a question, answered with yes, and then shows its result.
    ui.yes().ok();
    // The records that were installed are taken out of the state, so that the next search judges
    // the folders by what is on disk.
    forgetInstalled(state, runInstallation(state, ui).installed);
    QCOMPARE(ui.texts().value(1), QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt."));
    QCOMPARE(ui.unexpected(), 0);
    // Where the file system tells upper from lower case these are two trees. Only one of the
    // parents has a record, so the other has to be created along with the folder beneath it.
    QVERIFY(QFileInfo(installFolder() + "Neu/unten").isDir());
    QVERIFY(QFileInfo(installFolder() + "neu/unten2").isDir());

    // Created: the next search has nothing left to do.
    ui.forgetMessages();
    ui.ok().ok();
    runSearch(state, ui);
    QCOMPARE(ui.texts(), (QStringList{"Alle Dateien sind aktuell.", "Alle Dateien sind aktuell."}));
}

// The first search succeeds and enables the update. The second stops half-way, and the update must
// be disabled again although b.txt is still staged from before.
void TestSearch::stoppedSearchDisablesUpdate()
{
    const QByteArray body("the real body"), changed("changed body");
    QVERIFY(publishBuild({Group{"", {{"a.txt", "current"}, {"b.txt", body}}, {}}}));
    QVERIFY(install({{"a.txt", "current"}}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    ui.ok().ok();
    runSearch(state, ui);
    QCOMPARE(ui.texts().value(1), QStringLiteral("1 Datei(en) (1.3e-05 MB) können aktualisiert werden."));
    QVERIFY(ui.updateEnabled);

    // The installed a.txt changes and its payload is gone: the second search stops at it.
    QVERIFY(install({{"a.txt", changed}}));
    // The catalogue still asks for the old body of a.txt, so it is that body's payload that must
    // be gone; the changed content was never published.
    QVERIFY(QFile::remove(payloadFile("current")));
    ui.forgetMessages();
    runSearch(state, ui);
    QCOMPARE(ui.seen().size(), 0);
    QVERIFY2(logText().startsWith("Fehler beim Laden der Datei: a.txt "), qPrintable(logText()));
    QVERIFY(!ui.updateEnabled);
    QVERIFY(ui.searchEnabled);
}

// The builder writes the archive next to the server's files, but start-up is pointed at a closed
// port, so the body can only come from the archive. It has 16 bytes, shown as 1.6e-05 MB.
void TestSearch::offlineBodyNeedsNoDownload()
{
    const QByteArray body("from the archive");
    const QString archive = root->filePath("update.dat");
    QVERIFY(publishBuild({Group{"", {{"x.txt", body}}, {}}}, archive));
    // Unreachable server: any download would fail the search.
    startUpOffline(archive);
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    QVERIFY(state.offlineLoaded);
    ui.ok().ok();
    runSearch(state, ui);
    QCOMPARE(ui.texts(), (QStringList{"Es sind keine Fehler aufgetreten.",
                                      "1 Datei(en) (1.6e-05 MB) können aktualisiert werden."}));
    const StagedFile* record = findRecord(state.stagedFileMap, sha256Hex(body), 0, 0);
    QVERIFY(record && record->needed);
    QCOMPARE(readBody(state.stagingFile, *record), body);
}

// The catalogue names two files while the archive holds the body of the first alone. For the
// second the search falls back to the server, which cannot be reached, and then logs both the
// failed download and the gap in the archive.
void TestSearch::offlineBodyMissingAndServerUnreachable()
{
    const QString archive = root->filePath("update.dat");
    const QJsonArray entries{fixture::fileEntry("present.txt", "here"), fixture::fileEntry("missing.txt", "gone")};
    QVERIFY(fixture::writeArchive(archive, year, fixture::catalogue({fixture::component("A", {}, entries)}),
                                  {{"here", 0, 0}}));
    startUpOffline(archive);
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    runSearch(state, ui);
    QCOMPARE(ui.seen().size(), 0);
    const QStringList lines = logText().split('\n');
    QCOMPARE(lines.size(), 2);
    // The fixed start of the line is 41 characters long, so a longer line proves that a reason
    // follows it. The wording is left open because it comes from the network error.
    QVERIFY2(lines[0].startsWith("Fehler beim Laden der Datei: missing.txt ") && lines[0].size() > 41,
             qPrintable(lines[0]));
    // The pair in brackets is the component and the entry index: component 0, second entry.
    QCOMPARE(lines[1], QStringLiteral("Die Datei 'missing.txt' (0,1) befindet sich nicht im Offline-Update."));
    QVERIFY(hasRedLine());
    QVERIFY(!ui.updateEnabled);
    // The archive's body was marked before the failure and stays marked.
    QVERIFY(findRecord(state.stagedFileMap, sha256Hex("here"), 0, 0)->needed);
}

// What stands at an installed file's path and is no regular file is refused at once: a FIFO that
// nobody writes to, or a device that never ends, must not hold the search.
void TestSearch::unreadableInstalledFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to a device") << "device";
}

// Puts a folder, a FIFO or a link to an endless device where a.txt belongs. In each case the
// search must stop with a read error rather than take the file for missing or different and fetch
// it.
void TestSearch::unreadableInstalledFile()
{
    QFETCH(QString, kind);
    QVERIFY(publishBuild({Group{"", {{"a.txt", "body"}}, {}}}));
    const QString path = installFolder() + "a.txt";
    if (kind == "folder")
        QVERIFY(install({}, {"a.txt"}));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link("/dev/zero", path));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    const SearchResult result = runSearch(state, ui);
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::Stopped));
    QCOMPARE(int(result.reason), int(SearchResult::StopReason::ReadFailed));
    QCOMPARE(ui.seen().size(), 0);
    // For a folder only the start of the line is checked, as the reason given there need not be
    // the one for a FIFO or a device.
    QVERIFY2(logText().startsWith("Fehler beim Lesen der Datei: " + path + " "), qPrintable(logText()));
    if (kind != "folder")
        QVERIFY2(logText().endsWith(" Keine reguläre Datei."), qPrintable(logText()));
    QVERIFY(ui.logVisible);
    QVERIFY(!ui.progressVisible);
    QVERIFY(ui.searchEnabled);
    QCOMPARE(requests(payloadUri("body")), 0);
}

namespace {
// Shared by the expected log line and the delivered payload, so that the size and hash in the
// message match what the server sends.
const QByteArray errorPage = "<html><body>Wartungsarbeiten</body></html>";
}

// The log line shows how far the payload got. One that unpacks to the wrong body is reported with
// that body's hash; one that cannot be unpacked is reported with the hash and the number of the
// bytes received, even if that number is 0. For a 404 only the start of the line is given here.
void TestSearch::payloadFailures_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("line");
    // The file, and the hash of the body that came or, where none came, of the bytes received.
    QTest::newRow("another body") << "other" << "Falscher Hash-Wert der Serverdaten: b.txt " + sha256Hex("other");
    QTest::newRow("error page") << "page"
        << "Falscher Hash-Wert der Serverdaten: b.txt " + sha256Hex(errorPage)
               + QStringLiteral(" (empfangene Datei, %1 Bytes, nicht entpackbar)").arg(errorPage.size());
    QTest::newRow("empty answer") << "empty"
        << "Falscher Hash-Wert der Serverdaten: b.txt " + sha256Hex(QByteArray())
               + " (empfangene Datei, 0 Bytes, nicht entpackbar)";
    QTest::newRow("404") << "missing" << "Fehler beim Laden der Datei: b.txt ";
}

void TestSearch::payloadFailures()
{
    QFETCH(QString, answer);
    QFETCH(QString, line);
    // Long enough that the error page fits the largest compressed form of its catalogue size.
    const QByteArray body = QByteArray("the real body").repeated(5);
    QVERIFY(publishBuild({Group{"", {{"a.txt", "current"}, {"b.txt", body}}, {}}}));
    QVERIFY(install({{"a.txt", "current"}}));
    // The answers are put in place after the build, under the name of the real body, so the
    // catalogue still promises that body while the server delivers something else or nothing.
    if (answer == "other")
        QVERIFY(writeFile(payloadFile(body), compressBuffer("other", 9)));
    else if (answer == "page")
        QVERIFY(writeFile(payloadFile(body), errorPage));
    else if (answer == "empty")
        QVERIFY(writeFile(payloadFile(body), QByteArray()));
    else
        QVERIFY(QFile::remove(payloadFile(body)));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    const qint64 stagedBefore = state.stagedFileMap.size();

    runSearch(state, ui);
    QCOMPARE(ui.seen().size(), 0);
    const QString log = logText();
    // The 404 line ends in the server's reason, so it is checked by its start and by being the
    // only line; the other answers have to match to the last character.
    QVERIFY2(answer == "missing" ? log.startsWith(line) && !log.contains('\n') : log == line, qPrintable(log));
    if (answer == "missing")
        QVERIFY2(log.contains("Not Found"), qPrintable(log));
    QVERIFY(hasRedLine());
    // One request, so a bad answer is not asked for a second time within the same search.
    QCOMPARE(requests(payloadUri(body)), 1);
    QCOMPARE(state.stagedFileMap.size(), stagedBefore);
    QVERIFY(!ui.updateEnabled);
    QVERIFY(ui.searchEnabled);
}

void TestSearch::failedBodyLeavesNoRecord_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("another body's payload") << "other";
    QTest::newRow("payload cut half-way") << "cut";
}

// Bodies are written into the staging file as they arrive, several side by side: one that proves
// wrong or stops half-way gets no record, and what the next search stages reads back whole.
void TestSearch::failedBodyLeavesNoRecord()
{
    QFETCH(QString, answer);
    // Noise hardly compresses, so the payloads stay large and half of one is still a long,
    // plausible beginning. The foreign body has the same 300000 bytes as the real one, which
    // leaves the hash as the only thing to tell them apart.
    const QByteArray a = noise(300000, 31);
    const QByteArray b = noise(200000, 32);
    QVERIFY(publishBuild({Group{"", {{"a.bin", a}, {"b.bin", b}}, {}}}));
    // The good payload is kept, so that it can be put back for the second search.
    const QByteArray payload = readFile(payloadFile(a));
    QVERIFY(writeFile(payloadFile(a), answer == "other" ? compressBuffer(noise(300000, 33), 9)
                                                          : payload.left(payload.size() / 2)));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    const int indexA = entryIndex(0, "a.bin");
    const int indexB = entryIndex(0, "b.bin");
    runSearch(state, ui);
    QCOMPARE(ui.seen().size(), 0);
    QVERIFY2(logText().startsWith("Falscher Hash-Wert der Serverdaten: a.bin "), qPrintable(logText()));
    // Nothing is checked about b.bin at this point: whether it was already staged when a.bin
    // failed depends on how the downloads ran side by side.
    QVERIFY(!findRecord(state.stagedFileMap, sha256Hex(a), 0, indexA));
    QVERIFY(!ui.updateEnabled);

    QVERIFY(writeFile(payloadFile(a), payload));
    ui.forgetMessages();
    ui.ok().ok();
    runSearch(state, ui);
    QCOMPARE(ui.texts().value(0), QStringLiteral("Es sind keine Fehler aufgetreten."));
    // Both bodies count as needed after the second search, whether b.bin was staged by the first
    // or by this one.
    QCOMPARE(countNeeded(state.stagedFileMap), 2);
    const StagedFile* recordA = findRecord(state.stagedFileMap, sha256Hex(a), 0, indexA);
    const StagedFile* recordB = findRecord(state.stagedFileMap, sha256Hex(b), 0, indexB);
    QVERIFY(recordA && recordB);
    QVERIFY(readBody(state.stagingFile, *recordA) == a);
    QVERIFY(readBody(state.stagingFile, *recordB) == b);
}

void TestSearch::stagingFileFull()
{
    // The staging file is made in the temporary folder; a tiny file system there runs out of space.
    QTemporaryDir small;
    // Mounting needs privileges that many test environments lack; a non-zero exit code skips the
    // case rather than failing it.
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", small.path()}) != 0)
        QSKIP("needs the right to mount a small tmpfs");
    const QByteArray previous = qgetenv("TMPDIR");
    // Set before start-up, because the staging file is created in the folder that TMPDIR names at
    // that time.
    qputenv("TMPDIR", small.path().toLocal8Bit());
    // Repeated bytes compress to very little, so the download goes through; bodies are staged
    // unpacked, and 300000 bytes do not fit into the 64 KiB file system.
    const QByteArray body(300000, 'x');
    QString log;
    int staged = -1;
    {
        QVERIFY(publishBuild({Group{"", {{"big.dat", body}}, {}}}));
        startUp();
        UpdaterState& state = updater->state;
        ScriptedUi& ui = updater->ui;
        runSearch(state, ui);
        QCOMPARE(ui.seen().size(), 0);
        // The log and the number of records are copied out, because the updater has to be gone
        // before the file system can be unmounted, and the checks come after that.
        log = logText();
        staged = state.stagedFileMap.size();
        // The staging file closes with the state, before its file system goes.
        updater.reset();
    }
    qputenv("TMPDIR", previous);
    QProcess::execute("umount", {small.path()});
    QVERIFY2(log.startsWith("Fehler beim Schreiben der temporären Datei: " + installFolder() + "big.dat"),
             qPrintable(log));
    QCOMPARE(staged, 0);
    QCOMPARE(requests(payloadUri(body)), 1);
}

// Three ways to exceed the promised size: the length prefix claims too much, the prefix fits but
// the stream unpacks to 100 MiB, or the answer itself is too long. The first two are rejected when
// unpacking and logged with the hash of the received bytes; the third is already rejected as a
// download, so its line names the limit and no hash.
void TestSearch::payloadsBoundByTheirCatalogueSize_data()
{
    // The catalogue gives the body 1 MiB; each answer is refused without holding what it claims.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");
    const QByteArray zeros = compressBuffer(QByteArray(100 << 20, '\0'), 9); // about 100 kB
    // The largest answer accepted for a body of 1 MiB. The last row is one byte longer, which
    // places it just beyond the limit.
    const qint64 bound = maxPayloadSize(1 << 20);
    const auto refused = [](const QByteArray& payload) -> QString {
        return "Falscher Hash-Wert der Serverdaten: big.dat " + sha256Hex(payload)
            + QStringLiteral(" (empfangene Datei, %1 Bytes, nicht entpackbar)").arg(payload.size());
    };
    QTest::newRow("prefix claims 100 MiB") << zeros << refused(zeros);
    QTest::newRow("prefix fits, stream of 100 MiB") << fixture::withPrefix(zeros, 1 << 20) << refused(fixture::withPrefix(zeros, 1 << 20));
    QTest::newRow("one byte above the compressed bound")
        << QByteArray(int(bound) + 1, 'p')
        << QStringLiteral("Fehler beim Laden der Datei: big.dat Die Antwort des Servers ist größer als die erlaubten %1 Bytes.")
               .arg(bound);
}

void TestSearch::payloadsBoundByTheirCatalogueSize()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, line);
    const QByteArray body = noise(1 << 20, 23);
    QVERIFY(publishBuild({Group{"", {{"big.dat", body}}, {}}}));
    QVERIFY(writeFile(payloadFile(body), payload));
    // A temporary folder for this case alone, so that anything the search leaves there can be
    // found by a simple look for entries.
    QTemporaryDir temp;
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    // Measuring starts after start-up, so the rise belongs to the search alone.
    const PeakMemory memory;
    runSearch(state, ui);
    const qint64 rise = memory.riseKilobytes();
    // Restored before the first check, because a failing check returns from the method at once.
    qputenv("TMPDIR", previousTemp);
    QCOMPARE(ui.seen().size(), 0);
    const QString log = logText();
    QVERIFY2(log == line, qPrintable(log));
    QCOMPARE(requests(payloadUri(body)), 1);
    QVERIFY(state.stagedFileMap.isEmpty());
    QVERIFY(!ui.updateEnabled);
    // Nothing was staged or written anywhere.
    QVERIFY(QDir(temp.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QVERIFY(!QFile::exists(installFolder() + "big.dat"));
    // Memory comes last, so that the checks above have run even where the measurement has to be
    // skipped.
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    // The limit is 32 MiB in kilobytes. Holding the 100 MiB that the payloads unpack to would
    // exceed it by far, while the 1 MiB body has ample room.
    QVERIFY2(rise < 32 * 1024, qPrintable(QString::number(rise)));
}

// Two chosen components whose types differ only in case must count as the same type. The search
// then ends with a single box, before it compares or logs anything.
void TestSearch::typeConflict()
{
    QVERIFY(publishBuild({Group{"type='ELSTER'", {}, {}}, Group{"type='elster'", {}, {}}}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    // A value that no choice would produce: finding it unchanged afterwards shows that the search
    // ended before it recorded the edition, although it had already recorded the components.
    state.snapshotEdition = -7;
    // As after an earlier search that found files: the conflict must not leave it usable.
    ui.updateEnabled = true;
    ui.ok();
    const SearchResult result = runSearch(state, ui);
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::TypeConflict));
    QVERIFY(!result.updatesAvailable());
    QCOMPARE(ui.titles(), QStringList{"Info:"});
    QCOMPARE(ui.texts(), QStringList{"Es darf nur eine elster-Installation ausgewählt werden."});
    QCOMPARE(logText(), QString());
    QVERIFY(ui.progressVisible);
    QVERIFY(ui.searchEnabled);
    QCOMPARE(state.snapshotComponents, (QSet<int>{0, 1}));
    QCOMPARE(state.snapshotEdition, -7);
    QVERIFY(!ui.updateEnabled);
}

void TestSearch::skippedComponents_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<bool>("checkBeta");
    QTest::addColumn<bool>("compared");
    // The window preselects edition 3 and leaves "64Bit" unchecked (32- and 64-bit components).
    QTest::newRow("exec for this edition") << "type='exec' subtype='3'" << false << true;
    QTest::newRow("exec for another edition") << "type='exec' subtype='5'" << false << false;
    QTest::newRow("exec for the other bit width") << "type='exec' subtype='3' bit64='1'" << false << false;
    QTest::newRow("beta, box unchecked") << "beta='1'" << false << false;
    QTest::newRow("beta, box checked") << "beta='1'" << true << true;
}

// Only the first group has a file; the other two are empty and add nothing to the count. The body
// has 12 bytes, so a compared component shows 1.2e-05 MB, and a skipped one leaves everything
// current without a request.
void TestSearch::skippedComponents()
{
    QFETCH(QString, attributes);
    QFETCH(bool, checkBeta);
    QFETCH(bool, compared);
    const QByteArray body("missing body");
    QVERIFY(publishBuild({Group{attributes, {{"x.txt", body}}, {}}, Group{"bit64='1'", {}, {}},
                          Group{"", {}, {}}}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    if (checkBeta)
        ui.userChoice.beta = true;
    ui.ok().ok();
    runSearch(state, ui);
    QCOMPARE(ui.texts().value(1), compared ? QStringLiteral("1 Datei(en) (1.2e-05 MB) können aktualisiert werden.")
                                           : QStringLiteral("Alle Dateien sind aktuell."));
    QCOMPARE(requests(payloadUri(body)), compared ? 1 : 0);
    // The snapshot records what was chosen, not what was compared, so a skipped component is in it
    // as well.
    QVERIFY(state.snapshotComponents.contains(0));
    QCOMPARE(state.snapshotBeta, checkBeta);
}

// Both groups have the same type and subtype and would clash like any two of one type. Only the
// one marked as an exact match in execOsMap is compared, yet the snapshot still names both.
void TestSearch::specificExecWins()
{
    const QByteArray generic("generic program"), specific("program for this Windows");
    QVERIFY(publishBuild({Group{"type='exec' subtype='3'", {{"generic.exe", generic}}, {}},
                          Group{"type='exec' subtype='3'", {{"specific.exe", specific}}, {}}}));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    // As the component list records it when only the second names this Windows version exactly.
    ui.userChoice.execOsMap = {{0, false}, {1, true}};
    ui.ok().ok();
    runSearch(state, ui);
    // The generic one is passed over before its type is remembered, so no type conflict either.
    QCOMPARE(ui.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
    QCOMPARE(countNeeded(state.stagedFileMap), 1);
    QCOMPARE(requests(payloadUri(generic)), 0);
    QCOMPARE(requests(payloadUri(specific)), 1);
    QCOMPARE(state.snapshotComponents, (QSet<int>{0, 1}));
}

// All the file rows end in .exe or in .exe with the reserved suffix, so that reading the planted
// file could show in the exe-or-dll flag. The third row resolves as a/.. back to the installation
// and then one level up, which puts x.exe beside it.
void TestSearch::traversalRefused_data()
{
    QTest::addColumn<QString>("targetPath");
    QTest::addColumn<QString>("resolved"); // where the entry would land, relative to the installation
    QTest::addColumn<bool>("folder");
    QTest::newRow("parent") << "../x.exe" << "../x.exe" << false;
    QTest::newRow("absolute") << "/etc/x.exe" << "etc/x.exe" << false;
    QTest::newRow("parent in the middle") << "a/../../x.exe" << "../x.exe" << false;
    QTest::newRow("drive letter") << "C:/x.exe" << "C:/x.exe" << false;
    QTest::newRow("backslashes") << "a\\..\\x.exe" << "a\\..\\x.exe" << false;
    QTest::newRow("folder outside") << "../neu" << "" << true;
    // The writer's temporary names are reserved; a user's file of that name stays unread.
    QTest::newRow("reserved temporary suffix") << "kontovia.exe.kvnew" << "kontovia.exe.kvnew" << false;
}

void TestSearch::traversalRefused()
{
    QFETCH(QString, targetPath);
    QFETCH(QString, resolved);
    QFETCH(bool, folder);
    const QByteArray body("planted");
    // The catalogue is written by hand here, because the builder takes its paths from a real
    // source tree. For the folder row the entry is turned into a folder without a hash.
    QJsonObject entry = fixture::fileEntry(targetPath, body);
    if (folder) {
        entry.insert("isdir", true);
        entry.insert("sha256", "");
    }
    // A valid, current entry comes first, so the search has to reject the second one on its own
    // account and not fail on the component as a whole.
    const QJsonArray entries{fixture::fileEntry("ok.txt", "fine"), entry};
    QVERIFY(fixture::publish(server.yearFolder(year), fixture::catalogue({fixture::component("A", {}, entries)})));
    // The payload really is on the server, so the absence of a request shows that the path was
    // refused before any download.
    QVERIFY(writeFile(payloadFile(body), compressBuffer(body, 9)));
    QVERIFY(install({{"ok.txt", "fine"}}));
    // A file at the place the entry points to: reading it would set the exe-or-dll flag.
    if (!resolved.isEmpty())
        QVERIFY(writeFile(QDir::cleanPath(installFolder() + resolved), "outside"));
    startUp();
    UpdaterState& state = updater->state;
    ScriptedUi& ui = updater->ui;
    const SearchResult result = runSearch(state, ui);
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::Stopped));
    QCOMPARE(int(result.reason), int(SearchResult::StopReason::InvalidTargetPath));
    QCOMPARE(ui.seen().size(), 0);
    // The message repeats the path as the catalogue spells it, not the place it would resolve to.
    QCOMPARE(logText(), "Ungültiger Zielpfad: " + targetPath);
    QVERIFY(hasRedLine());
    QVERIFY(!state.exeOrDllFlag);
    QVERIFY(result.missingFolders.isEmpty());
    QCOMPARE(requests(payloadUri(body)), 0);
    QCOMPARE(countNeeded(state.stagedFileMap), 0);
    QVERIFY(!ui.updateEnabled);
}

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
