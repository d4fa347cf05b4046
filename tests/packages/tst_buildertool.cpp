/*
 * Starts the built command-line tool as a child process and judges it by its exit status, its
 * output and the files it leaves behind. initTestCase has to succeed first, since it sets the path
 * that every other test starts. Most tests go through run(), which sets the working folder so that
 * relative paths in arguments and configurations resolve there, and hands back the status and the
 * error text. Tests with their own configuration build in a temporary folder of their own, while
 * the sample build writes to the folder shared by the class.
 */
#include "catalogue.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// kv_update_builder as a release pipeline runs it: exit status and standard error only.
class TestBuilderTool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void helpExplainsTheTool();
    void buildsTheSampleFromTheRepositoryRoot();
    void failsWithTheMessage_data();
    void failsWithTheMessage();
    void warnsAboutAMissingSourceFolder();

private:
    // Returns the tool's exit status, or -1 when it did not start, did not finish in time or
    // crashed. No test expects -1, so each of these fails. errorOutput must not be null and is
    // left unchanged when the tool did not finish.
    int run(const QStringList& arguments, const QString& folder, QString* errorOutput,
            const QByteArray& listingFault = QByteArray());
    QString tool;
    // Removed with all its contents when the test object is destroyed.
    QTemporaryDir dir;
};

void TestBuilderTool::initTestCase()
{
    // KV_BIN_DIR has to be a string literal set by the build, because it is joined to the file
    // name at compile time.
    tool = QStringLiteral(KV_BIN_DIR "/kv_update_builder");
    QVERIFY(QFileInfo(tool).isExecutable());
    QVERIFY(dir.isValid());
}

// listingFault: paths containing it cannot be listed by the tool (the preloaded listing shim,
// inherited from this suite).
int TestBuilderTool::run(const QStringList& arguments, const QString& folder, QString* errorOutput,
                         const QByteArray& listingFault)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    if (!listingFault.isEmpty()) {
        // Starts from the suite's own environment, because setProcessEnvironment replaces
        // everything the child would inherit. With an empty set the preloaded shim would be lost
        // and the variable below would have no effect.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KV_LISTING_FAULT"), QString::fromUtf8(listingFault));
        process.setProcessEnvironment(environment);
    }
    process.start(tool, arguments);
    // Closes the tool's standard input, so that an attempt to read from it meets the end of the
    // input instead of waiting.
    process.closeWriteChannel();
    // False after two minutes, but also when the process never started.
    if (!process.waitForFinished(120000))
        return -1;
    *errorOutput = QString::fromLocal8Bit(process.readAllStandardError());
    // After a crash exitCode() has no meaning, so it is read only after a normal exit.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void TestBuilderTool::helpExplainsTheTool()
{
    // Does not use run(), because the help text is expected on standard output and run() returns
    // only the error output.
    QProcess process;
    process.start(tool, {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(process.readAllStandardOutput());
    for (const char* option : {"--conf", "--target", "--archive", "--no-archive", "--workers", "--verbose"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    QVERIFY(help.contains(QStringLiteral("Exit status")));
}

void TestBuilderTool::buildsTheSampleFromTheRepositoryRoot()
{
    // The checked-in sample, in place, as the README tells release engineers to run it.
    const QString out = dir.path() + QStringLiteral("/sample");
    QString errors;
    // The configuration path is relative to the source folder, the outputs are absolute paths into
    // the temporary folder, so the results do not land in the source tree.
    const int status = run({"--conf", "examples/sample/builder.xml", "--target", out + "/update",
                            "--archive", out + "/offline/kontovia_2027.dat"},
                           QStringLiteral(KV_SOURCE_DIR), &errors);
    QVERIFY2(status == 0, qPrintable(errors));
    QVERIFY(errors.contains(QStringLiteral("Die Updatedateien wurden erfolgreich erstellt.")));
    QVERIFY(!errors.contains(QStringLiteral("-->")));   // no traces without --verbose
    // info_v2.bin holds the file name of the catalogue body. The next step reads the file of that
    // name beside it and decodes the two together, the way from pointer to catalogue.
    const QByteArray pointer = readFile(out + "/update/info_v2.bin");
    QJsonDocument catalogue;
    QVERIFY(decodeServerCatalogue(pointer, readFile(out + "/update/" + QString::fromUtf8(pointer)), &catalogue));
    QCOMPARE(catalogue.object().value("data").toArray().size(), 2);
    // QFileInfo::size() is 0 for a file that does not exist, so this covers both a missing and an
    // empty file.
    QVERIFY(QFileInfo(out + "/offline/kontovia_2027.dat").size() > 0);
    QVERIFY(QFileInfo(out + "/offline/log.txt").size() > 0);
}

void TestBuilderTool::failsWithTheMessage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("configuration");   // written to conf.xml when not empty
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("listingFault");    // folders the tool cannot list; empty: none

    // In these rows status 2 stands for a command line that cannot be used, including a
    // configuration that is not there, and status 1 for a configuration or build that fails later.
    QTest::newRow("no --conf") << QStringList() << QByteArray() << 2 << "--conf is required" << QByteArray();
    QTest::newRow("missing configuration") << QStringList{"--conf", "nowhere.xml"} << QByteArray() << 2
                                           << "configuration not found: nowhere.xml" << QByteArray();
    QTest::newRow("malformed") << QStringList{"--conf", "conf.xml"} << QByteArray("<updater_document trgdir='t'>")
                               << 1 << "error: Fehler beim Laden der XML-Datei: conf.xml" << QByteArray();
    // The attribute is present but holds only a space, which must count as no target folder.
    QTest::newRow("empty trgdir") << QStringList{"--conf", "conf.xml"}
                                  << QByteArray("<updater_document trgdir=' '><group srcdir='.'/></updater_document>")
                                  << 1 << "error: Kein Zielordner" << QByteArray();
    QTest::newRow("unreadable file") << QStringList{"--conf", "conf.xml"}
                                     << QByteArray("<updater_document trgdir='out'><group srcdir='rel'/></updater_document>")
                                     << 1 << "error: Fehler beim Öffnen der Datei: rel/gone.txt" << QByteArray();
    // Refused whatever rights the test has; before, the folder became an empty entry and the build passed.
    QTest::newRow("unlistable folder") << QStringList{"--conf", "conf.xml"}
        << QByteArray("<updater_document trgdir='out'><group srcdir='locked'/></updater_document>")
        << 1 << "error: Fehler beim Öffnen des Ordners: locked/inner: Permission denied" << QByteArray("locked/inner");
    QTest::newRow("bad worker count") << QStringList{"--conf", "conf.xml", "--workers", "none"}
                                      << QByteArray("<updater_document trgdir='out'/>") << 2 << "--workers" << QByteArray();
}

void TestBuilderTool::failsWithTheMessage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, configuration);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QByteArray, listingFault);
    // Without the shim the variable changes nothing and the folder would be listed normally, so
    // the row would fail for the wrong reason.
    if (!listingFault.isEmpty() && !qgetenv("LD_PRELOAD").contains("listingshim"))
        QSKIP("needs the listing shim preloaded (Linux)");
    QTemporaryDir folder;
    // Rows without a configuration leave conf.xml out altogether.
    if (!configuration.isEmpty())
        QVERIFY(writeFile(folder.filePath("conf.xml"), configuration));
    QVERIFY(QDir().mkpath(folder.filePath("rel")));
    // A link to a target that is never created. Opening it fails even for a test run as root,
    // which taking away read rights would not ensure.
    QVERIFY(QFile::link(folder.filePath("missing"), folder.filePath("rel/gone.txt")));
    QVERIFY(writeFile(folder.filePath("locked/inner/file.txt"), "listed only when allowed"));
    QString errors;
    QCOMPARE(run(arguments, folder.path(), &errors, listingFault), status);
    QVERIFY2(errors.contains(message), qPrintable(errors));
    // A failed build must not leave the pointer file, or the target would look like a finished
    // update.
    QVERIFY(!QFileInfo::exists(folder.filePath("out/info_v2.bin")));
}

// A "srcdir" that does not exist describes an empty component, as allowed, but a release pipeline
// must see it: most likely the configuration has a typo.
void TestBuilderTool::warnsAboutAMissingSourceFolder()
{
    QTemporaryDir folder;
    // The first folder name has one "m" too many and does not exist; only the second is created
    // below.
    QVERIFY(writeFile(folder.filePath("conf.xml"),
                      "<updater_document trgdir='out'><group srcdir='programm'/><group srcdir='program'/></updater_document>"));
    QVERIFY(writeFile(folder.filePath("program/kontovia.exe"), "program"));
    QString errors;
    // A missing source folder is a warning only, so the status stays 0.
    QCOMPARE(run({"--conf", "conf.xml", "--no-archive"}, folder.path(), &errors), 0);
    QVERIFY2(errors.contains("kv_update_builder: warning: Der Quellordner wurde nicht gefunden: programm/\n"),
             qPrintable(errors));
    // Exactly one, so the folder that does exist gives no warning.
    QCOMPARE(errors.count("warning:"), 1);
    QVERIFY(errors.contains("Die Updatedateien wurden erfolgreich erstellt."));
    QVERIFY(QFileInfo::exists(folder.filePath("out/info_v2.bin")));
}

QTEST_GUILESS_MAIN(TestBuilderTool)
#include "tst_buildertool.moc"
