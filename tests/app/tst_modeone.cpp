/*
 * Runs the updater window through a build with real files in a fresh WindowFixture, then checks
 * the files on disk, the window's state and its exit status. Each test passes a configuration path
 * with --conf, in one case that of a file that does not exist. The build and its result box run
 * inside fixture.open(), so scripted answers, timers and key variables must be in place before
 * that call. After a successful build the same window loads the archive it wrote; a failed one
 * leaves endsProcess() set and shows no box.
 */
#include "modalscript.h"
#include "releasekeys.h"
#include "testsupport.h"
#include "windowfixture.h"

#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

// Mode 1: the window builds the update files, then shows the new archive's components.
class TestModeOne : public QObject
{
    Q_OBJECT
private slots:
    void buildsThenShowsArchive();
    void missingConfigurationEnds();
    void failedBuildEnds();
    void resultBoxWithoutParent();
    void signsWithTheKeyOfTheEnvironment();
    void unreadableSigningKeyEndsTheBuild();
    void cleanup();

private:
    QString writeConfiguration(const WindowFixture& fixture, const QString& targetFolder, bool withArchive) const;
};

// With withArchive false the trgfile attribute stays empty, so the configuration names no offline
// archive. The two groups become the two component boxes that the tests count.
QString TestModeOne::writeConfiguration(const WindowFixture& fixture, const QString& targetFolder,
                                        bool withArchive) const
{
    const QString release = QStringLiteral(KV_SOURCE_DIR "/examples/sample/release/");
    const QString archive = withArchive ? fixture.root.filePath("offline/update.dat") : QString();
    // The three-argument arg() fills its places in one pass: %3 is replaced in both groups, and a
    // percent sign inside a path is not taken for another place.
    const QString xml = QString(
        "<updater_document trgdir=\"%1\" trgfile=\"%2\" year=\"2033\" version=\"t\">"
        "<group name=\"Programm\" version=\"1\" type=\"\" srcdir=\"%3program\"/>"
        "<group name=\"Hilfe\" version=\"1\" type=\"help\" srcdir=\"%3docs\"/>"
        "</updater_document>").arg(targetFolder, archive, release);
    const QString path = fixture.root.filePath("builder.xml");
    writeFile(path, xml.toUtf8());
    return path;
}

void TestModeOne::buildsThenShowsArchive()
{
    WindowFixture fixture;
    const QString conf = writeConfiguration(fixture, fixture.root.filePath("update"), true);
    ModalScript script;
    script.ok();
    auto window = fixture.open({"--mode", "1", "--conf", conf});
    QCOMPARE(script.titles(), QStringList{"Ergebnis:"});
    QCOMPARE(script.texts(), QStringList{"Die Updatedateien wurden erfolgreich erstellt."});
    QVERIFY(!window->endsProcess());
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.offlineArchivePath, fixture.root.filePath("offline/update.dat"));
    QVERIFY(state.offlineLoaded);
    // 2033 is the year attribute of the configuration, so the catalogue on show comes from the
    // archive just built.
    QCOMPARE(state.catalogueYear, 2033);
    QCOMPARE(controls.componentBoxMap.size(), 2);
    QVERIFY(!state.stagedFileMap.isEmpty());
    QVERIFY(QFile::exists(fixture.root.filePath("update/info_v2.bin")));
}

void TestModeOne::missingConfigurationEnds()
{
    WindowFixture fixture;
    ModalScript script;
    auto window = fixture.open({"--mode", "1", "--conf", fixture.root.filePath("none.xml")});
    QVERIFY(window->endsProcess());
    // Status 2 means the configuration was not found; a build that starts and fails gives 1.
    QCOMPARE(window->exitStatus(), 2);
    QCOMPARE(script.seen().size(), 0);
    // A null log view shows that the run ended before the window created that control.
    QVERIFY(!window->controls().logView);
}

void TestModeOne::failedBuildEnds()
{
    WindowFixture fixture;
    // An empty target folder fails the build silently.
    const QString conf = writeConfiguration(fixture, QString(), false);
    ModalScript script;
    auto window = fixture.open({"--mode", "1", "--conf", conf});
    QVERIFY(window->endsProcess());
    QCOMPARE(window->exitStatus(), 1);
    QCOMPARE(script.seen().size(), 0);
}

void TestModeOne::resultBoxWithoutParent()
{
    WindowFixture fixture;
    const QString conf = writeConfiguration(fixture, fixture.root.filePath("update"), true);
    QString title;
    QString text;
    bool parentless = false;
    // The timer repeats because early ticks may find no box yet. It fires in the box's own event
    // loop, while open() has not returned. It is declared after the variables its lambda refers
    // to, so it is destroyed before them.
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A filled title marks the box as handled, so later ticks do nothing.
        if (!box || !title.isEmpty())
            return;
        title = box->windowTitle();
        text = box->text();
        // The parent has to be read before the click, which closes the box.
        parentless = box->parentWidget() == nullptr;
        box->button(QMessageBox::Ok)->click();
    });
    closer.start(20);
    auto window = fixture.open({"--mode", "1", "--conf", conf});
    QCOMPARE(title, QStringLiteral("Ergebnis:"));
    QCOMPARE(text, QStringLiteral("Die Updatedateien wurden erfolgreich erstellt."));
    QVERIFY(parentless);
    QCOMPARE(window->updaterState().offlineArchivePath, fixture.root.filePath("offline/update.dat"));
}

// QtTest calls this after each test, also after a failed one, so a key set by one test does not
// reach the next build.
void TestModeOne::cleanup()
{
    qunsetenv("KV_SIGN_KEY");
    qunsetenv("KV_TRUSTED_KEYS");
}

// An updater that trusts the release key takes the archive the window has just built.
void TestModeOne::signsWithTheKeyOfTheEnvironment()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    WindowFixture fixture;
    ReleaseKeyPair keys;
    QString error;
    QVERIFY2(makeReleaseKeyPair(fixture.root.filePath("release.pem"), &keys, &error), qPrintable(error));
    // One window plays both sides here: it signs with the private key and then checks its own
    // archive against the public key. Both variables must therefore be set before open().
    qputenv("KV_SIGN_KEY", keys.privateKeyPath.toLocal8Bit());
    qputenv("KV_TRUSTED_KEYS", keys.publicKeyBase64().toLatin1());
    const QString conf = writeConfiguration(fixture, fixture.root.filePath("update"), true);
    ModalScript script;
    script.ok();
    auto window = fixture.open({"--mode", "1", "--conf", conf});
    QCOMPARE(script.texts(), QStringList{"Die Updatedateien wurden erfolgreich erstellt."});
    QVERIFY(QFile::exists(fixture.root.filePath("update/info_v2.sig")));
    QVERIFY(QFile::exists(fixture.root.filePath("offline/update.dat.sig")));
    UpdaterState& state = window->updaterState();
    QVERIFY(!window->startup().statementRefused);
    QVERIFY(state.offlineLoaded);
    QVERIFY(state.verifiedRelease > 0);
    QCOMPARE(window->controls().componentBoxMap.size(), 2);
}

void TestModeOne::unreadableSigningKeyEndsTheBuild()
{
    WindowFixture fixture;
    qputenv("KV_SIGN_KEY", fixture.root.filePath("missing.pem").toLocal8Bit());
    // The archive is configured too, so a build that went on would leave both outputs, and the two
    // absence checks below mean something.
    const QString conf = writeConfiguration(fixture, fixture.root.filePath("update"), true);
    ModalScript script;
    auto window = fixture.open({"--mode", "1", "--conf", conf});
    QVERIFY(window->endsProcess());
    QCOMPARE(script.seen().size(), 0);
    // Nothing goes out unsigned.
    QVERIFY(!QFile::exists(fixture.root.filePath("update/info_v2.bin")));
    QVERIFY(!QFile::exists(fixture.root.filePath("offline/update.dat")));
}

QTEST_MAIN(TestModeOne)
#include "tst_modeone.moc"
