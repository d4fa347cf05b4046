#include "cataloguefixture.h"
#include "modalscript.h"
#include "nginxserver.h"
#include "serversettings.h"
#include "windowfixture.h"

#include <QDate>
#include <QDesktopServices>
#include <QPushButton>
#include <QTemporaryFile>
#include <QtTest>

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
    void versionRecord_data();
    void versionRecord();
    void installationFolderByMode_data();
    void installationFolderByMode();
    void helpOpensPageOverTls();

private:
    QJsonDocument sampleCatalogue(const QString& name) const;
    QStringList buttonTexts(MainWindow& window) const;

    NginxServer server;
    int thisYear = 0;
    std::unique_ptr<WindowFixture> fixture;
};

void TestStartup::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    qputenv("KV_EXTRA_CA_BUNDLE", server.caCertificatePath().toLocal8Bit());
    QVERIFY(installExtraCaCertificates());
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
    QCOMPARE(state.catalogueYear, thisYear + 1);
    QVERIFY(state.logView->isHidden());
    QCOMPARE(state.logView->toPlainText(), QString());
    QCOMPARE(state.componentBoxMap.size(), 1);
    QVERIFY(state.componentBoxMap.firstKey()->text().startsWith("Next:"));
    QCOMPARE(buttonTexts(*window), (QStringList{"Nach Updates suchen", "Update starten", "Beenden", "Hilfe"}));
    QVERIFY(!state.updateButton->isEnabled());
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
    QCOMPARE(state.catalogueYear, thisYear);
    // The first attempt's error line is dropped with the successful second attempt.
    QCOMPARE(state.logView->toPlainText(), QString());
    QVERIFY(state.logView->isHidden());
    QCOMPARE(state.componentBoxMap.size(), 1);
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
    QVERIFY(window->updaterState().componentBoxMap.isEmpty());
    QVERIFY(!window->updaterState().searchButton);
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
    UpdaterState& state = window->updaterState();
    QCOMPARE(buttonTexts(*window), (QStringList{"Beenden", "Hilfe"}));
    QVERIFY(!state.updateButton);
    QVERIFY(!state.searchButton);
    QVERIFY(!state.logView->isHidden());
    const QString log = state.logView->toPlainText();
    QVERIFY2(log.startsWith("Fehler beim Laden der Infodatei: https://127.0.0.1:1/kvb_update/"
                            + QString::number(thisYear) + "/info_v2.bin "), qPrintable(log));
    QVERIFY(state.mainProgressBar->isHidden());
}

void TestStartup::unreachableWithOfflineOption()
{
    const QString archive = fixture->root.filePath("My Update.dat");
    QVERIFY(fixture::writeArchive(archive, 2031, sampleCatalogue("Offline")));
    ModalScript script;
    auto window = fixture->open({"--offline", "\"" + archive + "\""});
    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.catalogueYear, 2031);
    QCOMPARE(state.componentBoxMap.size(), 1);
    QVERIFY(state.logView->isHidden());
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
    QCOMPARE(state.offlineArchivePath, archive);
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.catalogueYear, 2030);
    QCOMPARE(state.componentBoxMap.size(), 1);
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
    QCOMPARE(state.catalogueYear, 2029);
    QVERIFY(state.componentBoxMap.firstKey()->text().startsWith("Archive:"));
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
    const bool shown = window->updaterState().searchButton;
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
    auto second = fixture->open({"--offline", empty});
    QVERIFY(!second->updaterState().stagingFile);
    QVERIFY(second->updaterState().offlineLoaded);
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
}

void TestStartup::versionRecord()
{
    QFETCH(QString, record);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, entries);
    QFETCH(bool, bit64);
    if (!record.isEmpty())
        QVERIFY(writeFile(fixture->installFolder() + "versioninfo.dat", record.toUtf8()));
    const QString archive = fixture->root.filePath("a.dat");
    // Both bit widths, so the 64Bit box follows the flag.
    QVERIFY(fixture::writeArchive(archive, 2029, fixture::catalogue(QJsonArray{
        fixture::component("A", {{"bit64", true}}), fixture::component("B")})));
    ModalScript script;
    auto window = fixture->open(QStringList{"--offline", archive} + options);
    UpdaterState& state = window->updaterState();
    QTEST(state.installedEdition, "installed");
    QTEST(state.editionSelector->currentData().toInt(), "current"); // 0: no current entry
    QList<int> actual;
    for (int i = 0; i < state.editionSelector->count(); ++i)
        actual << state.editionSelector->itemData(i).toInt();
    QCOMPARE(actual, entries);
    QCOMPARE(state.bit64CheckBox->isChecked(), bit64);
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

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
