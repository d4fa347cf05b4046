// "Nach Updates suchen" against a real nginx when the release has delta payloads against the
// release before it: deltas where the installed file is that release's, full payloads elsewhere.
#include "cataloguefixture.h"
#include "flow/deltastaging.h"
#include "flow/stagedfiles.h"
#include "flow/updatesearch.h"
#include "install/startup.h"
#include "nginxserver.h"
#include "packages/delta.h"
#include "builder/deltabuilder.h"
#include "builder/packagebuilder.h"
#include "packages/suffixdelta.h"
#include "packages/x86delta.h"
#include "scriptedui.h"
#include "transfer/downloader.h"

#include <QDate>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// The constants up to neededBytes are built from one another. Objects at namespace scope are
// initialised in the order they stand in the file, so a constant must stay below those it uses.
const QByteArray programV1 = noise(400000, 1);
const QByteArray programV2 = withChange(programV1, 200000, "a small fix");
const QByteArray libraryV1 = noise(300000, 2);
const QByteArray libraryV2 = withChange(libraryV1, 1000, "another fix");
// Made from the old library but changed at another place than the new one, so it is the body of
// neither release and no delta starts from it.
const QByteArray libraryModified = withChange(libraryV1, 5000, "patched on site");

// The two maps together cover a changed file, an unchanged one, a removed one and a new one.
const QMap<QString, QByteArray> releaseV1{{"kontovia.exe", programV1}, {"lib/kvcore.dll", libraryV1},
                                          {"same.txt", "unchanged"}, {"removed.txt", "gone in the new release"}};
const QMap<QString, QByteArray> releaseV2{{"kontovia.exe", programV2}, {"lib/kvcore.dll", libraryV2},
                                          {"same.txt", "unchanged"}, {"new.txt", "new in this release"}};
// The bodies the new release needs on an installation of the old one (the library changed on site).
const qint64 neededBytes = programV2.size() + libraryV2.size() + QByteArray("new in this release").size();

}

// Apart from deltaSavesTime, which compares numbers only, the tests build an old and a new release
// with the real builder, start the updater on a temporary installation and run a search with
// scripted answers. They judge it by two things: the bodies in the staging file, and which files
// nginx was asked for according to its access log.
class TestDeltaSearch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void deltasWhereTheInstalledFileMatches();
    void unusableDeltaFallsBack_data();
    void unusableDeltaFallsBack();
    void deltaListedLargerThanThePayload_data();
    void deltaListedLargerThanThePayload();
    void deltaSavesTime_data();
    void deltaSavesTime();
    void smallBodyComesWhole();
    void suffixDeltaForNativeCode_data();
    void suffixDeltaForNativeCode();
    void smallDeltasRebuiltSideBySide_data();
    void smallDeltasRebuiltSideBySide();
    void largeBodyStagedInBoundedMemory_data();
    void largeBodyStagedInBoundedMemory();

private:
    // target receives the built files; previous lists the output folders of earlier releases to
    // make deltas against, and may be empty.
    bool publishRelease(const QString& name, const QMap<QString, QByteArray>& files, const QString& target,
                        const QStringList& previous);
    bool publishPair();
    bool install(const QMap<QString, QByteArray>& files);
    // The updater started on the installation against the server, as the window starts it.
    void startUp();
    // Ends in a slash, so a release's relative path can be appended directly.
    QString installFolder() const { return root->path() + "/install/"; }
    // The path as it appears in the server's access log, which is what requests() counts.
    QString uri(const QString& name) const { return QStringLiteral("/kvb_update/%1/%2").arg(year).arg(name); }
    // New body first, old body second. Swapped, the name would belong to no published file, and a
    // check for 0 requests would pass without proving anything.
    QString deltaName(const QByteArray& newBody, const QByteArray& oldBody) const
    {
        return deltaPayloadName(sha256Hex(newBody), sha256Hex(oldBody));
    }
    int requests(const QString& uri) const;
    // Searches with every component checked; the modal texts, and no red line.
    void searchAndCheckResult();
    void checkStagedBodies(UpdaterState& state);
    // The old release installed, its library changed on site: searched and checked as above.
    void searchOnTheOldReleaseChangedOnSite();
    // Edits the file entry of targetPath in the served catalogue and publishes it again; false when
    // the catalogue cannot be read or published or has no such entry.
    bool editServedEntry(const QString& targetPath, const std::function<void(QJsonObject&)>& edit);

    // One server for the whole run; its documents are cleared and its log position is noted before
    // each test.
    NginxServer server;
    // Set once in initTestCase, so that building, serving and counting use the same folder even
    // when the date changes during the run.
    int year = 0;
    std::unique_ptr<QTemporaryDir> root;
    // Declared before state, so it is also destroyed after it: state->network is obtained for this
    // object.
    std::unique_ptr<QObject> owner;
    std::unique_ptr<UpdaterState> state;
    // Holds the sources, the configurations and the old release's output. It stays after a test
    // until init() replaces it.
    std::unique_ptr<QTemporaryDir> release;
    // The length of the access log when the current test began.
    int logLinesBefore = 0;
};

// When a check fails here, QtTest runs none of the test functions, so no test meets a server that
// is not up or not trusted.
void TestDeltaSearch::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(server, &error), qPrintable(error));
    year = QDate::currentDate().year() + 1;
}

void TestDeltaSearch::cleanupTestCase()
{
    server.stop();
}

void TestDeltaSearch::init()
{
    // Without this, a payload published by an earlier test could answer a request that should have
    // failed in this one.
    QDir(server.documentRoot() + "/kvb_update").removeRecursively();
    root = std::make_unique<QTemporaryDir>();
    // startUp() names this folder as the executable's; the installed files go one level above it.
    QVERIFY(QDir().mkpath(root->path() + "/install/updater"));
    owner = std::make_unique<QObject>();
    release = std::make_unique<QTemporaryDir>();
    // The log goes on growing from test to test, so the count starts from its present length.
    logLinesBefore = server.accessLogLines().size();
}

// QtTest calls this after a failed test too. The state goes first, as it still holds the network
// manager obtained for owner, and the installation folder goes last.
void TestDeltaSearch::cleanup()
{
    state.reset();
    owner.reset();
    root.reset();
}

int TestDeltaSearch::requests(const QString& uri) const
{
    // Skips the lines logged before this test, so equal names from an earlier test do not count.
    return server.requestCount(uri, logLinesBefore);
}

// Writes the files into a source folder named after the release, describes that folder as a single
// group in an XML configuration and runs the builder on it. One group gives one component, which
// is why the tests use component 0 throughout. The first step that fails ends it with false.
bool TestDeltaSearch::publishRelease(const QString& name, const QMap<QString, QByteArray>& files,
                                     const QString& target, const QStringList& previous)
{
    const QString source = release->path() + "/" + name;
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!fixture::writeDatedFile(source + "/" + it.key(), it.value()))
            return false;
    const QString configuration = release->path() + "/" + name + ".xml";
    const QString xml = QStringLiteral("<updater_document trgdir='%1' year='%2' version='test'>"
                                       "<group name='G' version='1' srcdir='%3'/></updater_document>")
                            .arg(target).arg(year).arg(source);
    if (!writeFile(configuration, xml.toUtf8()))
        return false;
    BuildOptions options;
    options.workerCount = 2;
    options.targetFolder = target;
    options.archivePath = QString();
    // The builder compares with what it published there earlier, so that release must have been
    // built before this call.
    options.previousFolders = previous;
    // The builder's messages go to the test output; otherwise a failed build would show as a bare
    // false.
    options.failureSink = [](const QString& message) { qWarning() << "builder:" << message; };
    QString written;
    return buildUpdateFiles(configuration, written, options);
}

// The old release in a folder of its own, the new one on the server with deltas against it.
bool TestDeltaSearch::publishPair()
{
    // v1 has to be complete before v2 is built against its folder. The && keeps that order and
    // skips v2 when v1 fails.
    const QString previous = release->path() + "/previous/";
    return publishRelease("v1", releaseV1, previous, {})
        && publishRelease("v2", releaseV2, server.yearFolder(year), {previous});
}

// Adds or overwrites files and removes none; init() provides the empty installation.
bool TestDeltaSearch::install(const QMap<QString, QByteArray>& files)
{
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!fixture::writeDatedFile(installFolder() + it.key(), it.value()))
            return false;
    return true;
}

// Called after the release is published and the files are installed. Network, folder and host are
// set before runStartup, which works on this state.
void TestDeltaSearch::startUp()
{
    state = std::make_unique<UpdaterState>();
    state->network = sharedAccessManager(owner.get());
    state->executableFolder = root->path() + "/install/updater";
    state->serverHost = server.host();
    // Has no answers prepared, as no box is expected. One that does appear is logged as a warning
    // and does not fail the test by itself.
    ScriptedUi ui;
    runStartup(*state, ui, StartupOptions());
    if (!ui.seen().isEmpty())
        qWarning() << "unexpected boxes at start-up" << ui.titles();
}

// A failed check in this helper marks the test as failed but leaves just the helper; the calling
// test goes on with its next line.
void TestDeltaSearch::searchAndCheckResult()
{
    ScriptedUi ui;
    // One answer for each of the two boxes compared below.
    ui.ok().ok();
    // Component 0 is the release's single group.
    ui.userChoice.components = {0};
    runSearch(*state, ui);
    // The line counts files and quotes the bodies' size, as a run on full payloads does.
    const QString result = QStringLiteral("3 Datei(en) (%1 MB) können aktualisiert werden.")
                               .arg(QString::number(double(neededBytes) / 1000000.0, 'g', 6));
    // Order counts as well: first the message that no errors occurred, then the result. The size
    // is given in units of 1000000 bytes with six significant digits, so 700019 bytes would read
    // 0.700019.
    QCOMPARE(ui.texts(), (QStringList{"Es sind keine Fehler aufgetreten.", result}));
    QCOMPARE(ui.logLines(), QStringList{result});
    // The log marks errors in this red. A delta that failed and was replaced by the full payload
    // must not leave such a line.
    QVERIFY(!logHtml(ui.log).contains("#ff0000"));
    QVERIFY(ui.updateEnabled);
}

// What the installation writes is read from these records: the new release's bodies exactly.
void TestDeltaSearch::checkStagedBodies(UpdaterState& state)
{
    // The program, the library and new.txt; same.txt is already installed as the release has it.
    QCOMPARE(countNeeded(state.stagedFileMap), 3);
    const QVector<CatalogueEntry>& entries = state.catalogue.component(0).entries;
    for (int i = 0; i < entries.size(); ++i) {
        const QString path = entries.at(i).targetPath;
        if (entries.at(i).isFolder())
            continue;
        const QByteArray body = releaseV2.value(path);
        // A record is looked up by the body's hash together with component and entry index, so i
        // must be the position in the full list, folders included.
        const StagedFile* record = findRecord(state.stagedFileMap, sha256Hex(body), 0, i);
        // The unchanged file must have no record at all, the other files must have one.
        QCOMPARE(bool(record), path != "same.txt");
        if (record)
            QVERIFY2(readBody(state.stagingFile, *record) == body, qPrintable(path));
    }
}

void TestDeltaSearch::searchOnTheOldReleaseChangedOnSite()
{
    // insert() replaces the old library under the same key, in a copy that leaves releaseV1 as it
    // was.
    QMap<QString, QByteArray> installed = releaseV1;
    installed.insert("lib/kvcore.dll", libraryModified);
    QVERIFY(install(installed));
    // The installation has to be in place first, because the search compares the catalogue with
    // the files found there.
    startUp();
    searchAndCheckResult();
    checkStagedBodies(*state);
}

void TestDeltaSearch::deltasWhereTheInstalledFileMatches()
{
    QVERIFY(publishPair());
    searchOnTheOldReleaseChangedOnSite();
    // Exactly one request: the delta is fetched once, and the next check shows that the full
    // payload was not fetched beside it.
    QCOMPARE(requests(uri(deltaName(programV2, programV1))), 1);
    QCOMPARE(requests(uri(payloadNameOfBody(programV2))), 0);
    // Changed on site: no delta from that body exists, the full payload is fetched.
    QCOMPARE(requests(uri(deltaName(libraryV2, libraryModified))), 0);
    // This delta is on the server, but it starts from the untouched old library. Applied to the
    // body changed on site it could not give the new one, so it must not even be requested.
    QCOMPARE(requests(uri(deltaName(libraryV2, libraryV1))), 0);
    QCOMPARE(requests(uri(payloadNameOfBody(libraryV2))), 1);
    QCOMPARE(requests(uri(payloadNameOfBody("new in this release"))), 1);
    // Already installed with the same content, so nothing is transferred.
    QCOMPARE(requests(uri(payloadNameOfBody("unchanged"))), 0);
}

void TestDeltaSearch::unusableDeltaFallsBack_data()
{
    QTest::addColumn<QByteArray>("served");   // null: the delta file is missing
    // Null and not just empty: the test asks isNull() to decide whether to write a file at all.
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("damaged") << QByteArray(2000, 'x');
    QByteArray toAnotherBody;
    QString error;
    // A well-formed delta from the right old body, so it can be applied; what is wrong is the body
    // that comes out.
    QVERIFY(makeDelta(programV1, withChange(programV2, 10, "not the release"), &toAnotherBody, &error));
    QTest::newRow("rebuilds another body") << toAnotherBody;
}

void TestDeltaSearch::unusableDeltaFallsBack()
{
    QFETCH(QByteArray, served);
    QVERIFY(publishPair());
    const QString deltaFile = server.yearFolder(year) + "/" + deltaName(programV2, programV1);
    // Removed or replaced after publishing, so the catalogue goes on listing the delta and the
    // search has a reason to ask for it.
    QVERIFY(QFile::remove(deltaFile));
    if (!served.isNull())
        QVERIFY(writeFile(deltaFile, served));
    searchOnTheOldReleaseChangedOnSite();
    // The delta is tried once and not again; then the full payload is fetched once.
    QCOMPARE(requests(uri(deltaName(programV2, programV1))), 1);
    QCOMPARE(requests(uri(payloadNameOfBody(programV2))), 1);
}

// The test branches on these strings, so a renamed fault must be changed there too. The empty one
// leaves all deltas as built.
void TestDeltaSearch::smallDeltasRebuiltSideBySide_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("every delta usable") << "";
    QTest::newRow("one delta damaged") << "damaged";
    QTest::newRow("one delta rebuilds another body") << "another body";
    QTest::newRow("one installed body too large to be read into memory") << "large old body";
}

// Many small files changed a little: their deltas are rebuilt in memory on worker threads while
// the next ones arrive. Each staged body is the release's, in the search's order; a delta that does
// not give the body falls back to the full payload of that file only, and one whose installed body
// is too large to be read into memory is rebuilt as a large delta is.
void TestDeltaSearch::smallDeltasRebuiltSideBySide()
{
    QFETCH(QString, fault);
    const int count = 40;
    QMap<QString, QByteArray> oldFiles;
    QMap<QString, QByteArray> newFiles;
    for (int i = 0; i < count; ++i) {
        // Two digits with a leading zero make the order of names equal to the order of numbers:
        // f02 sorts before f10.
        const QString path = QString("small/f%1.dat").arg(i, 2, 10, QLatin1Char('0'));
        // Large enough that each delta saves more than a full payload's few KB would cost.
        const QByteArray body = noise(12000 + 7 * i, quint32(100 + i));
        oldFiles.insert(path, body);
        newFiles.insert(path, withChange(body, 1000, "changed " + QByteArray::number(i)));
    }
    // The eighth of 40 files, so sound deltas come before and after the one with the fault.
    const QString special = "small/f07.dat";
    if (fault == "large old body") {
        // The new body is a small part of a large old one: the delta is small all the same.
        const QByteArray large = noise(700000, 7);
        // Replaces the body made in the loop. The new one is cut from the 12000 bytes at offset
        // 300000 of the old one, so nearly all of it can be copied from there.
        oldFiles.insert(special, large);
        newFiles.insert(special, withChange(large.mid(300000, 12000), 100, "cut"));
    }
    const QString previous = release->path() + "/previous/";
    QVERIFY(publishRelease("v1", oldFiles, previous, {}));
    QVERIFY(publishRelease("v2", newFiles, server.yearFolder(year), {previous}));
    // Read after the replacement above, so the delta's name fits the bodies of this row.
    const QByteArray specialNew = newFiles.value(special);
    const QString deltaFile = server.yearFolder(year) + "/" + deltaName(specialNew, oldFiles.value(special));
    QVERIFY2(QFileInfo::exists(deltaFile), qPrintable(deltaFile));
    // Holds for the large old body too: its delta is as small as the others, and just the
    // installed file's size sets that row apart.
    QVERIFY(QFileInfo(deltaFile).size() < 64 * 1024);
    if (fault == "damaged") {
        // The same length as the real delta, so the size listed in the catalogue still fits and
        // the content alone is wrong.
        QVERIFY(writeFile(deltaFile, QByteArray(int(QFileInfo(deltaFile).size()), 'x')));
    } else if (fault == "another body") {
        QByteArray toAnotherBody;
        QString error;
        QVERIFY(makeDelta(oldFiles.value(special), withChange(specialNew, 10, "not the release"), &toAnotherBody, &error));
        QVERIFY(writeFile(deltaFile, toAnotherBody));
    }
    QVERIFY(install(oldFiles));
    startUp();
    ScriptedUi ui;
    ui.ok().ok();
    ui.userChoice.components = {0};
    runSearch(*state, ui);
    QVERIFY(!logHtml(ui.log).contains("#ff0000"));
    // The file with the fault is counted as well: it is staged by another way, not left out.
    QCOMPARE(countNeeded(state->stagedFileMap), count);
    const QVector<CatalogueEntry>& entries = state->catalogue.component(0).entries;
    // Below any valid offset, so a first record at 0 passes the order check.
    qint64 lastOffset = -1;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).isFolder())
            continue;
        const QByteArray body = newFiles.value(entries.at(i).targetPath);
        const StagedFile* record = findRecord(state->stagedFileMap, sha256Hex(body), 0, i);
        QVERIFY2(record, qPrintable(entries.at(i).targetPath));
        QVERIFY2(readBody(state->stagingFile, *record) == body, qPrintable(entries.at(i).targetPath));
        // In the staging file in the catalogue's order, as if each had been fetched in its turn.
        QVERIFY(record->offset > lastOffset);
        lastOffset = record->offset;
        // True for the special file in the two rows whose delta cannot give the body. With the
        // large old body the delta is sound, so no full payload may be requested.
        const bool viaPayload = !fault.isEmpty() && fault != "large old body" && entries.at(i).targetPath == special;
        // A delta that turns out unusable was requested once as well; it is found out after it has
        // arrived.
        QCOMPARE(requests(uri(deltaName(body, oldFiles.value(entries.at(i).targetPath)))), 1);
        QCOMPARE(requests(uri(payloadNameOfBody(body))), viaPayload ? 1 : 0);
    }
}

void TestDeltaSearch::deltaListedLargerThanThePayload_data()
{
    // A double, because JSON numbers are held as doubles in QJsonValue.
    QTest::addColumn<double>("listedSize");
    QTest::newRow("a terabyte") << 1e12;
    // The smallest size that has to be turned down, which pins the limit to the byte.
    QTest::newRow("one byte above the payload's bound") << double(maxPayloadSize(programV2.size()) + 1);
}

// A delta is fetched to save bytes; one listed larger than the full payload may be would be held
// up to that size (a hostile server streams zeros for ever). The full payload is fetched instead.
void TestDeltaSearch::deltaListedLargerThanThePayload()
{
    QFETCH(double, listedSize);
    QVERIFY(publishPair());
    QMap<QString, QByteArray> installed = releaseV1;
    installed.insert("lib/kvcore.dll", libraryModified);
    QVERIFY(install(installed));
    // The served catalogue lists the program's delta with that size.
    const QString folder = server.yearFolder(year);
    // info_v2.bin holds the name of the catalogue file, so two reads are needed, and decoding
    // takes both contents.
    const QByteArray pointer = readFile(folder + "/info_v2.bin");
    QJsonDocument document;
    QVERIFY(decodeServerCatalogue(pointer, readFile(folder + "/" + QString::fromUtf8(pointer)), &document));
    // Inside this function the name root means the catalogue's object and hides the temporary
    // folder of the class.
    QJsonObject root = document.object();
    QJsonArray components = root.value("data").toArray();
    QJsonObject component = components.at(0).toObject();
    QJsonArray entries = component.value("data").toArray();
    int listed = 0;
    for (int i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        if (entry.value("targetpath").toString() != "kontovia.exe")
            continue;
        QJsonArray deltas = entry.value("deltas").toArray();
        // One earlier release was given to the builder, so the first delta is the one from the old
        // program.
        QJsonObject delta = deltas.at(0).toObject();
        delta.insert("size", listedSize);
        // Qt's JSON objects and arrays are values, and the ones taken out above are copies. The
        // change has to be put back level by level, from the delta outwards to the root, or it
        // would be lost.
        deltas.replace(0, delta);
        entry.insert("deltas", deltas);
        entries.replace(i, entry);
        ++listed;
    }
    // Without this check a renamed key or path would leave the catalogue unchanged, and the test
    // would no longer try the listed size.
    QCOMPARE(listed, 1);
    component.insert("data", entries);
    components.replace(0, component);
    root.insert("data", components);
    QVERIFY(fixture::publish(folder, QJsonDocument(root)));
    startUp();

    searchAndCheckResult();
    checkStagedBodies(*state);
    // The decision comes from the listed size alone: not one request for the delta, although the
    // file on the server is sound.
    QCOMPARE(requests(uri(deltaName(programV2, programV1))), 0);
    QCOMPARE(requests(uri(payloadNameOfBody(programV2))), 1);
}

void TestDeltaSearch::deltaSavesTime_data()
{
    QTest::addColumn<qint64>("payloadBound");
    QTest::addColumn<qint64>("deltaSize");
    QTest::addColumn<bool>("saves");
    QTest::newRow("a body of 4 KB: its payload") << maxPayloadSize(4096) << qint64(100) << false;
    QTest::newRow("a body of 400 KB: its delta") << maxPayloadSize(400000) << qint64(300) << true;
    // The rule from both sides: a saving of exactly minDeltaSaving is enough, and in the next row
    // one byte less is not.
    QTest::newRow("saving the threshold") << qint64(100000) << qint64(100000) - minDeltaSaving << true;
    QTest::newRow("saving a byte less") << qint64(100000) << qint64(100000) - minDeltaSaving + 1 << false;
    QTest::newRow("larger than the payload's bound") << qint64(100000) << qint64(100001) << false;
    // Needs a case of its own in the rule: by plain subtraction, 100000 less -1 would look like a
    // saving of 100001 bytes.
    QTest::newRow("no size listed") << qint64(100000) << qint64(-1) << false;
}

void TestDeltaSearch::deltaSavesTime()
{
    QFETCH(qint64, payloadBound);
    QFETCH(qint64, deltaSize);
    QFETCH(bool, saves);
    // The leading colons pick the free function; without them the name would mean this test
    // method.
    QCOMPARE(::deltaSavesTime(payloadBound, deltaSize), saves);
}

// A small body that changed comes as its full payload, although the builder made a delta for
// it; the large one next to it still comes from its delta.
void TestDeltaSearch::smallBodyComesWhole()
{
    const QByteArray smallV1 = noise(3000, 7);
    const QByteArray smallV2 = withChange(smallV1, 1000, "a small fix");
    const QString previous = release->path() + "/previous/";
    QVERIFY(publishRelease("v1", {{"kontovia.exe", programV1}, {"small.txt", smallV1}}, previous, {}));
    QVERIFY(publishRelease("v2", {{"kontovia.exe", programV2}, {"small.txt", smallV2}}, server.yearFolder(year),
                           {previous}));
    // Shows that the delta was there to be chosen. Otherwise the 0 requests below would hold just
    // because it did not exist.
    QVERIFY(QFile::exists(server.yearFolder(year) + "/" + deltaName(smallV2, smallV1)));
    QVERIFY(install({{"kontovia.exe", programV1}, {"small.txt", smallV1}}));
    startUp();
    ScriptedUi ui;
    ui.ok().ok();
    ui.userChoice.components = {0};
    runSearch(*state, ui);
    // On failure the search's own log lines are printed, which tell more than the disabled button.
    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    QCOMPARE(requests(uri(deltaName(smallV2, smallV1))), 0);
    QCOMPARE(requests(uri(payloadNameOfBody(smallV2))), 1);
    QCOMPARE(requests(uri(deltaName(programV2, programV1))), 1);
    QCOMPARE(requests(uri(payloadNameOfBody(programV2))), 0);
    const QVector<CatalogueEntry>& entries = state->catalogue.component(0).entries;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).isFolder())
            continue;
        // The release has two files, so what is not small.txt is the program.
        const QByteArray body = entries.at(i).targetPath == "small.txt" ? smallV2 : programV2;
        const StagedFile* record = findRecord(state->stagedFileMap, sha256Hex(body), 0, i);
        QVERIFY2(record && readBody(state->stagingFile, *record) == body, qPrintable(entries.at(i).targetPath));
    }
}

void TestDeltaSearch::largeBodyStagedInBoundedMemory_data()
{
    QTest::addColumn<bool>("fromDelta");
    QTest::addColumn<bool>("nativeCode");
    QTest::newRow("full payload") << false << false;
    QTest::newRow("delta") << true << false;
    // The suffix-array delta belongs to native code, so there is no row with native code and a
    // full payload.
    QTest::newRow("suffix-array delta") << true << true;
}

// A body is written into the staging file as it arrives (or rebuilt there from a delta), never
// held: the search's memory does not grow with the body's size.
void TestDeltaSearch::largeBodyStagedInBoundedMemory()
{
    QFETCH(bool, fromDelta);
    QFETCH(bool, nativeCode);
    // 64 MiB of a repeated block: cheap to pack and to diff. As native code: a table of growing
    // words that a rebuild shifts all through, which only the suffix-array delta describes well.
    int size = 64 << 20;
    QString newHash;
    QString suffixName;
    {
        // The inner block frees the bodies before the search is measured. Just the hash, the size
        // and the delta's name are carried out of it.
        QByteArray oldBody;
        oldBody.reserve(size);
        if (nativeCode) {
            // The literal is split because E is a hexadecimal digit and would otherwise be read as
            // part of the escape.
            oldBody = "\x7f" "ELF";
            // Words 0, 7, 14 and so on, 4 bytes each. 64 MiB hold about 16.8 million of them, so
            // the last is near 117 million and fits in 32 bits.
            for (quint32 word = 0; oldBody.size() < size; word += 7)
                oldBody.append(reinterpret_cast<const char*>(&word), sizeof word);
        } else {
            // 16 KiB, repeated 4096 times to give 64 MiB.
            const QByteArray block = noise(16 << 10, 9);
            while (oldBody.size() < size)
                oldBody += block;
        }
        const QByteArray newBody = nativeCode ? rebuiltProgram(oldBody)
                                              : withChange(oldBody, size / 2, "a change in the middle");
        // From here on the new body's real size, which the staged record is compared with.
        size = newBody.size();
        newHash = sha256Hex(newBody);
        suffixName = suffixDeltaName(newHash, sha256Hex(oldBody));
        const QString previous = release->path() + "/previous/";
        QVERIFY(publishRelease("v1", {{"big.bin", oldBody}}, previous, {}));
        QVERIFY(publishRelease("v2", {{"big.bin", newBody}}, server.yearFolder(year), {previous}));
        QVERIFY(QFile::exists(server.yearFolder(year) + "/" + (nativeCode ? suffixName : deltaName(newBody, oldBody))));
        // Without an installed file there is no old body to start from, so that row must take the
        // full payload.
        if (fromDelta)
            QVERIFY(install({{"big.bin", oldBody}}));
    }
    startUp();
    ScriptedUi ui;
    ui.ok().ok();
    ui.userChoice.components = {0};
    // Created after building and start-up, so that their memory is not charged to the search.
    const PeakMemory memory;
    runSearch(*state, ui);
    // Read at once, before the checks below allocate anything of their own.
    const qint64 rise = memory.riseKilobytes();
    QCOMPARE(ui.texts().value(0), QStringLiteral("Es sind keine Fehler aufgetreten."));
    // The payload's name is put together from the hash, as the body itself is gone by now.
    QCOMPARE(requests(uri(newHash + ".bin")), fromDelta ? 0 : 1);
    QCOMPARE(requests(uri(suffixName)), nativeCode ? 1 : 0);
    const StagedFile* record = findRecord(state->stagedFileMap, newHash, 0, 0);
    QVERIFY(record && record->needed);
    QCOMPARE(record->length, qint64(size));
    QString staged;
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        StagedBodyReader reader(state->stagingFile, *record);
        QByteArray piece(1 << 20, Qt::Uninitialized);
        // Pieces of 1 MiB keep the check small too. The loop ends at 0 or at a negative result; if
        // reading stopped early, the hash compared below would differ.
        for (qint64 got = reader.read(piece.data(), piece.size()); got > 0; got = reader.read(piece.data(), piece.size()))
            hash.addData(piece.constData(), int(got));
        staged = QString::fromLatin1(hash.result().toHex());
    }
    QCOMPARE(staged, newHash);
    // Placed after the checks of requests and content, so those count even where memory cannot be
    // judged.
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    // 32 MiB is half of the body, so a search that held the body whole in memory would exceed it.
    QVERIFY2(rise < 32 * 1024, qPrintable(QString::number(rise) + " kB"));
}

// Decodes the catalogue, passes a copy of the matching entry to edit and puts the result back
// level by level, since Qt's JSON types are values.
bool TestDeltaSearch::editServedEntry(const QString& targetPath, const std::function<void(QJsonObject&)>& edit)
{
    const QString folder = server.yearFolder(year);
    const QByteArray pointer = readFile(folder + "/info_v2.bin");
    QJsonDocument document;
    if (!decodeServerCatalogue(pointer, readFile(folder + "/" + QString::fromUtf8(pointer)), &document))
        return false;
    QJsonObject root = document.object();
    QJsonArray components = root.value("data").toArray();
    QJsonObject component = components.at(0).toObject();
    QJsonArray entries = component.value("data").toArray();
    int edited = 0;
    for (int i = 0; i < entries.size(); ++i) {
        QJsonObject entry = entries.at(i).toObject();
        if (entry.value("targetpath").toString() != targetPath)
            continue;
        edit(entry);
        entries.replace(i, entry);
        ++edited;
    }
    component.insert("data", entries);
    components.replace(0, component);
    root.insert("data", components);
    // More than one match is a failure too. The && then skips publishing, so the served catalogue
    // stays as it was.
    return edited == 1 && fixture::publish(folder, QJsonDocument(root));
}

void TestDeltaSearch::suffixDeltaForNativeCode_data()
{
    // The strings in this column steer the test: they select the change to the catalogue and which
    // delta file is damaged. The four numbers are the expected requests for each way to get the
    // program.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<int>("x86Requests");
    QTest::addColumn<int>("suffixRequests");
    QTest::addColumn<int>("zstdRequests");
    QTest::addColumn<int>("fullRequests");
    QTest::newRow("as published: the smallest, the x86-64 delta") << "" << 1 << 0 << 0 << 0;
    QTest::newRow("without it: the suffix-array delta") << "no x86diff" << 0 << 1 << 0 << 0;
    // method_deltas is a list apart from deltas, so the x86-64 delta is still found without the
    // zstd one.
    QTest::newRow("no zstd delta listed") << "no deltas" << 1 << 0 << 0 << 0;
    QTest::newRow("methods this updater does not know") << "unknown methods" << 0 << 0 << 1 << 0;
    QTest::newRow("read as updaters that know only deltas") << "no method_deltas" << 0 << 0 << 1 << 0;
    QTest::newRow("only method deltas, read as those updaters") << "neither" << 0 << 0 << 0 << 1;
    // Two requests in all: the damaged delta, then straight to the full payload. The other sound
    // deltas are not tried in between.
    QTest::newRow("damaged x86-64 delta") << "damaged x86diff" << 1 << 0 << 0 << 1;
    QTest::newRow("damaged suffix-array delta") << "damaged sadiff" << 0 << 1 << 0 << 1;
}

// A native-code program changed the way rebuilds change it: the builder adds a suffix-array delta
// and an x86-64 delta beside the zstd one, the search fetches whichever of the deltas it knows is
// smallest, and one that knows only "deltas" never sees the others.
void TestDeltaSearch::suffixDeltaForNativeCode()
{
    QFETCH(QString, edit);
    QFETCH(int, x86Requests);
    QFETCH(int, suffixRequests);
    QFETCH(int, zstdRequests);
    QFETCH(int, fullRequests);
    const QByteArray toolV1 = systemProgram();
    // The premise of this test: the method deltas are made for native code.
    QVERIFY(looksLikeNativeCode(toolV1));
    const QByteArray toolV2 = rebuiltProgram(toolV1);
    const QString previous = release->path() + "/previous/";
    QVERIFY(publishRelease("v1", {{"bin/kvtool.exe", toolV1}}, previous, {}));
    QVERIFY(publishRelease("v2", {{"bin/kvtool.exe", toolV2}}, server.yearFolder(year), {previous}));
    const QString x86Name = x86DeltaName(sha256Hex(toolV2), sha256Hex(toolV1));
    const QString suffixName = suffixDeltaName(sha256Hex(toolV2), sha256Hex(toolV1));
    const QString zstdName = deltaName(toolV2, toolV1);
    // All three have to exist before a count of 0 can mean that the search passed one over.
    for (const QString& name : {x86Name, suffixName, zstdName})
        QVERIFY2(QFile::exists(server.yearFolder(year) + "/" + name), qPrintable(name));
    if (edit.startsWith("damaged")) {
        QFile damaged(server.yearFolder(year) + "/" + (edit.endsWith("x86diff") ? x86Name : suffixName));
        QVERIFY(damaged.open(QIODevice::ReadWrite));
        // Overwrites the last two bytes, so the file keeps its length and the listed size still
        // fits.
        QVERIFY(damaged.seek(damaged.size() - 2));
        QVERIFY(damaged.write("xx") == 2);
    }
    QVERIFY(install({{"bin/kvtool.exe", toolV1}}));
    int listedMethodDeltas = 0;
    // Runs for the unedited and the damaged rows as well, as it also counts the listed method
    // deltas.
    QVERIFY(editServedEntry("bin/kvtool.exe", [&](QJsonObject& entry) {
        QJsonArray methodDeltas = entry.value("method_deltas").toArray();
        listedMethodDeltas = methodDeltas.size();
        // The x86-64 delta is the smallest and would be chosen first. It must go for the search to
        // reach the damaged suffix-array delta.
        if (edit == "no x86diff" || edit == "damaged sadiff") {
            // From the end backwards, because removeAt moves the later elements down by one.
            for (int i = methodDeltas.size() - 1; i >= 0; --i) {
                if (methodDeltas.at(i).toObject().value("method").toString() == "x86diff")
                    methodDeltas.removeAt(i);
            }
        }
        if (edit == "unknown methods") {
            for (int i = 0; i < methodDeltas.size(); ++i) {
                QJsonObject delta = methodDeltas.at(i).toObject();
                // Turns x86diff into x86diff2, for instance, as a later release might list a
                // method that this updater has not learnt.
                delta.insert("method", QString(delta.value("method").toString() + "2"));
                methodDeltas.replace(i, delta);
            }
        }
        // Puts the edited copy back, and must stand before the removal below: done afterwards, it
        // would add the key again.
        entry.insert("method_deltas", methodDeltas);
        if (edit == "no deltas" || edit == "neither")
            entry.remove("deltas");
        if (edit == "no method_deltas" || edit == "neither")
            entry.remove("method_deltas");
    }));
    // One suffix-array and one x86-64 delta, counted before the edits took any away.
    QCOMPARE(listedMethodDeltas, 2);
    startUp();
    UpdaterState& state = *this->state;

    ScriptedUi ui;
    ui.ok().ok();
    ui.userChoice.components = {0};
    runSearch(state, ui);
    const QString result = QStringLiteral("1 Datei(en) (%1 MB) können aktualisiert werden.")
                               .arg(QString::number(double(toolV2.size()) / 1000000.0, 'g', 6));
    QCOMPARE(ui.texts(), (QStringList{"Es sind keine Fehler aufgetreten.", result}));
    const QVector<CatalogueEntry>& entries = state.catalogue.component(0).entries;
    // The folder bin may have an entry of its own, so the program's position is searched for and
    // not assumed.
    int index = 0;
    while (index < entries.size() && entries.at(index).targetPath != "bin/kvtool.exe")
        ++index;
    const StagedFile* record = findRecord(state.stagedFileMap, sha256Hex(toolV2), 0, index);
    QVERIFY(record);
    // The same new body is required in all rows; the counts below tell by which way it came.
    QVERIFY(readBody(state.stagingFile, *record) == toolV2);
    QCOMPARE(requests(uri(x86Name)), x86Requests);
    QCOMPARE(requests(uri(suffixName)), suffixRequests);
    QCOMPARE(requests(uri(zstdName)), zstdRequests);
    QCOMPARE(requests(uri(payloadNameOfBody(toolV2))), fullRequests);
}

QTEST_MAIN(TestDeltaSearch)
#include "tst_deltasearch.moc"
