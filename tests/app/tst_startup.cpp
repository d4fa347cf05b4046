/*
 * Opens the updater's window against a local HTTPS server, an offline archive or an unreachable
 * address, and checks what it has reached once open() returns. The server is started once for the
 * suite, while init() clears its published folder and builds a new WindowFixture before every test
 * function and data row. Cases publish catalogues or write files first, then queue answers in a
 * ModalScript, and only then open the window, because start-up runs its modal dialogs inside
 * open(). The dialogs seen, the window's state and controls, and the server's request counts then
 * tell which path was taken.
 */
#include "cataloguefixture.h"
#include "lockholder.h"
#include "modalscript.h"
#include "nginxserver.h"
#include "transfer/downloader.h"
#include "transfer/serversettings.h"
#include "windowfixture.h"

#include <QDate>
#include <QDesktopServices>
#include <QNetworkProxyFactory>
#include <QPushButton>
#include <QtTest>

#include <sys/stat.h>

// Records the URLs the window asks the system browser to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in order and with repeats, so comparing the whole list also catches a page opened
    // twice.
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this by name through the meta-object system, so it has to stay a slot
    // taking one QUrl, and its name must match the string given to setUrlHandler().
    void open(const QUrl& url) { urls.append(url); }
};

// The window's start-up: what it shows (component list, buttons, edition list, log view), the
// questions and file dialog it asks itself, its help button, and when the process ends at once.
// The start-up's own outcomes are tested below the window (tests/install/tst_startupflow.cpp and
// tst_startupcatalogue.cpp).
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void nextYearFolder();
    void onlyThisYearsFolder();
    void unreachableAndDeclined();
    void unreachableWithOfflineOption();
    void unreachableThenArchiveChosen();
    void archiveReplacesServerCatalogue();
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

    // Shared by all cases, so tests take a request count before opening the window and compare
    // with that instead of assuming zero.
    NginxServer server;
    int thisYear = 0;
    std::unique_ptr<WindowFixture> fixture;
};

void TestStartup::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    // Set before the certificates are installed and before any window opens, so that the HTTPS
    // requests can accept the server's own CA.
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
    // The assignment builds the new fixture before it destroys the old one. Windows are locals of
    // the test functions, so they are gone by then.
    fixture = std::make_unique<WindowFixture>();
}

// The component's name marks the catalogue: with "Next" in one folder and "This" in another, the
// text of the single component box shows which one was loaded.
QJsonDocument TestStartup::sampleCatalogue(const QString& name) const
{
    return fixture::catalogue(QJsonArray{fixture::component(name)});
}

// Searches the whole widget tree, hidden buttons included, so an unexpected extra button fails the
// comparison as surely as a missing one.
QStringList TestStartup::buttonTexts(MainWindow& window) const
{
    QStringList texts;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        texts << button->text();
    return texts;
}

// Both years are published, so this proves that next year's folder is preferred, not merely that
// it can be read.
void TestStartup::nextYearFolder()
{
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("Next")));
    QVERIFY(fixture::publish(server.yearFolder(thisYear), sampleCatalogue("This")));
    // Must exist before open(), which returns only when the start-up's dialogs are answered. With
    // no answers queued, it serves to show that no dialog appeared.
    ModalScript script;
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.seen().size(), 0);
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.catalogueYear, thisYear + 1);
    QVERIFY(controls.logView->isHidden());
    QCOMPARE(controls.logView->toPlainText(), QString());
    // Checked before firstKey(), which needs a non-empty map; a failing QCOMPARE leaves the
    // function here.
    QCOMPARE(controls.componentBoxMap.size(), 1);
    QVERIFY(controls.componentBoxMap.firstKey()->text().startsWith("Next:"));
    QCOMPARE(buttonTexts(*window), (QStringList{"Nach Updates suchen", "Update starten", "Beenden", "Hilfe"}));
    // The button exists but is disabled, as no search has run yet. After a declined offline update
    // it is not created at all, see unreachableAndDeclined().
    QVERIFY(!controls.updateButton->isEnabled());
    QCOMPARE(window->size(), QSize(800, 600));
    QCOMPARE(window->windowTitle(), QStringLiteral("Kontovia Aktualisierung Version 2.0"));
}

// init() has emptied the server, so the request for next year's folder fails and start-up falls
// back to this year's.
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
    // Both pointers are null in this state, not just disabled buttons, so code that uses them has
    // to allow for that.
    QVERIFY(!controls.updateButton);
    QVERIFY(!controls.searchButton);
    QVERIFY(!controls.logView->isHidden());
    const QString log = controls.logView->toPlainText();
    // The log opens with this year's address although next year's is tried first: the last
    // attempt's error is the one at the top. The text after the address is not compared.
    QVERIFY2(log.startsWith("Fehler beim Laden der Infodatei: https://127.0.0.1:1/kvb_update/"
                            + QString::number(thisYear) + "/info_v2.bin "), qPrintable(log));
    QVERIFY(controls.mainProgressBar->isHidden());
}

void TestStartup::unreachableWithOfflineOption()
{
    const QString archive = fixture->root.filePath("My Update.dat");
    QVERIFY(fixture::writeArchive(archive, 2031, sampleCatalogue("Offline")));
    ModalScript script;
    // The path contains a space and is passed with literal quotation marks around it; start-up has
    // to strip them to find the archive.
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
    // For a file dialog the script records the name filter as its text.
    QCOMPARE(script.seen().at(1).text, QStringLiteral("Offline-Update-Datei (*.dat)"));
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.offlineArchivePath, archive);
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.catalogueYear, 2030);
    QCOMPARE(controls.componentBoxMap.size(), 1);
}

// The server offers a newer catalogue and is reachable, yet the archive given on the command line
// wins, even with the older year 2029.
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










// The record's second line is the edition and its fifth the 64-bit flag. Without a usable record
// the installed edition is -1, the selector stands on 3 and all six editions are offered.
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
    // Line two gives edition 4, so only the even editions 2, 4 and 6 are offered; the 1 in line
    // five ticks the 64-bit box.
    QTest::newRow("full record") << "2017\r\n4\r\n1\r\n0\r\n1" << QStringList{} << 4 << 4 << QList<int>{2, 4, 6} << true;
    QTest::newRow("fifth line beats --bit") << "2017\r\n1\r\n1\r\n0\r\n0" << QStringList{"--bit", "64"} << 1 << 1
                                            << QList<int>{1, 3, 5} << false;
    // With no fifth line the record says nothing about the bit width, so the option's 64 stands.
    QTest::newRow("four lines keep --bit") << "2017\n5\n1\n0" << QStringList{"--bit", "64"} << 5 << 5
                                           << QList<int>{1, 3, 5} << true;
    // 9 is not among the six editions, so the whole record counts as absent.
    QTest::newRow("edition 9") << "2017\r\n9\r\n1\r\n0" << QStringList{} << -1 << 3 << all << false;
    // A valid edition 4 does not help here: three lines are too few, and the record is ignored as
    // a whole.
    QTest::newRow("three lines") << "2017\r\n4\r\n1" << QStringList{} << -1 << 3 << all << false;
    // The option's 5 also decides the list: the odd editions are offered, although the record's 2
    // is even. Without a record, as in the next row, --product leaves the list complete.
    QTest::newRow("product overrides record") << "2017\r\n2\r\n1\r\n0" << QStringList{"--product", "5"} << 5 << 5
                                              << QList<int>{1, 3, 5} << false;
    QTest::newRow("product without record") << QString() << QStringList{"--product", "4"} << 4 << 4 << all << false;
    // Text that is no number becomes edition 0, which matches no entry; the selector then has no
    // current data, and toInt() turns that into 0.
    QTest::newRow("product abc") << QString() << QStringList{"--product", "abc"} << 0 << 0 << all << false;
    // Opening a FIFO for reading normally blocks until a writer appears, so a start-up that did so
    // would hang here. It has to be treated like a missing record.
    QTest::newRow("a FIFO, not waited for") << "<fifo>" << QStringList{} << -1 << 3 << all << false;
}

void TestStartup::versionRecord()
{
    QFETCH(QString, record);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, entries);
    QFETCH(bool, bit64);
    const QString recordPath = fixture->installFolder() + "versioninfo.dat";
    // "<fifo>" is a marker for this function, not file content; an empty record means that no file
    // is written.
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
    // QTEST compares with the named column of the current row, which is why "installed" and
    // "current" are not fetched above.
    QTEST(state.installedEdition, "installed");
    QTEST(controls.editionSelector->currentData().toInt(), "current"); // 0: no current entry
    QList<int> actual;
    for (int i = 0; i < controls.editionSelector->count(); ++i)
        actual << controls.editionSelector->itemData(i).toInt();
    // The order counts too: the full list is 1, 3, 5, 2, 4, 6, odd editions before even ones.
    QCOMPARE(actual, entries);
    QCOMPARE(controls.bit64CheckBox->isChecked(), bit64);
}

// Mode 2 takes the folder above the program's, mode 3 the one two levels above, and the unknown
// mode 7 behaves like 2. All three rows therefore end at "install/".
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
    // The window reports a canonical path, so the expected one must be resolved as well; otherwise
    // a temporary folder behind a symbolic link would not match.
    const QString canonicalRoot = QFileInfo(fixture->root.path()).canonicalFilePath();
    QCOMPARE(window->installationFolder(), canonicalRoot + "/" + expected);

    // A program folder that does not exist gives an empty installation folder, not a path guessed
    // from the text.
    auto missing = fixture->open({"--offline", archive}, WindowFixture::unreachableHost(), "/nonexistent/a/b");
    QCOMPARE(missing->installationFolder(), QString());
}

void TestStartup::helpOpensPageOverTls()
{
    UrlRecorder recorder;
    // Keeps the click from starting a real browser. Only https is redirected, so a help page on
    // plain http would leave the recorder's list empty.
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
    // The wait appears in the message below: 2000 ms becomes "2 Sekunden".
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
    // The early ends differ in status: 6 for a held lock, 12 for updates switched off by policy, 1
    // for an unusable lock file.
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
    // A second holder must fail while the window is open; once the window is destroyed the same
    // file can be locked again. The lock thus lasts as long as the window.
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
    // The window still exists at this point, so getting the lock shows that it never took it.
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
    // Compares the whole log: the refusal is its only line and stays although this year's
    // catalogue loaded, unlike the failed attempt's error in onlyThisYearsFolder().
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
    // The proxy factory is process-wide and would carry over into later cases. Declared before the
    // window, the guard runs after the window is destroyed, even when a check fails early.
    const auto restore = qScopeGuard([] { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); });
    ModalScript script;
    auto window = fixture->open({});
    // Asks Qt which proxy a request to this address would get; nothing is sent.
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
    // Runs on every way out, including a failed check, since QVERIFY and QCOMPARE return from the
    // function.
    const auto removeFolder = qScopeGuard([&lockFile] { QDir(lockFile).removeRecursively(); });
    const QString pointer = "/kvb_update/" + QString::number(thisYear + 1) + "/info_v2.bin";
    const int pointerRequests = server.requestCount(pointer);
    ModalScript script;
    script.ok();
    auto window = fixture->open({}, server.host());
    QCOMPARE(script.titles(), QStringList{"Fehler:"});
    // value(0) yields an empty string if no dialog appeared, so the check fails normally instead
    // of reading past the list. The reason after the path is left open.
    QVERIFY2(script.texts().value(0).startsWith("Die Sperrdatei der Installation kann nicht verwendet werden: "
                                                + lockFile + ": "),
             qPrintable(script.texts().value(0)));
    QVERIFY(window->endsProcess());
    QCOMPARE(window->exitStatus(), 1);
    QCOMPARE(server.requestCount(pointer), pointerRequests);
    // The folder must survive: start-up may not delete what stands in the lock file's place.
    QVERIFY(QFileInfo(lockFile).isDir());
}

// The Q_OBJECT classes are defined in this source file, so the generated moc code has to be
// included after them.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
