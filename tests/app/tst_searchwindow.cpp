#include "app/windowui.h"
#include "cataloguefixture.h"
#include "flow/runoutcome.h"
#include "flow/updatesearch.h"
#include "modalscript.h"
#include "nginxserver.h"
#include "windowfixture.h"

#include <QDate>
#include <QProgressBar>
#include <QtTest>

// "Nach Updates suchen" on the real window: its buttons, its log view and its message boxes. The
// search's own behaviour is tested on the scripted user side (tests/flow/tst_search.cpp).
class TestSearchWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void stoppedSearchDisablesUpdate();
    void resultBoxesAreTheOutcomes_data();
    void resultBoxesAreTheOutcomes();
    void installationBoxIsTheOutcome();
    void typeConflictBox_data();
    void typeConflictBox();
    void redLinesInTheLogView_data();
    void redLinesInTheLogView();
    void progressBarShowsPartsOfAnEntry_data();
    void progressBarShowsPartsOfAnEntry();

private:
    // Publishes one component with the files (targetpath -> body) and their payloads.
    bool publish(const QMap<QString, QByteArray>& files);
    QString payloadFile(const QByteArray& body) const;
    std::unique_ptr<MainWindow> openWindow();
    static QString logText(MainWindow& window) { return window.controls().logView->toPlainText(); }

    NginxServer server;
    int year = 0;
    std::unique_ptr<WindowFixture> fixture;
};

void TestSearchWindow::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(server, &error), qPrintable(error));
    year = QDate::currentDate().year() + 1;
}

void TestSearchWindow::cleanupTestCase()
{
    server.stop();
}

void TestSearchWindow::init()
{
    QDir(server.documentRoot() + "/kvb_update").removeRecursively();
    fixture = std::make_unique<WindowFixture>();
}

bool TestSearchWindow::publish(const QMap<QString, QByteArray>& files)
{
    QJsonArray entries;
    for (auto it = files.begin(); it != files.end(); ++it) {
        entries.append(fixture::fileEntry(it.key(), it.value()));
        if (!writeFile(payloadFile(it.value()), compressBuffer(it.value(), 9)))
            return false;
    }
    return fixture::publish(server.yearFolder(year), fixture::catalogue({fixture::component("A", {}, entries)}));
}

QString TestSearchWindow::payloadFile(const QByteArray& body) const
{
    return server.yearFolder(year) + "/" + payloadNameOfBody(body);
}

std::unique_ptr<MainWindow> TestSearchWindow::openWindow()
{
    ModalScript script;
    auto window = fixture->open({}, server.host());
    if (!script.seen().isEmpty())
        qWarning() << "unexpected boxes at start-up" << script.titles();
    return window;
}

// The button the flow enables after a search that found files is disabled again by one that stops.
void TestSearchWindow::stoppedSearchDisablesUpdate()
{
    QVERIFY(publish({{"a.txt", "current"}, {"b.txt", "the real body"}}));
    QVERIFY(fixture::writeDatedFile(fixture->installFolder() + "a.txt", "current"));
    auto window = openWindow();
    WindowControls& controls = window->controls();
    QVERIFY(!controls.updateButton->isEnabled());
    {
        ModalScript script;
        script.ok().ok();
        controls.searchButton->click();
        QCOMPARE(script.titles(), (QStringList{"Ergebnis:", "Ergebnis:"}));
        QCOMPARE(script.texts().value(1), QStringLiteral("1 Datei(en) (1.3e-05 MB) können aktualisiert werden."));
        QCOMPARE(script.unexpected(), 0);
    }
    QVERIFY(controls.updateButton->isEnabled());

    // The installed a.txt changes and its payload is gone: the second search stops at it.
    QVERIFY(writeFile(fixture->installFolder() + "a.txt", "changed body"));
    QVERIFY(QFile::remove(payloadFile("current")));
    ModalScript script;
    controls.searchButton->click();
    QCOMPARE(script.seen().size(), 0);
    QVERIFY2(logText(*window).startsWith("Fehler beim Laden der Datei: a.txt "), qPrintable(logText(*window)));
    QVERIFY(!controls.updateButton->isEnabled());
    QVERIFY(controls.searchButton->isEnabled());
    QVERIFY(controls.mainProgressBar->isHidden());
}

void TestSearchWindow::resultBoxesAreTheOutcomes_data()
{
    QTest::addColumn<QByteArray>("installed"); // b.txt's installed body; a.txt is current
    QTest::addColumn<int>("happened");
    QTest::addColumn<int>("files");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("one file to update") << QByteArray("old body") << int(RunOutcome::Happened::UpdatesAvailable) << 1
        << QStringList{"Es sind keine Fehler aufgetreten.", "1 Datei(en) (1.3e-05 MB) können aktualisiert werden."};
    QTest::newRow("all current") << QByteArray("the real body") << int(RunOutcome::Happened::UpToDate) << 0
        << QStringList{"Alle Dateien sind aktuell.", "Alle Dateien sind aktuell."};
}

// The search's result boxes are the window's outcome, as the search returned it.
void TestSearchWindow::resultBoxesAreTheOutcomes()
{
    QFETCH(QByteArray, installed);
    QFETCH(int, happened);
    QFETCH(int, files);
    QFETCH(QStringList, texts);
    QVERIFY(publish({{"a.txt", "current"}, {"b.txt", "the real body"}}));
    QVERIFY(fixture::writeDatedFile(fixture->installFolder() + "a.txt", "current"));
    QVERIFY(fixture::writeDatedFile(fixture->installFolder() + "b.txt", installed));
    auto window = openWindow();
    ModalScript script;
    script.ok().ok();
    window->controls().searchButton->click();
    const RunOutcome& outcome = window->outcome();
    QCOMPARE(int(outcome.happened), happened);
    QCOMPARE(outcome.reason, RunOutcome::Reason::None);
    QCOMPARE(outcome.files, files);
    QCOMPARE(outcome.release.catalogueYear, year);
    QCOMPARE(script.texts(), texts);
    QStringList made;
    for (const UserMessage& message : resultMessages(outcome)) {
        QCOMPARE(message.title, QStringLiteral("Ergebnis:"));
        made.append(message.text);
    }
    QCOMPARE(made, script.texts());
    QCOMPARE(script.unexpected(), 0);
}

// "Update starten" after the search: the window keeps the installation's outcome, and its result
// box is the one made from it.
void TestSearchWindow::installationBoxIsTheOutcome()
{
    QVERIFY(publish({{"a.txt", "current"}, {"b.txt", "the real body"}}));
    QVERIFY(fixture::writeDatedFile(fixture->installFolder() + "a.txt", "current"));
    auto window = openWindow();
    WindowControls& controls = window->controls();
    {
        ModalScript script;
        script.ok().ok();
        controls.searchButton->click();
        QCOMPARE(int(window->outcome().happened), int(RunOutcome::Happened::UpdatesAvailable));
    }
    ModalScript script;
    script.yes().ok();
    controls.updateButton->click();
    const RunOutcome& outcome = window->outcome();
    QCOMPARE(int(outcome.happened), int(RunOutcome::Happened::Installed));
    QCOMPARE(outcome.reason, RunOutcome::Reason::None);
    const QList<UserMessage> made = resultMessages(outcome);
    QCOMPARE(made.size(), 1);
    QCOMPARE(script.titles().mid(1), QStringList{made.first().title});
    QCOMPARE(script.texts().mid(1), QStringList{made.first().text});
    QCOMPARE(made.first().text, QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt."));
    QCOMPARE(script.unexpected(), 0);
    QCOMPARE(readFile(fixture->installFolder() + "b.txt"), QByteArray("the real body"));
}

void TestSearchWindow::typeConflictBox_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("plain") << "elster";
    // The type is the catalogue's text: shown as it is, never taken for HTML.
    QTest::newRow("markup") << "<b>elster</b>";
}

// The conflict is told in a real message box, and the window is left with the search usable only.
void TestSearchWindow::typeConflictBox()
{
    QFETCH(QString, type);
    QVERIFY(fixture::publish(server.yearFolder(year),
                             fixture::catalogue({fixture::component("A", {{"type", type.toUpper()}}),
                                                 fixture::component("B", {{"type", type}})})));
    auto window = openWindow();
    WindowControls& controls = window->controls();
    QCOMPARE(controls.componentBoxMap.size(), 2);
    for (QCheckBox* box : controls.componentBoxMap.keys())
        QVERIFY(box->isChecked());
    // As after an earlier search that found files: the conflict must not leave it usable.
    controls.updateButton->setEnabled(true);
    ModalScript script;
    script.ok();
    controls.searchButton->click();
    QCOMPARE(script.seen().size(), 1);
    QCOMPARE(script.seen().at(0).kind, QStringLiteral("information"));
    QCOMPARE(script.titles(), QStringList{"Info:"});
    const QString text = QStringLiteral("Es darf nur eine %1-Installation ausgewählt werden.").arg(type);
    QCOMPARE(script.texts(), QStringList{text});
    QCOMPARE(script.seen().at(0).shown, text);
    QCOMPARE(script.unexpected(), 0);
    QCOMPARE(logText(*window), QString());
    QVERIFY(!controls.mainProgressBar->isHidden());
    QVERIFY(controls.searchButton->isEnabled());
    QVERIFY(!controls.updateButton->isEnabled());
}

void TestSearchWindow::redLinesInTheLogView_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("plain name") << "missing.txt";
    // Paths are shown as they are: HTML is made of them only for the view, and made right.
    QTest::newRow("name with & and an entity") << "Vorlagen/A&B &lt;neu&gt;.dot";
}

// The log view shows the search's lines one under the other, the errors in red.
void TestSearchWindow::redLinesInTheLogView()
{
    QFETCH(QString, missing);
    const QString archive = fixture->root.filePath("update.dat");
    const QJsonArray entries{fixture::fileEntry("present.txt", "here"), fixture::fileEntry(missing, "gone")};
    QVERIFY(fixture::writeArchive(archive, year, fixture::catalogue({fixture::component("A", {}, entries)}),
                                  {{"here", 0, 0}}));
    // Unreachable server: the body missing from the archive cannot be fetched either.
    auto window = fixture->open({"--offline", archive});
    WindowControls& controls = window->controls();
    QVERIFY(window->updaterState().offlineLoaded);
    QVERIFY(controls.logView->isHidden());
    ModalScript script;
    controls.searchButton->click();
    QCOMPARE(script.seen().size(), 0);
    QVERIFY(!controls.logView->isHidden());
    const QStringList lines = logText(*window).split('\n');
    QCOMPARE(lines.size(), 2);
    const QString failed = "Fehler beim Laden der Datei: " + missing + " ";
    QVERIFY2(lines[0].startsWith(failed) && lines[0].size() > failed.size(), qPrintable(lines[0]));
    QCOMPARE(lines[1], QStringLiteral("Die Datei '%1' (0,1) befindet sich nicht im Offline-Update.").arg(missing));
    QVERIFY(controls.logView->toHtml().contains("#ff0000"));
    QVERIFY(!controls.updateButton->isEnabled());
}

// The flow's parts of an entry (bodies arriving) move the window's bar: one of few entries counts
// a thousand units in all, one of many counts its entries.
void TestSearchWindow::progressBarShowsPartsOfAnEntry_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("shown");
    QTest::newRow("20 entries, half of the third") << 2.5 << 20 << 1000 << 125;
    QTest::newRow("20 entries, all") << 20.0 << 20 << 1000 << 1000;
    QTest::newRow("3 entries, half of the first") << 0.5 << 3 << 999 << 166;
    QTest::newRow("3000 entries") << 7.5 << 3000 << 3000 << 7;
}

void TestSearchWindow::progressBarShowsPartsOfAnEntry()
{
    QFETCH(double, value);
    QFETCH(int, entries);
    QFETCH(int, range);
    QFETCH(int, shown);
    QWidget window;
    WindowControls controls;
    controls.mainProgressBar = new QProgressBar(&window);
    WindowUi ui(&window, controls);
    ui.setProgress(value, entries);
    QCOMPARE(controls.mainProgressBar->minimum(), 0);
    QCOMPARE(controls.mainProgressBar->maximum(), range);
    QCOMPARE(controls.mainProgressBar->value(), shown);
}

QTEST_MAIN(TestSearchWindow)
#include "tst_searchwindow.moc"
