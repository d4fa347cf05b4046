#include "cataloguefixture.h"
#include "flow/updatesearch.h"
#include "modalscript.h"
#include "nginxserver.h"
#include "windowfixture.h"

#include <QDate>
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
    void typeConflictBox();
    void redLinesInTheLogView();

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

// The conflict is told in a real message box, and the window is left with the search usable only.
void TestSearchWindow::typeConflictBox()
{
    QVERIFY(fixture::publish(server.yearFolder(year),
                             fixture::catalogue({fixture::component("A", {{"type", "ELSTER"}}),
                                                 fixture::component("B", {{"type", "elster"}})})));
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
    QCOMPARE(script.texts(), QStringList{"Es darf nur eine elster-Installation ausgewählt werden."});
    QCOMPARE(script.unexpected(), 0);
    QCOMPARE(logText(*window), QString());
    QVERIFY(!controls.mainProgressBar->isHidden());
    QVERIFY(controls.searchButton->isEnabled());
    QVERIFY(!controls.updateButton->isEnabled());
}

// The log view shows the search's lines one under the other, the errors in red.
void TestSearchWindow::redLinesInTheLogView()
{
    const QString archive = fixture->root.filePath("update.dat");
    const QJsonArray entries{fixture::fileEntry("present.txt", "here"), fixture::fileEntry("missing.txt", "gone")};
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
    QVERIFY2(lines[0].startsWith("Fehler beim Laden der Datei: missing.txt ") && lines[0].size() > 41,
             qPrintable(lines[0]));
    QCOMPARE(lines[1], QStringLiteral("Die Datei 'missing.txt' (0,1) befindet sich nicht im Offline-Update."));
    QVERIFY(controls.logView->toHtml().contains("#ff0000"));
    QVERIFY(!controls.updateButton->isEnabled());
}

QTEST_MAIN(TestSearchWindow)
#include "tst_searchwindow.moc"
