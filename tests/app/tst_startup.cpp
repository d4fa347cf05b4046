#include "cataloguefixture.h"
#include "lockholder.h"
#include "modalscript.h"
#include "nginxserver.h"
#include "transfer/downloader.h"
#include "transfer/serversettings.h"
#include "windowfixture.h"

#include <QDate>
#include <QDesktopServices>
#include <QDirIterator>
#include <QNetworkProxyFactory>
#include <QSslError>
#include <QPushButton>
#include <QTemporaryFile>
#include <QtTest>

#include <sys/stat.h>

namespace {
// Every file and folder below path with its size: what an attack must leave as it was.
QStringList treeListing(const QString& path)
{
    QStringList listing;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        listing << it.filePath() + ' ' + QString::number(it.fileInfo().size());
    }
    listing.sort();
    return listing;
}

using Reasons = QList<QSslError::SslError>;
}

// Records the URLs the window asks the system browser to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void nextYearFolder();
    void onlyThisYearsFolder();
    void pointerRejected_data();
    void pointerRejected();
    void unreachableAndDeclined();
    void unreachableWithOfflineOption();
    void unreachableThenArchiveChosen();
    void archiveReplacesServerCatalogue();
    void archiveOutcomes_data();
    void archiveOutcomes();
    void archiveRecordsStaged();
    void oversizedServerFiles_data();
    void oversizedServerFiles();
    void certificateRefusalsNameTheReason_data();
    void certificateRefusalsNameTheReason();
    void archiveStagingFallsShort();
    void archiveBombsStayWithinTheCatalogue();
    void versionRecord_data();
    void versionRecord();
    void installationFolderByMode_data();
    void installationFolderByMode();
    void helpOpensPageOverTls();
    void anotherRunOnTheInstallation();
    void updatesOffByPolicy();
    void catalogueYearPinnedByPolicy();
    void proxyOfThePolicy();
    void lockFileCannotBeUsed();

private:
    QJsonDocument sampleCatalogue(const QString& name) const;
    QStringList buttonTexts(MainWindow& window) const;

    NginxServer server;
    NginxServer untrustedServer;
    NginxServer wrongNameServer{{QStringLiteral("update.kontovia.invalid")}};
    int thisYear = 0;
    std::unique_ptr<WindowFixture> fixture;
};

void TestStartup::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    qputenv("KV_EXTRA_CA_BUNDLE", server.caCertificatePath().toLocal8Bit());
    QVERIFY(installExtraCaCertificates());
    QVERIFY2(untrustedServer.start(&error), qPrintable(error));
    QVERIFY2(wrongNameServer.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(wrongNameServer, &error), qPrintable(error));
    thisYear = QDate::currentDate().year();
}

void TestStartup::cleanupTestCase()
{
    server.stop();
}

void TestStartup::init()
{
    // Each case starts with an empty server and a fresh folder layout.
    QDir(server.documentRoot() + "/kvb_update").removeRecursively();
    fixture = std::make_unique<WindowFixture>();
}

QJsonDocument TestStartup::sampleCatalogue(const QString& name) const
{
    return fixture::catalogue(QJsonArray{fixture::component(name)});
}

QStringList TestStartup::buttonTexts(MainWindow& window) const
{
    QStringList texts;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        texts << button->text();
    return texts;
}

void TestStartup::nextYearFolder()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("Next")));
    QVERIFY(fixture::publish(server.yearFolder(thisYear), sampleCatalogue("This")));
    ModalScript script;
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.catalogueYear, thisYear + 1);
    QVERIFY(controls.logView->isHidden());
    QCOMPARE(controls.logView->toPlainText(), QString());
    QCOMPARE(controls.componentBoxMap.size(), 1);
    QVERIFY(controls.componentBoxMap.firstKey()->text().startsWith("Next:"));
    QCOMPARE(buttonTexts(*window), (QStringList{"Nach Updates suchen", "Update starten", "Beenden", "Hilfe"}));
    QVERIFY(!controls.updateButton->isEnabled());
    QCOMPARE(window->size(), QSize(800, 600));
    QCOMPARE(window->windowTitle(), QStringLiteral("Kontovia Aktualisierung Version 2.0"));
}

void TestStartup::onlyThisYearsFolder()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear), sampleCatalogue("This")));
    ModalScript script;
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.catalogueYear, thisYear);
    // The first attempt's error line is dropped with the successful second attempt.
    QCOMPARE(controls.logView->toPlainText(), QString());
    QVERIFY(controls.logView->isHidden());
    QCOMPARE(controls.componentBoxMap.size(), 1);
}

void TestStartup::pointerRejected_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("line end") << "lineEnd";
    QTest::newRow("upper-case hash") << "upper";
    QTest::newRow("body of another catalogue") << "otherBody";
}

void TestStartup::pointerRejected()
{
    QFETCH(QString, kind);
    const QString folder = server.yearFolder(thisYear + 1);
    const EncodedCatalogue encoded = encodeCatalogue(sampleCatalogue("X"));
    QByteArray pointer = encoded.pointer;
    if (kind == "lineEnd") {
        pointer += "\r\n";
        QVERIFY(writeFile(folder + "/" + encoded.bodyFileName + "\r\n", encoded.body));
    } else if (kind == "upper") {
        pointer = encoded.hash.toUpper().toUtf8() + ".bin";
        QVERIFY(writeFile(folder + "/" + QString::fromUtf8(pointer), encoded.body));
    } else {
        QVERIFY(writeFile(folder + "/" + encoded.bodyFileName, encodeCatalogue(sampleCatalogue("Y")).body));
    }
    QVERIFY(writeFile(folder + "/info_v2.bin", pointer));

    ModalScript script;
    script.no();
    auto window = fixture->open({}, server.host());
    // Both years fail (this year's folder is empty), so the fall-back question follows.
    QCOMPARE(script.titles(), QStringList{"Keine Internetverbindung:"});
    QVERIFY(window->controls().componentBoxMap.isEmpty());
    QVERIFY(!window->controls().searchButton);
}

void TestStartup::unreachableAndDeclined()
{
    ModalScript script;
    script.no();
    auto window = fixture->open({});
    QCOMPARE(script.titles(), QStringList{"Keine Internetverbindung:"});
    QCOMPARE(script.seen().first().kind, QStringLiteral("question"));
    QCOMPARE(script.texts().first(), QStringLiteral(
        "Es konnte keine Verbindung zum Server hergestellt werden, wollen Sie ein Offline-Update einlesen?"));
    WindowControls& controls = window->controls();
    QCOMPARE(buttonTexts(*window), (QStringList{"Beenden", "Hilfe"}));
    QVERIFY(!controls.updateButton);
    QVERIFY(!controls.searchButton);
    QVERIFY(!controls.logView->isHidden());
    const QString log = controls.logView->toPlainText();
    QVERIFY2(log.startsWith("Fehler beim Laden der Infodatei: https://127.0.0.1:1/kvb_update/"
                            + QString::number(thisYear) + "/info_v2.bin "), qPrintable(log));
    QVERIFY(controls.mainProgressBar->isHidden());
}

void TestStartup::unreachableWithOfflineOption()
{
    const QString archive = fixture->root.filePath("My Update.dat");
    QVERIFY(fixture::writeArchive(archive, 2031, sampleCatalogue("Offline")));
    ModalScript script;
    auto window = fixture->open({"--offline", "\"" + archive + "\""});
    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.catalogueYear, 2031);
    QCOMPARE(controls.componentBoxMap.size(), 1);
    QVERIFY(controls.logView->isHidden());
}

void TestStartup::unreachableThenArchiveChosen()
{
    const QString archive = fixture->root.filePath("chosen.dat");
    QVERIFY(fixture::writeArchive(archive, 2030, sampleCatalogue("Chosen")));
    ModalScript script;
    script.yes().file(archive);
    auto window = fixture->open({});
    QCOMPARE(script.titles(), (QStringList{"Keine Internetverbindung:", "Datei öffnen"}));
    QCOMPARE(script.seen().at(1).text, QStringLiteral("Offline-Update-Datei (*.dat)"));
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.offlineArchivePath, archive);
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.catalogueYear, 2030);
    QCOMPARE(controls.componentBoxMap.size(), 1);
}

void TestStartup::archiveReplacesServerCatalogue()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("Server")));
    const QString archive = fixture->root.filePath("a.dat");
    QVERIFY(fixture::writeArchive(archive, 2029, sampleCatalogue("Archive")));
    ModalScript script;
    auto window = fixture->open({"--offline", archive}, server.host());
    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.catalogueYear, 2029);
    QVERIFY(controls.componentBoxMap.firstKey()->text().startsWith("Archive:"));
}

void TestStartup::archiveOutcomes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("components");
    QTest::newRow("missing file") << "missing" << QStringList{"Fehler beim Lesen der Datei:"} << QStringList{} << false;
    QTest::newRow("another signature") << "signature" << QStringList{"Fehler beim Lesen der Datei:"}
                                       << QStringList{"Falsche Datei."} << false;
    QTest::newRow("damaged catalogue") << "catalogue" << QStringList{"Fehler beim Laden der Datei:"}
                                       << QStringList{"Fehler beim Laden des JSON-Dokuments."} << false;
    QTest::newRow("cut inside the records") << "truncated"
        << QStringList{"Fehler beim Laden der Datei:", "Fehler beim Laden der Datei:"}
        << QStringList{"Dateifehler.", "Fehler beim Laden des JSON-Dokuments."} << false;
    // Refused as a file that cannot be read, without waiting for a writer; the server catalogue stays.
    QTest::newRow("a FIFO") << "fifo" << QStringList{"Fehler beim Lesen der Datei:"}
                            << QStringList{"Keine reguläre Datei."} << true;
}

void TestStartup::archiveOutcomes()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, texts);
    // A good server catalogue is loaded first; the archive's outcome decides what the window shows.
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("Server")));
    const QString archive = fixture->root.filePath("a.dat");
    if (kind == "signature") {
        QVERIFY(fixture::writeArchive(archive, 2029, sampleCatalogue("A")));
        QByteArray bytes = readFile(archive);
        bytes[10] = bytes[10] == 'a' ? 'b' : 'a';
        QVERIFY(writeFile(archive, bytes));
    } else if (kind == "catalogue") {
        OfflineArchiveWriter writer;
        QVERIFY(writer.open(archive, 2029));
        QVERIFY(writer.finish(compressBuffer("not binary json", 9)));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(archive).constData(), 0600), 0);
    } else if (kind == "truncated") {
        QVERIFY(fixture::writeArchive(archive, 2029, sampleCatalogue("A"), {{"body one", 0, 0}, {"body two", 0, 1}}));
        QByteArray bytes = readFile(archive);
        QVERIFY(writeFile(archive, bytes.left(150)));
    }
    ModalScript script;
    auto window = fixture->open({"--offline", archive}, server.host());
    QTEST(script.titles(), "titles");
    if (!texts.isEmpty())
        QCOMPARE(script.texts(), texts);
    else
        QVERIFY(!script.texts().first().isEmpty()); // the file's own error text
    QFETCH(bool, components);
    const bool shown = window->controls().searchButton;
    // Outcomes A and B keep the server catalogue; a damaged archive catalogue removes it.
    QCOMPARE(shown, kind == "missing" || kind == "signature" || components);
    QVERIFY(!window->updaterState().offlineLoaded);
}

void TestStartup::archiveRecordsStaged()
{
    const QString archive = fixture->root.filePath("a.dat");
    const QJsonDocument catalogue = fixture::catalogue(QJsonArray{
        fixture::component("A", {}, {fixture::fileEntry("a", "same"), fixture::fileEntry("b", "x"),
                                     fixture::fileEntry("c", "same")}),
        fixture::component("B", {}, {fixture::fileEntry("empty", QByteArray())})});
    QVERIFY(fixture::writeArchive(archive, 2029, catalogue,
                                  {{"same", 0, 0}, {"same", 0, 2}, {QByteArray(), 1, 0}}));
    ModalScript script;
    auto window = fixture->open({"--offline", archive});
    const UpdaterState& state = window->updaterState();
    QCOMPARE(state.stagedFileMap.size(), 3);
    const QList<StagedFile> same = state.stagedFileMap.values(sha256Hex("same"));
    QCOMPARE(same.size(), 2);
    QVERIFY(same.at(0).offset != same.at(1).offset);
    QCOMPARE(readBody(state.stagingFile, same.at(0)), QByteArray("same"));
    QCOMPARE(readBody(state.stagingFile, same.at(1)), QByteArray("same"));
    QCOMPARE(state.stagedFileMap.values(sha256Hex(QByteArray())).first().length, qint64(0));
    QCOMPARE(countNeeded(state.stagedFileMap), 0);

    // No records: no staging file at all.
    const QString empty = fixture->root.filePath("empty.dat");
    QVERIFY(fixture::writeArchive(empty, 2029, sampleCatalogue("A")));
    window.reset(); // the next run on the installation
    auto second = fixture->open({"--offline", empty});
    QVERIFY(!second->updaterState().stagingFile);
    QVERIFY(second->updaterState().offlineLoaded);
}

void TestStartup::oversizedServerFiles_data()
{
    QTest::addColumn<QByteArray>("pointer");
    QTest::addColumn<qint64>("bodySize"); // of the file the pointer names; -1: none
    QTest::addColumn<QString>("refusedFile");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QStringList>("requested"); // every file of the year folders asked for
    const QString hugeName = sha256Hex("huge") + ".bin";
    const QStringList pointerOnly{"info_v2.bin"};
    QTest::newRow("pointer of 69 bytes") << QByteArray(69, 'a') << qint64(-1) << "info_v2.bin" << qint64(68)
                                         << pointerOnly;
    QTest::newRow("pointer of 100 MB") << QByteArray(100 << 20, 'a') << qint64(-1) << "info_v2.bin" << qint64(68)
                                       << pointerOnly;
    QTest::newRow("catalogue body above 64 MB") << hugeName.toUtf8() << maxCatalogueBodySize + 1 << hugeName
                                                << maxCatalogueBodySize << QStringList{"info_v2.bin", hugeName};
}

void TestStartup::oversizedServerFiles()
{
    QFETCH(QByteArray, pointer);
    QFETCH(qint64, bodySize);
    QFETCH(QString, refusedFile);
    QFETCH(qint64, limit);
    // This year's folder is the last attempt, whose line the log keeps.
    const QString folder = server.yearFolder(thisYear);
    QVERIFY(writeFile(folder + "/info_v2.bin", pointer));
    if (bodySize >= 0) {
        QFile body(folder + "/" + QString::fromUtf8(pointer));
        QVERIFY(body.open(QIODevice::WriteOnly) && body.resize(bodySize)); // sparse
    }
    const int requestsBefore = server.accessLogLines().size();
    ModalScript script;
    script.no();
    auto window = fixture->open({}, server.host());
    // Refused like any failed download: no catalogue, the offline question follows.
    QCOMPARE(script.titles(), QStringList{"Keine Internetverbindung:"});
    QVERIFY(window->controls().componentBoxMap.isEmpty());
    QVERIFY(!window->controls().logView->isHidden());
    const QString url = updateServerBaseUrl(server.host(), thisYear) + refusedFile;
    QCOMPARE(window->controls().logView->toPlainText(), "Fehler beim Laden der Infodatei: " + url
                 + QStringLiteral(" Die Antwort des Servers ist größer als die erlaubten %1 Bytes.").arg(limit));
    QVERIFY(window->controls().logView->toHtml().contains("#ff0000"));
    // A refused pointer is never sent back as a request.
    QFETCH(QStringList, requested);
    for (const QString& line : server.accessLogLines().mid(requestsBefore)) {
        const QString file = line.section(' ', 0, 0).section('/', -1);
        QVERIFY2(requested.contains(file), qPrintable(line.left(200)));
    }
}

void TestStartup::certificateRefusalsNameTheReason_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<Reasons>("reasons");
    QTest::newRow("untrusted issuer")
        << 0 << Reasons{QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToVerifyFirstCertificate};
    QTest::newRow("wrong host name") << 1 << Reasons{QSslError::HostNameMismatch};
}

void TestStartup::certificateRefusalsNameTheReason()
{
    QFETCH(int, which);
    QFETCH(Reasons, reasons);
    const NginxServer& peer = which == 0 ? untrustedServer : wrongNameServer;
    QVERIFY(fixture::publish(peer.yearFolder(thisYear), sampleCatalogue("Server")));
    ModalScript script;
    script.no();
    auto window = fixture->open({}, peer.host());
    QCOMPARE(script.titles(), QStringList{"Keine Internetverbindung:"});
    const QString log = window->controls().logView->toPlainText();
    const QString url = updateServerBaseUrl(peer.host(), thisYear) + "info_v2.bin";
    QVERIFY2(log.startsWith("Fehler beim Laden der Infodatei: " + url + " "), qPrintable(log));
    for (QSslError::SslError reason : reasons)
        QVERIFY2(log.contains(QSslError(reason).errorString()), qPrintable(log));
    // Verification is as strict as before: nothing was asked for over the refused connection.
    QVERIFY(window->controls().componentBoxMap.isEmpty());
    QCOMPARE(peer.accessLogLines(), QStringList());
}

void TestStartup::archiveStagingFallsShort()
{
    const QByteArray body(300000, 'x');
    const QJsonDocument catalogue = fixture::catalogue(
        QJsonArray{fixture::component("A", {}, {fixture::fileEntry("big.dat", body)})});
    const QString archive = fixture->root.filePath("a.dat");
    QVERIFY(fixture::writeArchive(archive, 2029, catalogue, {{body, 0, 0}}));
    ModalScript script;
    std::unique_ptr<MainWindow> window;
    {
        // A full temporary disk, as far as the staging file can tell.
        FileSizeCap cap(64 * 1024);
        QVERIFY(cap.ok());
        window = fixture->open({"--offline", archive});
    }
    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    // The catalogue is still read and shown, and the log says why the body is missing.
    QVERIFY(state.offlineLoaded);
    QCOMPARE(window->controls().componentBoxMap.size(), 1);
    QVERIFY(state.stagedFileMap.isEmpty());
    QVERIFY(state.stagingFile);
    QVERIFY(!window->controls().logView->isHidden());
    const QString line = "Fehler beim Schreiben der temporären Datei: "
        + QDir::toNativeSeparators(QDir::tempPath()) + " " + qt_error_string(EFBIG);
    QVERIFY2(window->controls().logView->toPlainText().endsWith(line), qPrintable(window->controls().logView->toPlainText()));
    QVERIFY(window->controls().logView->toHtml().contains("#ff0000"));
}

void TestStartup::archiveBombsStayWithinTheCatalogue()
{
    // Two records unpack to 100 MiB each: one under a hash the catalogue gives 1000 bytes, one
    // under a hash the catalogue does not name. A third record is sound.
    const QByteArray named(1000, 'n');
    const QByteArray sound("a sound body");
    const QJsonDocument catalogue = fixture::catalogue(QJsonArray{fixture::component(
        "A", {}, {fixture::fileEntry("named.dat", named), fixture::fileEntry("sound.txt", sound)})});
    const QString archive = fixture->root.filePath("bomb.dat");
    OfflineArchiveWriter writer;
    QVERIFY(writer.open(archive, 2029));
    QVERIFY(writer.appendRecord(sha256Hex(named), 0, 0, fixture::zeroBomb()));
    QVERIFY(writer.appendRecord(sha256Hex("not in the catalogue"), 0, 5, fixture::zeroBomb()));
    QVERIFY(writer.appendRecord(sha256Hex(sound), 0, 1, compressBuffer(sound)));
    QVERIFY(writer.finish(encodeCatalogue(catalogue).body));

    QTemporaryDir temp;
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    // As an earlier run left it: the installation's lock file, which a run only locks.
    QVERIFY(writeFile(fixture->installFolder() + "kv_updater_2.lock", QByteArray()));
    const QStringList before = treeListing(fixture->root.path());
    const PeakMemory memory;
    ModalScript script;
    auto window = fixture->open({"--offline", archive});
    const qint64 rise = memory.riseKilobytes();
    qputenv("TMPDIR", previousTemp);

    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.stagedFileMap.size(), 2);
    QCOMPARE(state.stagedFileMap.value(sha256Hex(named)).length, qint64(0)); // refused: empty, as if damaged
    QVERIFY(!state.stagedFileMap.contains(sha256Hex("not in the catalogue")));
    QCOMPARE(readBody(state.stagingFile, state.stagedFileMap.value(sha256Hex(sound))), sound);
    QCOMPARE(state.stagingFile->size(), qint64(sound.size()));
    // Nothing but the staging file was written.
    QCOMPARE(treeListing(fixture->root.path()), before);
    const QString stagingName = QFileInfo(state.stagingFile->fileName()).fileName();
    for (const QString& entry : QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        QCOMPARE(entry, stagingName);
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    QVERIFY2(rise < 32 * 1024, qPrintable(QString::number(rise)));
}

void TestStartup::versionRecord_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("installed");
    QTest::addColumn<int>("current");
    QTest::addColumn<QList<int>>("entries");
    QTest::addColumn<bool>("bit64");
    const QList<int> all{1, 3, 5, 2, 4, 6};
    QTest::newRow("no record") << QString() << QStringList{} << -1 << 3 << all << false;
    QTest::newRow("full record") << "2017\r\n4\r\n1\r\n0\r\n1" << QStringList{} << 4 << 4 << QList<int>{2, 4, 6} << true;
    QTest::newRow("fifth line beats --bit") << "2017\r\n1\r\n1\r\n0\r\n0" << QStringList{"--bit", "64"} << 1 << 1
                                            << QList<int>{1, 3, 5} << false;
    QTest::newRow("four lines keep --bit") << "2017\n5\n1\n0" << QStringList{"--bit", "64"} << 5 << 5
                                           << QList<int>{1, 3, 5} << true;
    QTest::newRow("edition 9") << "2017\r\n9\r\n1\r\n0" << QStringList{} << -1 << 3 << all << false;
    QTest::newRow("three lines") << "2017\r\n4\r\n1" << QStringList{} << -1 << 3 << all << false;
    QTest::newRow("product overrides record") << "2017\r\n2\r\n1\r\n0" << QStringList{"--product", "5"} << 5 << 5
                                              << QList<int>{1, 3, 5} << false;
    QTest::newRow("product without record") << QString() << QStringList{"--product", "4"} << 4 << 4 << all << false;
    QTest::newRow("product abc") << QString() << QStringList{"--product", "abc"} << 0 << 0 << all << false;
    QTest::newRow("a FIFO, not waited for") << "<fifo>" << QStringList{} << -1 << 3 << all << false;
}

void TestStartup::versionRecord()
{
    QFETCH(QString, record);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, entries);
    QFETCH(bool, bit64);
    const QString recordPath = fixture->installFolder() + "versioninfo.dat";
    if (record == "<fifo>")
        QCOMPARE(::mkfifo(QFile::encodeName(recordPath).constData(), 0600), 0);
    else if (!record.isEmpty())
        QVERIFY(writeFile(recordPath, record.toUtf8()));
    const QString archive = fixture->root.filePath("a.dat");
    // Both bit widths, so the 64Bit box follows the flag.
    QVERIFY(fixture::writeArchive(archive, 2029, fixture::catalogue(QJsonArray{
        fixture::component("A", {{"bit64", true}}), fixture::component("B")})));
    ModalScript script;
    auto window = fixture->open(QStringList{"--offline", archive} + options);
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QTEST(state.installedEdition, "installed");
    QTEST(controls.editionSelector->currentData().toInt(), "current"); // 0: no current entry
    QList<int> actual;
    for (int i = 0; i < controls.editionSelector->count(); ++i)
        actual << controls.editionSelector->itemData(i).toInt();
    QCOMPARE(actual, entries);
    QCOMPARE(controls.bit64CheckBox->isChecked(), bit64);
}

void TestStartup::installationFolderByMode_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("exeSub");
    QTest::addColumn<QString>("expected");
    QTest::newRow("mode 2") << "2" << "install/updater" << "install/";
    QTest::newRow("mode 7 as 2") << "7" << "install/updater" << "install/";
    QTest::newRow("mode 3") << "3" << "install/updater/new" << "install/";
}

void TestStartup::installationFolderByMode()
{
    QFETCH(QString, mode);
    QFETCH(QString, exeSub);
    QFETCH(QString, expected);
    const QString archive = fixture->root.filePath("a.dat");
    QVERIFY(fixture::writeArchive(archive, 2029, sampleCatalogue("A")));
    ModalScript script;
    script.ok().ok(); // mode 3 searches at once; nothing is installed, so both result boxes may come
    auto window = fixture->open({"--offline", archive, "--mode", mode}, WindowFixture::unreachableHost(),
                                fixture->root.filePath(exeSub));
    const QString canonicalRoot = QFileInfo(fixture->root.path()).canonicalFilePath();
    QCOMPARE(window->installationFolder(), canonicalRoot + "/" + expected);

    auto missing = fixture->open({"--offline", archive}, WindowFixture::unreachableHost(), "/nonexistent/a/b");
    QCOMPARE(missing->installationFolder(), QString());
}

void TestStartup::helpOpensPageOverTls()
{
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    ModalScript script;
    script.no();
    auto window = fixture->open({});
    QPushButton* help = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->text() == "Hilfe")
            help = button;
    QVERIFY(help);
    help->click();
    QDesktopServices::unsetUrlHandler("https");
    QCOMPARE(recorder.urls, QList<QUrl>{QUrl("https://help.example.test/HTML/nachupdatessuchen.htm")});
}

// Another run holds the installation: after its wait the window says so and the process ends,
// before anything is loaded; once that run has ended, the next window holds the installation.
void TestStartup::anotherRunOnTheInstallation()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("A")));
    const QString lockFile = fixture->installFolder() + "kv_updater_2.lock";
    LockHolder holder;
    QVERIFY(holder.start(lockFile));
    fixture->lockWaitMs = 2000;
    const QString pointer = "/kvb_update/" + QString::number(thisYear + 1) + "/info_v2.bin";
    const int pointerRequests = server.requestCount(pointer);
    ModalScript script;
    script.ok();
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.titles(), QStringList{"Info:"});
    QCOMPARE(script.texts(), QStringList{"Für diese Installation läuft bereits eine andere Aktualisierung; sie ist nach "
                                         "2 Sekunden Wartezeit noch nicht beendet. Bitte versuchen Sie es später erneut."});
    QVERIFY(window->endsProcess());
    QCOMPARE(window->exitStatus(), 6);
    QCOMPARE(server.requestCount(pointer), pointerRequests);
    window.reset();

    holder.stop();
    ModalScript none;
    auto next = fixture->open({}, server.host());
    QCOMPARE(none.seen().size(), 0);
    QVERIFY(!next->endsProcess());
    QCOMPARE(next->controls().componentBoxMap.size(), 1);
    LockHolder another;
    QVERIFY(!another.start(lockFile));
    next.reset();
    LockHolder after;
    QVERIFY(after.start(lockFile));
}

// The window says once that the administrator manages updates, and neither asks the server nor
// takes the installation's lock.
void TestStartup::updatesOffByPolicy()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("A")));
    const QString pointer = "/kvb_update/" + QString::number(thisYear + 1) + "/info_v2.bin";
    const int pointerRequests = server.requestCount(pointer);
    fixture->policy.updatesDisabled = true;
    fixture->policy.source = QStringLiteral("test");
    ModalScript script;
    script.ok();
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.titles(), QStringList{"Updates"});
    QCOMPARE(script.texts(), QStringList{"Updates werden von Ihrem Administrator verwaltet (Richtlinie UpdatesDisabled). "
                                         "Es wird nichts geändert."});
    QVERIFY(window->endsProcess());
    QCOMPARE(window->exitStatus(), 12);
    QCOMPARE(server.requestCount(pointer), pointerRequests);
    LockHolder holder;
    QVERIFY(holder.start(fixture->installFolder() + "kv_updater_2.lock"));
}

// During the year-end closing next year's catalogue is not even asked for; the log says why.
void TestStartup::catalogueYearPinnedByPolicy()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("Next")));
    QVERIFY(fixture::publish(server.yearFolder(thisYear), sampleCatalogue("This")));
    const QString pointer = "/kvb_update/" + QString::number(thisYear + 1) + "/info_v2.bin";
    const int pointerRequests = server.requestCount(pointer);
    fixture->policy.maxCatalogueYear = thisYear;
    fixture->policy.source = QStringLiteral("test");
    ModalScript script;
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(window->updaterState().catalogueYear, thisYear);
    QVERIFY(window->controls().componentBoxMap.firstKey()->text().startsWith("This:"));
    QCOMPARE(server.requestCount(pointer), pointerRequests);
    QCOMPARE(window->controls().logView->toPlainText(),
             QStringLiteral("Richtlinie PinCatalogueYear: die Infodatei %1 wird nicht geladen, höchstens %2.")
                 .arg(thisYear + 1)
                 .arg(thisYear));
}

// The policy's proxy takes the place of the system's settings for the window's requests.
void TestStartup::proxyOfThePolicy()
{
    fixture->policy.proxy = QStringLiteral("http://proxy.buero.example:3128");
    fixture->policy.source = QStringLiteral("test");
    const auto restore = qScopeGuard([] { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); });
    ModalScript script;
    auto window = fixture->open({});
    const QList<QNetworkProxy> used =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("https://update.kontovia.de/"))));
    QCOMPARE(used.size(), 1);
    QCOMPARE(used.first().type(), QNetworkProxy::HttpProxy);
    QCOMPARE(used.first().hostName(), QStringLiteral("proxy.buero.example"));
    QCOMPARE(used.first().port(), quint16(3128));
}

// A folder at the lock's name cannot be replaced by the lock file: the window says so, naming it,
// and the process ends before anything is loaded instead of going on unlocked.
void TestStartup::lockFileCannotBeUsed()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("A")));
    const QString lockFile = fixture->installFolder() + "kv_updater_2.lock";
    QVERIFY(QDir().mkpath(lockFile));
    const auto removeFolder = qScopeGuard([&lockFile] { QDir(lockFile).removeRecursively(); });
    const QString pointer = "/kvb_update/" + QString::number(thisYear + 1) + "/info_v2.bin";
    const int pointerRequests = server.requestCount(pointer);
    ModalScript script;
    script.ok();
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.titles(), QStringList{"Fehler:"});
    QVERIFY2(script.texts().value(0).startsWith("Die Sperrdatei der Installation kann nicht verwendet werden: "
                                                + lockFile + ": "),
             qPrintable(script.texts().value(0)));
    QVERIFY(window->endsProcess());
    QCOMPARE(window->exitStatus(), 1);
    QCOMPARE(server.requestCount(pointer), pointerRequests);
    QVERIFY(QFileInfo(lockFile).isDir());
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
