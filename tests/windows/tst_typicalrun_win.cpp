#include "app/mainwindow.h"
#include "modalscript.h"
#include "transfer/serversettings.h"

#include <QDir>
#include <QtTest>

// The window as a customer sees it on Windows, through one typical run: "Nach Updates suchen"
// finds the two changed files of the sample release on the local server (HTTPS, the test CA in
// KV_EXTRA_CA_BUNDLE), "Update starten" installs them, the success box closes the run.
// typicalrun_win.sh prepares the server and the installation and checks the files afterwards:
//   KV_TEST_ROOT     folder with install/ (the older release) and install/Updater/
//   KV_TEST_SERVER   host:port of the server
//   KV_TEST_SCREENSHOT   where to save a picture of the window after the run (optional)
class TestTypicalRunWin : public QObject
{
    Q_OBJECT
private slots:
    void searchAndInstall();
};

void TestTypicalRunWin::searchAndInstall()
{
    const QString root = QDir::fromNativeSeparators(qEnvironmentVariable("KV_TEST_ROOT"));
    const QString host = qEnvironmentVariable("KV_TEST_SERVER");
    QVERIFY2(!root.isEmpty() && !host.isEmpty(), "run through typicalrun_win.sh");
    QString error;
    QVERIFY2(installExtraCaCertificates(&error), qPrintable(error));

    StartupContext context;
    context.arguments = QStringList{"kv_updater_2", "--product", "3", "--bit", "64"};
    context.executableFolder = root + "/install/Updater";
    context.serverHost = host;
    context.helpHost = QStringLiteral("help.example.test");
    auto script = std::make_unique<ModalScript>();
    MainWindow window(context);
    QVERIFY(!window.endsProcess());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(script->seen().size(), 0);
    WindowControls& controls = window.controls();

    script->ok().ok();
    controls.searchButton->click();
    QCOMPARE(script->texts().value(0), QStringLiteral("Es sind keine Fehler aufgetreten."));
    QVERIFY2(script->texts().value(1).startsWith("2 Datei(en)"), qPrintable(script->texts().join(" | ")));
    QCOMPARE(script->unexpected(), 0);
    script.reset();
    QVERIFY(controls.updateButton->isEnabled());

    ModalScript run;
    run.yes().ok();
    controls.updateButton->click();
    QCOMPARE(run.titles(), (QStringList{"Bestätigung:", "Ergebnis:"}));
    // The German Qt texts are loaded: the question's buttons read as on a German Windows.
    QCOMPARE(run.seen().value(0).buttons, (QStringList{"&Ja", "&Nein"}));
    QCOMPARE(run.texts().last(), QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt."));
    QCOMPARE(run.unexpected(), 0);
    QVERIFY(controls.logView->toPlainText().contains("2 Datei(en) wurden aktualisiert."));

    const QString screenshot = QDir::fromNativeSeparators(qEnvironmentVariable("KV_TEST_SCREENSHOT"));
    if (!screenshot.isEmpty())
        QVERIFY(window.grab().save(screenshot));
}

QTEST_MAIN(TestTypicalRunWin)
#include "tst_typicalrun_win.moc"
