#include "cataloguefixture.h"
#include "flow/updatesearch.h"
#include "modalscript.h"
#include "nginxserver.h"
#include "packages/packagebuilder.h"
#include "transfer/serversettings.h"
#include "windowfixture.h"

#include <QDate>
#include <QTemporaryFile>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>

// "Nach Updates suchen" against a real nginx, with catalogues and payloads made by the builder.
class TestSearch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void allCurrent_data();
    void allCurrent();
    void differingAndMissing_data();
    void differingAndMissing();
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
    struct Group {
        QString attributes;
        QMap<QString, QByteArray> files; // targetpath -> body
        QStringList folders;
    };
    // Builds the groups' release trees into the server's folder of next year; optionally an archive.
    bool publishBuild(const QList<Group>& groups, const QString& archivePath = QString());
    bool install(const QMap<QString, QByteArray>& files, const QStringList& folders = {});
    std::unique_ptr<MainWindow> openWindow(const QStringList& options = {});
    int entryIndex(UpdaterState& state, int component, const QString& targetPath) const;
    QString payloadUri(const QByteArray& body) const;
    QString payloadFile(const QByteArray& body) const;
    // Requests for uri since the case began (the access log spans the whole suite).
    int requests(const QString& uri) const;
    static QString logText(MainWindow& window) { return window.controls().logView->toPlainText(); }

    NginxServer server;
    int year = 0;
    std::unique_ptr<WindowFixture> fixture;
    std::unique_ptr<QTemporaryDir> release;
    int logLinesBefore = 0;
};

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

void TestSearch::init()
{
    QDir(server.documentRoot() + "/kvb_update").removeRecursively();
    fixture = std::make_unique<WindowFixture>();
    release = std::make_unique<QTemporaryDir>();
    logLinesBefore = server.accessLogLines().size();
}

int TestSearch::requests(const QString& uri) const
{
    const QStringList lines = server.accessLogLines().mid(logLinesBefore);
    return int(std::count_if(lines.begin(), lines.end(),
                             [&uri](const QString& line) { return line.startsWith(uri + ' '); }));
}

bool TestSearch::publishBuild(const QList<Group>& groups, const QString& archivePath)
{
    const QString target = server.yearFolder(year);
    QString xml = QStringLiteral("<updater_document trgdir='%1' year='%2' version='test'>").arg(target).arg(year);
    for (int g = 0; g < groups.size(); ++g) {
        const QString source = release->path() + "/g" + QString::number(g);
        QDir().mkpath(source);
        for (auto it = groups[g].files.begin(); it != groups[g].files.end(); ++it)
            if (!writeFile(source + "/" + it.key(), it.value()))
                return false;
        for (const QString& folder : groups[g].folders)
            QDir().mkpath(source + "/" + folder);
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
    options.failureSink = [](const QString& message) { qWarning() << "builder:" << message; };
    QString written;
    return buildUpdateFiles(configuration, written, options);
}

bool TestSearch::install(const QMap<QString, QByteArray>& files, const QStringList& folders)
{
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!writeFile(fixture->installFolder() + it.key(), it.value()))
            return false;
    for (const QString& folder : folders)
        if (!QDir().mkpath(fixture->installFolder() + folder))
            return false;
    return true;
}

std::unique_ptr<MainWindow> TestSearch::openWindow(const QStringList& options)
{
    ModalScript script;
    auto window = fixture->open(options, server.host());
    if (!script.seen().isEmpty())
        qWarning() << "unexpected boxes at start-up" << script.titles();
    return window;
}

int TestSearch::entryIndex(UpdaterState& state, int component, const QString& targetPath) const
{
    const QVector<CatalogueEntry>& entries = state.catalogue.component(component).entries;
    for (int i = 0; i < entries.size(); ++i)
        if (entries.at(i).targetPath == targetPath)
            return i;
    return -1;
}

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

void TestSearch::allCurrent()
{
    QFETCH(bool, installed);
    QFETCH(bool, checked);
    const QMap<QString, QByteArray> files{{"kontovia.exe", "program"}, {"lib/kvcore.dll", "library"},
                                          {"leer.dat", ""}};
    QVERIFY(publishBuild({Group{"", files, {"plugins"}}}));
    if (installed)
        QVERIFY(install(files, {"plugins"}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(controls.componentBoxMap.size(), 1);
    controls.componentBoxMap.firstKey()->setChecked(checked);
    const int requestsBefore = server.accessLogLines().size();

    ModalScript script;
    script.ok().ok();
    const SearchResult result = runSearch(state, window->updateUi());
    QCOMPARE(script.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
    QCOMPARE(script.texts(), (QStringList{"Alle Dateien sind aktuell.", "Alle Dateien sind aktuell."}));
    QCOMPARE(script.unexpected(), 0);
    QCOMPARE(server.accessLogLines().size(), requestsBefore);
    QVERIFY(!controls.updateButton->isEnabled());
    QVERIFY(controls.searchButton->isEnabled());
    QVERIFY(controls.logView->isHidden());
    QCOMPARE(logText(*window), QString());
    QVERIFY(controls.mainProgressBar->isHidden());
    QCOMPARE(state.exeOrDllFlag, installed && checked);
    QCOMPARE(state.snapshotComponents, checked ? QSet<int>{0} : QSet<int>{});
    QCOMPARE(state.snapshotEdition, 3);
    QVERIFY(!state.snapshotBeta);
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::Finished));
    QCOMPARE(result.count, 0);
    QCOMPARE(result.bytesToFetch, qint64(0));
    QVERIFY(!result.updatesAvailable());
}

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
    QVERIFY(install({{"a.dat", "installed and older"}, {"same.txt", "same"}}, {"sub"}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();

    ModalScript script;
    script.ok().ok();
    const SearchResult searched = runSearch(state, window->updateUi());
    QCOMPARE(script.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
    QCOMPARE(script.texts(), (QStringList{"Es sind keine Fehler aufgetreten.", result}));
    QVERIFY(controls.updateButton->isEnabled());
    QVERIFY(!controls.logView->isHidden());
    QCOMPARE(logText(*window), result);
    QVERIFY(!controls.logView->toHtml().contains("#ff0000"));
    QVERIFY(controls.mainProgressBar->isHidden());

    QCOMPARE(countNeeded(state.stagedFileMap), 3);
    for (const auto& [path, body] : {std::pair<QString, QByteArray>{"a.dat", differing}, {"sub/b.dat", missing}}) {
        const StagedFile* record = findRecord(state.stagedFileMap, sha256Hex(body), 0, entryIndex(state, 0, path));
        QVERIFY2(record, qPrintable(path));
        QVERIFY(record->needed);
        QCOMPARE(record->length, qint64(body.size()));
        QCOMPARE(readBody(state.stagingFile, *record), body);
        QCOMPARE(requests(payloadUri(body)), 1);
    }
    QCOMPARE(requests(payloadUri("same")), 0);
    const StagedFile* folder = findRecord(state.stagedFileMap, QString(), 0, entryIndex(state, 0, "empty"));
    QVERIFY(folder && folder->needed);
    QCOMPARE(state.folderList, QStringList{fixture->installFolder() + "empty"});
    QVERIFY(!findRecord(state.stagedFileMap, QString(), 0, entryIndex(state, 0, "sub")));
    QVERIFY(!state.exeOrDllFlag);
    QCOMPARE(int(searched.outcome), int(SearchResult::Outcome::Finished));
    QCOMPARE(searched.count, 3);
    QCOMPARE(searched.bytes, qint64(differingSize + missingSize));
    QCOMPARE(searched.bytesToFetch, qint64(differingSize + missingSize));
    QVERIFY(searched.updatesAvailable());
}

void TestSearch::sameBodyTwice()
{
    const QByteArray body("shared licence text");
    QVERIFY(publishBuild({Group{"", {{"lizenz.txt", body}, {"docs/lizenz.txt", body}}, {}}}));
    QVERIFY(install({}, {"docs"}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    ModalScript script;
    script.ok().ok();
    controls.searchButton->click();
    QCOMPARE(script.texts().value(1), QStringLiteral("2 Datei(en) (3.8e-05 MB) können aktualisiert werden."));
    QCOMPARE(requests(payloadUri(body)), 2);
    QCOMPARE(state.stagedFileMap.count(sha256Hex(body)), 2);
    const StagedFile* first = findRecord(state.stagedFileMap, sha256Hex(body), 0, entryIndex(state, 0, "lizenz.txt"));
    const StagedFile* second = findRecord(state.stagedFileMap, sha256Hex(body), 0,
                                          entryIndex(state, 0, "docs/lizenz.txt"));
    QVERIFY(first && second);
    QVERIFY(first->offset != second->offset);
    QCOMPARE(readBody(state.stagingFile, *first), body);
    QCOMPARE(readBody(state.stagingFile, *second), body);
}

void TestSearch::secondSearchReusesBodies()
{
    const QByteArray a("new a"), b("new b");
    QVERIFY(publishBuild({Group{"", {{"a.dll", a}, {"b.txt", b}}, {"neu"}}}));
    QVERIFY(install({{"a.dll", "old a"}}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    {
        ModalScript script;
        script.ok().ok();
        controls.searchButton->click();
        QCOMPARE(script.texts().value(1), QStringLiteral("3 Datei(en) (1e-05 MB) können aktualisiert werden."));
    }
    QVERIFY(state.exeOrDllFlag);
    const qint64 stagedBytes = state.stagingFile->size();

    // a is now current; b and the folder are still missing.
    QVERIFY(install({{"a.dll", a}}));
    ModalScript script;
    script.ok().ok();
    controls.searchButton->click();
    QCOMPARE(script.texts(), (QStringList{"Es sind keine Fehler aufgetreten.",
                                          "2 Datei(en) (5e-06 MB) können aktualisiert werden."}));
    QCOMPARE(requests(payloadUri(a)), 1);
    QCOMPARE(requests(payloadUri(b)), 1);
    QCOMPARE(state.stagingFile->size(), stagedBytes);
    QVERIFY(!findRecord(state.stagedFileMap, sha256Hex(a), 0, entryIndex(state, 0, "a.dll"))->needed);
    QVERIFY(findRecord(state.stagedFileMap, sha256Hex(b), 0, entryIndex(state, 0, "b.txt"))->needed);
    QVERIFY(findRecord(state.stagedFileMap, QString(), 0, entryIndex(state, 0, "neu"))->needed);
    QCOMPARE(state.folderList.size(), 1);
    QCOMPARE(state.stagedFileMap.count(QString()), 1);
    QCOMPARE(countNeeded(state.stagedFileMap), 2);
}

void TestSearch::missingFolderReportedAgain()
{
    // Two spellings of one folder: a single record, in every search while it is missing.
    QVERIFY(publishBuild({Group{"", {{"a.txt", "current"}}, {"Neu/unten", "neu/unten2"}}}));
    QVERIFY(install({{"a.txt", "current"}}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    for (int search = 1; search <= 2; ++search) {
        ModalScript script;
        script.ok().ok();
        controls.searchButton->click();
        QCOMPARE(script.texts(), (QStringList{"Es sind keine Fehler aufgetreten.",
                                              "3 Datei(en) (0 MB) können aktualisiert werden."}));
        QVERIFY(controls.updateButton->isEnabled());
    }
    QCOMPARE(state.stagedFileMap.size(), 3);

    {
        ModalScript run;
        run.yes().ok();
        controls.updateButton->click();
        QCOMPARE(run.texts().value(1), QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt."));
        QCOMPARE(run.unexpected(), 0);
    }
    QVERIFY(QFileInfo(fixture->installFolder() + "Neu/unten").isDir());
    QVERIFY(QFileInfo(fixture->installFolder() + "neu/unten2").isDir());

    // Created: the next search has nothing left to do.
    ModalScript after;
    after.ok().ok();
    controls.searchButton->click();
    QCOMPARE(after.texts(), (QStringList{"Alle Dateien sind aktuell.", "Alle Dateien sind aktuell."}));
}

void TestSearch::stoppedSearchDisablesUpdate()
{
    const QByteArray body("the real body"), changed("changed body");
    QVERIFY(publishBuild({Group{"", {{"a.txt", "current"}, {"b.txt", body}}, {}}}));
    QVERIFY(install({{"a.txt", "current"}}));
    auto window = openWindow();
    WindowControls& controls = window->controls();
    {
        ModalScript script;
        script.ok().ok();
        controls.searchButton->click();
        QCOMPARE(script.texts().value(1), QStringLiteral("1 Datei(en) (1.3e-05 MB) können aktualisiert werden."));
    }
    QVERIFY(controls.updateButton->isEnabled());

    // The installed a.txt changes and its payload is gone: the second search stops at it.
    QVERIFY(install({{"a.txt", changed}}));
    QVERIFY(QFile::remove(payloadFile("current")));
    ModalScript script;
    controls.searchButton->click();
    QCOMPARE(script.seen().size(), 0);
    QVERIFY2(logText(*window).startsWith("Fehler beim Laden der Datei: a.txt "), qPrintable(logText(*window)));
    QVERIFY(!controls.updateButton->isEnabled());
    QVERIFY(controls.searchButton->isEnabled());
}

void TestSearch::offlineBodyNeedsNoDownload()
{
    const QByteArray body("from the archive");
    const QString archive = fixture->root.filePath("update.dat");
    QVERIFY(publishBuild({Group{"", {{"x.txt", body}}, {}}}, archive));
    // Unreachable server: any download would fail the search.
    auto window = fixture->open({"--offline", archive});
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QVERIFY(state.offlineLoaded);
    ModalScript script;
    script.ok().ok();
    controls.searchButton->click();
    QCOMPARE(script.texts(), (QStringList{"Es sind keine Fehler aufgetreten.",
                                          "1 Datei(en) (1.6e-05 MB) können aktualisiert werden."}));
    const StagedFile* record = findRecord(state.stagedFileMap, sha256Hex(body), 0, 0);
    QVERIFY(record && record->needed);
    QCOMPARE(readBody(state.stagingFile, *record), body);
}

void TestSearch::offlineBodyMissingAndServerUnreachable()
{
    const QString archive = fixture->root.filePath("update.dat");
    const QJsonArray entries{fixture::fileEntry("present.txt", "here"), fixture::fileEntry("missing.txt", "gone")};
    QVERIFY(fixture::writeArchive(archive, year, fixture::catalogue({fixture::component("A", {}, entries)}),
                                  {{"here", 0, 0}}));
    auto window = fixture->open({"--offline", archive});
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    ModalScript script;
    controls.searchButton->click();
    QCOMPARE(script.seen().size(), 0);
    const QStringList lines = logText(*window).split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith("Fehler beim Laden der Datei: missing.txt ") && lines[0].size() > 41,
             qPrintable(lines[0]));
    QCOMPARE(lines[1], QStringLiteral("Die Datei 'missing.txt' (0,1) befindet sich nicht im Offline-Update."));
    QVERIFY(controls.logView->toHtml().contains("#ff0000"));
    QVERIFY(!controls.updateButton->isEnabled());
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

void TestSearch::unreadableInstalledFile()
{
    QFETCH(QString, kind);
    QVERIFY(publishBuild({Group{"", {{"a.txt", "body"}}, {}}}));
    const QString path = fixture->installFolder() + "a.txt";
    if (kind == "folder")
        QVERIFY(install({}, {"a.txt"}));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link("/dev/zero", path));
    auto window = openWindow();
    WindowControls& controls = window->controls();
    ModalScript script;
    const SearchResult result = runSearch(window->updaterState(), window->updateUi());
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::Stopped));
    QCOMPARE(int(result.reason), int(SearchResult::StopReason::ReadFailed));
    QCOMPARE(script.seen().size(), 0);
    QVERIFY2(logText(*window).startsWith("Fehler beim Lesen der Datei: " + path + " "), qPrintable(logText(*window)));
    if (kind != "folder")
        QVERIFY2(logText(*window).endsWith(" Keine reguläre Datei."), qPrintable(logText(*window)));
    QVERIFY(!controls.logView->isHidden());
    QVERIFY(controls.mainProgressBar->isHidden());
    QVERIFY(controls.searchButton->isEnabled());
    QCOMPARE(requests(payloadUri("body")), 0);
}

namespace {
const QByteArray errorPage = "<html><body>Wartungsarbeiten</body></html>";
}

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
    if (answer == "other")
        QVERIFY(writeFile(payloadFile(body), compressBuffer("other", 9)));
    else if (answer == "page")
        QVERIFY(writeFile(payloadFile(body), errorPage));
    else if (answer == "empty")
        QVERIFY(writeFile(payloadFile(body), QByteArray()));
    else
        QVERIFY(QFile::remove(payloadFile(body)));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    const qint64 stagedBefore = state.stagedFileMap.size();

    ModalScript script;
    controls.searchButton->click();
    QCOMPARE(script.seen().size(), 0);
    const QString log = logText(*window);
    QVERIFY2(answer == "missing" ? log.startsWith(line) && !log.contains('\n') : log == line, qPrintable(log));
    if (answer == "missing")
        QVERIFY2(log.contains("Not Found"), qPrintable(log));
    QVERIFY(controls.logView->toHtml().contains("#ff0000"));
    QCOMPARE(requests(payloadUri(body)), 1);
    QCOMPARE(state.stagedFileMap.size(), stagedBefore);
    QVERIFY(!controls.updateButton->isEnabled());
    QVERIFY(controls.searchButton->isEnabled());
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
    const QByteArray a = noise(300000, 31);
    const QByteArray b = noise(200000, 32);
    QVERIFY(publishBuild({Group{"", {{"a.bin", a}, {"b.bin", b}}, {}}}));
    const QByteArray payload = readFile(payloadFile(a));
    QVERIFY(writeFile(payloadFile(a), answer == "other" ? compressBuffer(noise(300000, 33), 9)
                                                          : payload.left(payload.size() / 2)));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    const int indexA = entryIndex(state, 0, "a.bin");
    const int indexB = entryIndex(state, 0, "b.bin");
    {
        ModalScript script;
        controls.searchButton->click();
        QCOMPARE(script.seen().size(), 0);
        QVERIFY2(logText(*window).startsWith("Falscher Hash-Wert der Serverdaten: a.bin "), qPrintable(logText(*window)));
        QVERIFY(!findRecord(state.stagedFileMap, sha256Hex(a), 0, indexA));
        QVERIFY(!controls.updateButton->isEnabled());
    }

    QVERIFY(writeFile(payloadFile(a), payload));
    ModalScript script;
    script.ok().ok();
    controls.searchButton->click();
    QCOMPARE(script.texts().value(0), QStringLiteral("Es sind keine Fehler aufgetreten."));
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
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", small.path()}) != 0)
        QSKIP("needs the right to mount a small tmpfs");
    const QByteArray previous = qgetenv("TMPDIR");
    qputenv("TMPDIR", small.path().toLocal8Bit());
    const QByteArray body(300000, 'x');
    QString log;
    int staged = -1;
    {
        QVERIFY(publishBuild({Group{"", {{"big.dat", body}}, {}}}));
        auto window = openWindow();
        UpdaterState& state = window->updaterState();
        WindowControls& controls = window->controls();
        ModalScript script;
        controls.searchButton->click();
        QCOMPARE(script.seen().size(), 0);
        log = logText(*window);
        staged = state.stagedFileMap.size();
    }
    qputenv("TMPDIR", previous);
    QProcess::execute("umount", {small.path()});
    QVERIFY2(log.startsWith("Fehler beim Schreiben der temporären Datei: " + fixture->installFolder() + "big.dat"),
             qPrintable(log));
    QCOMPARE(staged, 0);
    QCOMPARE(requests(payloadUri(body)), 1);
}

void TestSearch::payloadsBoundByTheirCatalogueSize_data()
{
    // The catalogue gives the body 1 MiB; each answer is refused without holding what it claims.
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("line");
    const QByteArray zeros = compressBuffer(QByteArray(100 << 20, '\0'), 9); // about 100 kB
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
    QTemporaryDir temp;
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    const PeakMemory memory;
    ModalScript script;
    window->controls().searchButton->click();
    const qint64 rise = memory.riseKilobytes();
    qputenv("TMPDIR", previousTemp);
    QCOMPARE(script.seen().size(), 0);
    const QString log = logText(*window);
    QVERIFY2(log == line, qPrintable(log));
    QCOMPARE(requests(payloadUri(body)), 1);
    QVERIFY(state.stagedFileMap.isEmpty());
    QVERIFY(!window->controls().updateButton->isEnabled());
    // Nothing was staged or written anywhere.
    QVERIFY(QDir(temp.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QVERIFY(!QFile::exists(fixture->installFolder() + "big.dat"));
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    QVERIFY2(rise < 32 * 1024, qPrintable(QString::number(rise)));
}

void TestSearch::typeConflict()
{
    QVERIFY(publishBuild({Group{"type='ELSTER'", {}, {}}, Group{"type='elster'", {}, {}}}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    state.snapshotEdition = -7;
    // As after an earlier search that found files: the conflict must not leave it usable.
    controls.updateButton->setEnabled(true);
    ModalScript script;
    script.ok();
    const SearchResult result = runSearch(state, window->updateUi());
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::TypeConflict));
    QVERIFY(!result.updatesAvailable());
    QCOMPARE(script.titles(), QStringList{"Info:"});
    QCOMPARE(script.texts(), QStringList{"Es darf nur eine elster-Installation ausgewählt werden."});
    QCOMPARE(logText(*window), QString());
    QVERIFY(!controls.mainProgressBar->isHidden());
    QVERIFY(controls.searchButton->isEnabled());
    QCOMPARE(state.snapshotComponents, (QSet<int>{0, 1}));
    QCOMPARE(state.snapshotEdition, -7);
    QVERIFY(!controls.updateButton->isEnabled());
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

void TestSearch::skippedComponents()
{
    QFETCH(QString, attributes);
    QFETCH(bool, checkBeta);
    QFETCH(bool, compared);
    const QByteArray body("missing body");
    QVERIFY(publishBuild({Group{attributes, {{"x.txt", body}}, {}}, Group{"bit64='1'", {}, {}},
                          Group{"", {}, {}}}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    if (checkBeta)
        controls.betaCheckBox->setChecked(true);
    ModalScript script;
    script.ok().ok();
    controls.searchButton->click();
    QCOMPARE(script.texts().value(1), compared ? QStringLiteral("1 Datei(en) (1.2e-05 MB) können aktualisiert werden.")
                                               : QStringLiteral("Alle Dateien sind aktuell."));
    QCOMPARE(requests(payloadUri(body)), compared ? 1 : 0);
    QVERIFY(state.snapshotComponents.contains(0));
    QCOMPARE(state.snapshotBeta, checkBeta);
}

void TestSearch::specificExecWins()
{
    const QByteArray generic("generic program"), specific("program for this Windows");
    QVERIFY(publishBuild({Group{"type='exec' subtype='3'", {{"generic.exe", generic}}, {}},
                          Group{"type='exec' subtype='3'", {{"specific.exe", specific}}, {}}}));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    // As the component list records it when only the second names this Windows version exactly.
    state.execOsMap = {{0, false}, {1, true}};
    ModalScript script;
    script.ok().ok();
    controls.searchButton->click();
    // The generic one is passed over before its type is remembered, so no type conflict either.
    QCOMPARE(script.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
    QCOMPARE(countNeeded(state.stagedFileMap), 1);
    QCOMPARE(requests(payloadUri(generic)), 0);
    QCOMPARE(requests(payloadUri(specific)), 1);
    QCOMPARE(state.snapshotComponents, (QSet<int>{0, 1}));
}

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
    QJsonObject entry = fixture::fileEntry(targetPath, body);
    if (folder) {
        entry.insert("isdir", true);
        entry.insert("sha256", "");
    }
    const QJsonArray entries{fixture::fileEntry("ok.txt", "fine"), entry};
    QVERIFY(fixture::publish(server.yearFolder(year), fixture::catalogue({fixture::component("A", {}, entries)})));
    QVERIFY(writeFile(payloadFile(body), compressBuffer(body, 9)));
    QVERIFY(install({{"ok.txt", "fine"}}));
    // A file at the place the entry points to: reading it would set the exe-or-dll flag.
    if (!resolved.isEmpty())
        QVERIFY(writeFile(QDir::cleanPath(fixture->installFolder() + resolved), "outside"));
    auto window = openWindow();
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    ModalScript script;
    const SearchResult result = runSearch(state, window->updateUi());
    QCOMPARE(int(result.outcome), int(SearchResult::Outcome::Stopped));
    QCOMPARE(int(result.reason), int(SearchResult::StopReason::InvalidTargetPath));
    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(logText(*window), "Ungültiger Zielpfad: " + targetPath);
    QVERIFY(controls.logView->toHtml().contains("#ff0000"));
    QVERIFY(!state.exeOrDllFlag);
    QVERIFY(state.folderList.isEmpty());
    QCOMPARE(requests(payloadUri(body)), 0);
    QCOMPARE(countNeeded(state.stagedFileMap), 0);
    QVERIFY(!controls.updateButton->isEnabled());
}

QTEST_MAIN(TestSearch)
#include "tst_search.moc"
