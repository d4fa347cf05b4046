/*
 * Checks restartElevated from the question to the process it starts. useLauncher puts a small file
 * in place of the system's elevation tool and points KV_ELEVATION_LAUNCHER at it; the tests then
 * compare the boxes shown, the number of quit requests and, after a successful start, the
 * arguments that reached the launcher. The state, the counter and the temporary folder are
 * members, so init has to renew them before each data row.
 */
#include "install/elevatedrestart.h"

#include "scriptedui.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The elevation launcher is replaced by a script that records the argument vector it receives,
// one value a line.
class TestElevatedRestart : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void argumentsAsReceived_data();
    void argumentsAsReceived();
    void declined();
    void launcherFails_data();
    void launcherFails();

private:
    QString useLauncher(const QByteArray& content, QFile::Permissions permissions);

    std::unique_ptr<QTemporaryDir> dir;
    UpdaterState state;
    int quitRequests = 0;
};

void TestElevatedRestart::init()
{
    dir = std::make_unique<QTemporaryDir>();
    state = UpdaterState();
    // The space in the folder name shows whether the program path reaches the launcher as one
    // argument. The folder itself is not created.
    state.executableFolder = dir->filePath("Kontovia 2027/updater");
    quitRequests = 0;
    setQuitRequest([this] { ++quitRequests; });
}

void TestElevatedRestart::cleanup()
{
    setQuitRequest({});
    qunsetenv("KV_ELEVATION_LAUNCHER");
}

// Returns the path where a recording script is expected to leave its list, or an empty string if
// the launcher could not be set up. Nothing is written to that path here; the script's content has
// to do it.
QString TestElevatedRestart::useLauncher(const QByteArray& content, QFile::Permissions permissions)
{
    const QString path = dir->filePath("launcher");
    if (!writeFile(path, content) || !QFile::setPermissions(path, permissions))
        return QString();
    // The setting is a command line, so a path with spaces is quoted.
    qputenv("KV_ELEVATION_LAUNCHER", "\"" + QFile::encodeName(path) + "\"");
    return dir->filePath("argv.txt");
}

void TestElevatedRestart::argumentsAsReceived_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("offlineArchive");
    QTest::addColumn<int>("edition");
    QTest::addColumn<QStringList>("parameters");
    // With mode 2 and no archive, neither --mode nor --offline is passed.
    QTest::newRow("server catalogue") << 2 << QString() << 3 << QStringList{"--product", "3"};
    QTest::newRow("archive path with spaces") << 2 << "/srv/Kontovia Updates/offline 2027.dat" << 1
        << QStringList{"--product", "1", "--offline", "/srv/Kontovia Updates/offline 2027.dat"};
    // Quotes and "--" in the path must not turn into options of the elevated process.
    const QString hostile = "/srv/x\" --mode 1 --conf \"evil.xml\" -- \"/kv update.dat";
    QTest::newRow("archive path with quotes and --") << 2 << hostile << 5
        << QStringList{"--product", "5", "--offline", hostile};
    // The order is part of the check: product, then mode, then archive.
    QTest::newRow("mode 3 is passed on") << 3 << "/srv/offline.dat" << 3
        << QStringList{"--product", "3", "--mode", "3", "--offline", "/srv/offline.dat"};
    QTest::newRow("mode 1 is not passed on") << 1 << QString() << 1 << QStringList{"--product", "1"};
}

void TestElevatedRestart::argumentsAsReceived()
{
    QFETCH(int, mode);
    QFETCH(QString, offlineArchive);
    QFETCH(int, edition);
    QFETCH(QStringList, parameters);
    // Each argument goes on a line of its own, so spaces inside one stay visible as such. The list
    // is written beside the launcher first and then moved, which keeps the waiting test from
    // reading half of it.
    const QString record = useLauncher(
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\" && mv \"$0.tmp\" \""
            + QFile::encodeName(dir->filePath("argv.txt")) + "\"\n",
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!record.isEmpty());
    state.offlineArchivePath = offlineArchive;
    state.mode = mode;

    ScriptedUi script;
    script.yes();
    QVERIFY(restartElevated(state, script, edition));
    QCOMPARE(script.titles(), QStringList{"Bestätigung:"});
    QCOMPARE(script.texts(), QStringList{
        "Es sind Fehler aufgetreten.\r\nSofern diese auf fehlenden Benutzerrechten basieren, kann das Programm "
        "erneut mit höheren Benutzerrechten gestartet werden.\r\n\r\nWollen Sie dies tun?"});
    QCOMPARE(quitRequests, 1);
    // The launcher runs detached; its record appears complete in one rename.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
    const QStringList received = QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(received, QStringList{dir->filePath("Kontovia 2027/updater/kv_updater_2")} + parameters);
}

void TestElevatedRestart::declined()
{
    // "$0" is the launcher's own path, so a start would leave launcher.ran behind.
    const QString record = useLauncher("#!/bin/sh\ntouch \"$0.ran\"\n",
                                       QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ScriptedUi script;
    script.no();
    QVERIFY(!restartElevated(state, script, 3));
    QCOMPARE(script.titles(), QStringList{"Bestätigung:"});
    QCOMPARE(quitRequests, 0);
    QVERIFY(!QFile::exists(dir->filePath("launcher.ran")));
}

void TestElevatedRestart::launcherFails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // Two ways to fail: the path leads nowhere, or the file may be executed but is neither a
    // script nor a program the system can load.
    QTest::newRow("launcher missing") << "missing" << "No such file or directory";
    QTest::newRow("launcher cannot run") << "garbage" << "Exec format error";
}

void TestElevatedRestart::launcherFails()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    if (kind == "missing")
        qputenv("KV_ELEVATION_LAUNCHER", QFile::encodeName("\"" + dir->filePath("no launcher here") + "\""));
    else
        QVERIFY(!useLauncher(QByteArray("\x7f\x01\x02\x03 not a program"),
                             QFile::ReadOwner | QFile::ExeOwner).isEmpty());
    ScriptedUi script;
    script.yes().ok();
    // The result is true although nothing was started: it reports that the user agreed. Whether
    // the start worked shows in the quit requests, which stay at 0 here so that the running
    // program is kept.
    QVERIFY(restartElevated(state, script, 3));
    QCOMPARE(script.titles(), (QStringList{"Bestätigung:", "Fehler:"}));
    QCOMPARE(script.seen().at(1).kind, QStringLiteral("information"));
    // The notice names the updater that should have been started, not the launcher that failed.
    QCOMPARE(script.texts().at(1), reason + "\r\n" + dir->filePath("Kontovia 2027/updater/kv_updater_2"));
    QCOMPARE(quitRequests, 0);
}

QTEST_MAIN(TestElevatedRestart)
#include "tst_elevatedrestart.moc"
