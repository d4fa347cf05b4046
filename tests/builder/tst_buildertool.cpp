/*
 * Runs the builder executable as a separate process and judges it by its exit status, its messages
 * and the files it leaves. initTestCase() finds the executable once, run() starts it in a given
 * folder and returns the status with the text from standard error, and the tests then look at the
 * output folders. In the cases here, status 0 is a finished build, 1 a build that failed, and 2 a
 * command line, or a key or key list it names, that was rejected. Most tests work in temporary
 * folders of their own, so they do not depend on each other's output.
 */
#include "core/sha256.h"
#include "packages/catalogue.h"
#include "packages/releasestatement.h"
#include "releasekeys.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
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
    void refusesWhatTheReleaseMustNotCarry();
    void signsTheRelease_data();
    void signsTheRelease();
    void unsignedBuildWritesNoStatement();
    void previousReleasesGiveDeltas();

private:
    // Returns the exit code, or -1 when the tool did not start, did not finish in time or crashed.
    // No test expects -1, so such a run fails the comparison by itself.
    int run(const QStringList& arguments, const QString& folder, QString* errorOutput,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    QString tool;
    QTemporaryDir dir;
};

// QtTest calls this once before the first test. If a check fails, the tests are not run, which is
// better than having each of them fail with -1 from run().
void TestBuilderTool::initTestCase()
{
    tool = QStringLiteral(KV_BIN_DIR "/kv_update_builder");
#ifdef Q_OS_WIN
    tool += QLatin1String(".exe");
#endif
    QVERIFY(QFileInfo(tool).isExecutable());
    QVERIFY(dir.isValid());
}

// The arguments go to the process as a list without a shell, so spaces and special characters need
// no quoting. Relative paths in them are resolved by the tool against the given folder. When the
// process does not finish, errorOutput keeps what it held before.
int TestBuilderTool::run(const QStringList& arguments, const QString& folder, QString* errorOutput,
                         const QProcessEnvironment& environment)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessEnvironment(environment);
    process.start(tool, arguments);
    // Ends the tool's standard input at once, so a read from it sees the end of the file instead
    // of waiting until the timeout.
    process.closeWriteChannel();
    // Two minutes. The result is also false when the program could not be started at all.
    if (!process.waitForFinished(120000))
        return -1;
    // UTF-8 on every system; lines end in CR LF on Windows.
    *errorOutput = QString::fromUtf8(process.readAllStandardError()).remove(QLatin1Char('\r'));
    // The exit code means something only after a normal exit; after a crash it must not be
    // mistaken for a status of the tool.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Starts the process itself because help goes to standard output, while run() hands back standard
// error only. The option names are plain ASCII, so the local encoding does not matter to the
// search.
void TestBuilderTool::helpExplainsTheTool()
{
    QProcess process;
    process.start(tool, {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromLocal8Bit(process.readAllStandardOutput());
    for (const char* option : {"--conf", "--target", "--archive", "--no-archive", "--workers", "--verbose",
                               "--sign-key", "--release-number", "--expires-in-days", "--previous", "KV_SIGN_KEY",
                               "--archive-expires-in-days", "--key-list", "--sign-key-list", "--root-key"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    QVERIFY(help.contains(QStringLiteral("Exit status")));
}

void TestBuilderTool::buildsTheSampleFromTheRepositoryRoot()
{
    // The checked-in sample, in place, as docs/vendors.md tells release engineers to run it.
    const QString out = dir.path() + QStringLiteral("/sample");
    // The tool runs in the source folder, where the sample's relative path resolves, but both
    // outputs are absolute paths in the temporary folder, so the checkout does not receive them.
    QString errors;
    const int status = run({"--conf", "examples/sample/builder.xml", "--target", out + "/update",
                            "--archive", out + "/offline/kontovia_2027.dat"},
                           QStringLiteral(KV_SOURCE_DIR), &errors);
    QVERIFY2(status == 0, qPrintable(errors));
    QVERIFY(errors.contains(QStringLiteral("Die Updatedateien wurden erfolgreich erstellt.")));
    QVERIFY(!errors.contains(QStringLiteral("-->")));   // no traces without --verbose
    // The pointer's text is the name of the catalogue file beside it. The decoder gets both, so
    // pointer and catalogue are checked as a pair.
    const QByteArray pointer = readFile(out + "/update/info_v2.bin");
    QJsonDocument catalogue;
    QVERIFY(decodeServerCatalogue(pointer, readFile(out + "/update/" + QString::fromUtf8(pointer)), &catalogue));
    QCOMPARE(catalogue.object().value("data").toArray().size(), 2);
    QVERIFY(QFileInfo(out + "/offline/kontovia_2027.dat").size() > 0);
    QVERIFY(QFileInfo(out + "/offline/log.txt").size() > 0);
}

// Each row gives a command line, the content of conf.xml and the status and message expected. The
// message only has to occur somewhere in standard error, so a row can stop before a part that
// changes from run to run, such as the temporary path after "Ziel ".
void TestBuilderTool::failsWithTheMessage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("configuration");   // written to conf.xml when not empty
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("listingFault");    // folders the tool cannot list; empty: none

    QTest::newRow("no --conf") << QStringList() << QByteArray() << 2 << "--conf is required" << QByteArray();
    QTest::newRow("missing configuration") << QStringList{"--conf", "nowhere.xml"} << QByteArray() << 2
                                           << "configuration not found: nowhere.xml" << QByteArray();
    // The element is never closed, so the file exists and can be read but is not well-formed XML.
    // This counts as a failed build (1), while a file that is not there counts as a wrong argument
    // (2).
    QTest::newRow("malformed") << QStringList{"--conf", "conf.xml"} << QByteArray("<updater_document trgdir='t'>")
                               << 1 << "error: Fehler beim Laden der XML-Datei: conf.xml" << QByteArray();
    // The attribute is present but holds only a space, which must count as no target folder.
    QTest::newRow("empty trgdir") << QStringList{"--conf", "conf.xml"}
                                  << QByteArray("<updater_document trgdir=' '><group srcdir='.'/></updater_document>")
                                  << 1 << "error: Kein Zielordner" << QByteArray();
    // Before, it failed the build only after the other payloads were written.
    QTest::newRow("dangling link") << QStringList{"--conf", "conf.xml"}
                                   << QByteArray("<updater_document trgdir='out'><group srcdir='rel'/></updater_document>")
                                   << 1 << "error: Der Link führt ins Leere: rel/gone.txt: Ziel " << QByteArray();
    // Refused whatever rights the test has; before, the folder became an empty entry and the build passed.
    QTest::newRow("unlistable folder") << QStringList{"--conf", "conf.xml"}
        << QByteArray("<updater_document trgdir='out'><group srcdir='locked'/></updater_document>")
        << 1 << "error: Fehler beim Öffnen des Ordners: locked/inner: Permission denied" << QByteArray("locked/inner");
    QTest::newRow("bad worker count") << QStringList{"--conf", "conf.xml", "--workers", "none"}
                                      << QByteArray("<updater_document trgdir='out'/>") << 2 << "--workers" << QByteArray();
    QTest::newRow("release number without a key") << QStringList{"--conf", "conf.xml", "--release-number", "7"}
        << QByteArray("<updater_document trgdir='out'/>") << 2 << "need a signing key" << QByteArray();
    // conf.xml serves as the key file: it exists and can be read, so the message must be about its
    // content. The next row covers a key file that is not there.
    QTest::newRow("signing key that is no key") << QStringList{"--conf", "conf.xml", "--sign-key", "conf.xml"}
        << QByteArray("<updater_document trgdir='out'/>") << 2 << "no PEM private key in conf.xml" << QByteArray();
    QTest::newRow("missing signing key") << QStringList{"--conf", "conf.xml", "--sign-key", "none.pem"}
        << QByteArray("<updater_document trgdir='out'/>") << 2 << "cannot read the signing key none.pem" << QByteArray();
    QTest::newRow("key list without a key") << QStringList{"--conf", "conf.xml", "--key-list", "keys_v2.bin"}
        << QByteArray("<updater_document trgdir='out'/>") << 2 << "need a signing key" << QByteArray();
    // In this row and the next, conf.xml holds the text of a key list and not a configuration; the
    // test writes the column to that name whatever it contains.
    QTest::newRow("key list signed by no root key") << QStringList{"--sign-key-list", "conf.xml", "--target", "out"}
        << QByteArray("version 1\n") << 2 << "--sign-key-list needs at least one --root-key" << QByteArray();
    // conf.xml is named as the root key too and is no key either, yet the fault in the list's
    // first line is the one that must be reported.
    QTest::newRow("key list text without a version") << QStringList{"--sign-key-list", "conf.xml", "--target", "out",
                                                                    "--root-key", "conf.xml"}
        << QByteArray("valid abc\n") << 2 << "conf.xml, line 1: expected" << QByteArray();
}

// Each row gets a fresh folder with the same things in it: conf.xml if the row has content for it,
// a dangling link under rel and a file under locked/inner. Only a row whose configuration names
// rel or locked as its source has to do with them.
void TestBuilderTool::failsWithTheMessage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, configuration);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QByteArray, listingFault);
    // Without the shim the folder would be listed normally and the build would succeed, so the row
    // can only be skipped.
    if (!listingFault.isEmpty() && !qgetenv("LD_PRELOAD").contains("listingshim"))
        QSKIP("needs the listing shim preloaded (Linux)");
#ifdef Q_OS_WIN
    if (qstrcmp(QTest::currentDataTag(), "dangling link") == 0)
        QSKIP("QFile::link makes a shortcut on Windows, not a dangling link");
#endif
    QTemporaryDir folder;
    if (!configuration.isEmpty())
        QVERIFY(writeFile(folder.filePath("conf.xml"), configuration));
    // The folder has to exist first, as QFile::link does not create the folders leading to the
    // link.
    QVERIFY(QDir().mkpath(folder.filePath("rel")));
    // "missing" is not created anywhere in this folder, which is what makes the link dangle.
    QVERIFY(QFile::link(folder.filePath("missing"), folder.filePath("rel/gone.txt")));
    QVERIFY(writeFile(folder.filePath("locked/inner/file.txt"), "listed only when allowed"));
    QString errors;
    // Paths containing listingFault cannot be listed by the tool (the preloaded listing shim,
    // inherited from this suite).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variable is set for the tool's process alone; the environment of the test itself stays
    // as it is.
    if (!listingFault.isEmpty())
        environment.insert(QStringLiteral("KV_LISTING_FAULT"), QString::fromUtf8(listingFault));
    QCOMPARE(run(arguments, folder.path(), &errors, environment), status);
    QVERIFY2(errors.contains(message), qPrintable(errors));
    // Whatever the reason for the failure, no pointer file may appear, so nothing leads a client
    // to a half-written release.
    QVERIFY(!QFileInfo::exists(folder.filePath("out/info_v2.bin")));
}

// A "srcdir" that does not exist describes an empty component, as allowed, but a release pipeline
// must see it: most likely the configuration has a typo.
void TestBuilderTool::warnsAboutAMissingSourceFolder()
{
    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath("conf.xml"),
                      "<updater_document trgdir='out'><group srcdir='programm'/><group srcdir='program'/></updater_document>"));
    QVERIFY(writeFile(folder.filePath("program/kontovia.exe"), "program"));
    QString errors;
    // The status stays 0: a missing source folder is a warning and not an error. Of the two groups
    // only "programm" is missing.
    QCOMPARE(run({"--conf", "conf.xml", "--no-archive"}, folder.path(), &errors), 0);
    QVERIFY2(errors.contains("kv_update_builder: warning: Der Quellordner wurde nicht gefunden: programm/\n"),
             qPrintable(errors));
    // Exactly one, so the folder that does exist must not be reported along with the missing one.
    QCOMPARE(errors.count("warning:"), 1);
    QVERIFY(errors.contains("Die Updatedateien wurden erfolgreich erstellt."));
    QVERIFY(QFileInfo::exists(folder.filePath("out/info_v2.bin")));
}

// A release pipeline's tree with a link to the signing key, to another file and a folder outside
// it, one to nothing and a name that would forge a line: before, the signed release shipped the key.
// Each is named (the link with its target), and nothing is written: no payload, archive or log.
void TestBuilderTool::refusesWhatTheReleaseMustNotCarry()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes shortcuts on Windows, which are published as files; Windows holds no such name");
#endif
    // Two separate folders, so that a link from the release into the other one really leads out of
    // the source tree.
    QTemporaryDir secrets, folder;
    ReleaseKeyPair pair;
    QString errors;
    QVERIFY2(makeReleaseKeyPair(secrets.filePath("release.pem"), &pair, &errors), qPrintable(errors));
    QVERIFY(writeFile(secrets.filePath("notizen.txt"), "outside the release"));
    // The tool reports link targets as resolved paths. The temporary folder may itself be reached
    // through a link, so the expected text needs its canonical form.
    const QString secretFolder = QFileInfo(secrets.path()).canonicalFilePath();
    QVERIFY(writeFile(folder.filePath("rel/kontovia.exe"), "program"));
    QVERIFY(writeFile(folder.filePath("rel/lib/kvcore.dll"), "core"));
    QVERIFY(QFile::link(pair.privateKeyPath, folder.filePath("rel/lib/key.txt")));
    QVERIFY(QFile::link(secrets.filePath("notizen.txt"), folder.filePath("rel/hinweis.txt")));
    QVERIFY(QFile::link(secrets.path(), folder.filePath("rel/extern")));
    QVERIFY(QFile::link(folder.filePath("fehlt"), folder.filePath("rel/kaputt.txt")));
    // The name contains a line break followed by the tool's own prefix. Printed as it is, it would
    // start a line that looks like a message of the tool, so the output must show the break as the
    // two characters \n.
    QVERIFY(writeFile(folder.filePath("rel/zeile\nkv_update_builder: done.txt"), "name"));
    QVERIFY(writeFile(folder.filePath("conf.xml"), "<updater_document trgdir='out' trgfile='out/kontovia.dat' year='2027'>"
                                                   "<group srcdir='rel'/></updater_document>"));

    QCOMPARE(run({"--conf", "conf.xml", "--sign-key", pair.privateKeyPath}, folder.path(), &errors), 1);
    // canonicalFilePath() returns an empty string for a path that does not exist, so the folder is
    // resolved and "/fehlt" is appended to it, not the link's target resolved directly.
    const QString canonicalFolder = QFileInfo(folder.path()).canonicalFilePath();
    const QStringList expected{
        "kv_update_builder: error: Der Link führt aus dem Quellordner hinaus: rel/lib/key.txt: Ziel " + secretFolder + "/release.pem",
        "kv_update_builder: error: Der Link führt aus dem Quellordner hinaus: rel/hinweis.txt: Ziel " + secretFolder + "/notizen.txt",
        "kv_update_builder: error: Der Link führt aus dem Quellordner hinaus: rel/extern: Ziel " + secretFolder,
        "kv_update_builder: error: Der Link führt ins Leere: rel/kaputt.txt: Ziel " + canonicalFolder + "/fehlt (nicht vorhanden)",
        "kv_update_builder: error: Ungültiger Name im Quellordner: rel/zeile\\nkv_update_builder: done.txt: "
        "enthält das Steuerzeichen U+000A"};
    // Whole lines are compared, not fragments. The pattern further down selects lines that lack
    // the tool's prefix or that go on with "done" after it; there must be none, which shows that
    // the name with the line break could not produce a line.
    const QStringList lines = errors.split('\n', Qt::SkipEmptyParts);
    for (const QString& line : expected)
        QVERIFY2(lines.contains(line), qPrintable(line + "\n---\n" + errors));
    // As many errors as expected lines: each problem is reported in the same run, and nothing
    // else, such as the two ordinary files, is reported with them.
    QCOMPARE(lines.filter("error:").size(), expected.size());
    QVERIFY(lines.contains("kv_update_builder: build failed"));
    // Each line is the tool's own: the name did not start one.
    QCOMPARE(lines.filter(QRegularExpression("^(?!kv_update_builder: )|^kv_update_builder: done")), QStringList());
    QStringList written;
    // Hidden files are included, so a leftover temporary file would be found as well. If the
    // folder was never created, the loop has nothing to visit and the list stays empty.
    for (QDirIterator it(folder.filePath("out"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        written << it.next();
    QCOMPARE(written, QStringList());
    QVERIFY(!QFileInfo::exists(folder.filePath("log.txt")));
}

void TestBuilderTool::signsTheRelease_data()
{
    QTest::addColumn<bool>("keyFromEnvironment");   // KV_SIGN_KEY instead of --sign-key
    QTest::newRow("--sign-key") << false;
    QTest::newRow("KV_SIGN_KEY") << true;
}

// Signs one build, giving the key by option or by environment, and then verifies both statements
// with the public key alone: the one beside the catalogue pointer and the one beside the offline
// archive.
void TestBuilderTool::signsTheRelease()
{
    QFETCH(bool, keyFromEnvironment);
    // The key lives apart from the release, as in a pipeline that holds it as a secret.
    QTemporaryDir secrets, out;
    ReleaseKeyPair pair;
    QString errors;
    QVERIFY2(makeReleaseKeyPair(secrets.filePath("release.pem"), &pair, &errors), qPrintable(errors));
    QStringList arguments{"--conf", "examples/sample/builder.xml", "--target", out.filePath("update"),
                          "--archive", out.filePath("kontovia.dat"), "--release-number", "20270102030405",
                          "--expires-in-days", "3"};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (keyFromEnvironment)
        environment.insert("KV_SIGN_KEY", pair.privateKeyPath);
    else
        arguments << "--sign-key" << pair.privateKeyPath;
    // Taken before the tool starts. The moment of signing lies between this and the clock after
    // the run, so the expiry must lie between both plus three days, 3 * 86400 = 259,200 seconds.
    // An exact value could not be expected.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(run(arguments, QStringLiteral(KV_SOURCE_DIR), &errors, environment), 0);
    QVERIFY2(errors.contains(pair.publicKeyBase64()), qPrintable(errors));

    // Describes what the statement must vouch for: the hash of the pointer as it is on disk, the
    // sample's year and a time at which it has not yet expired.
    StatementExpectation pointer;
    pointer.contentHash = cataloguePointerHash(readFile(out.filePath("update/info_v2.bin")));
    pointer.catalogueYear = 2027;
    pointer.now = before;
    StatementCheck reason = StatementCheck::Missing;
    ReleaseStatement statement;
    QVERIFY(verifyReleaseStatement(readFile(out.filePath("update/info_v2.sig")), {pair.publicKey}, pointer,
                                   &reason, &statement));
    // The number has 14 digits and does not fit into 32 bits, so this also shows that it passes
    // through the command line and the statement without being cut.
    QCOMPARE(statement.releaseNumber, 20270102030405ull);
    QVERIFY(statement.expiresAt >= before + 3 * 86400);
    QVERIFY(statement.expiresAt <= QDateTime::currentSecsSinceEpoch() + 3 * 86400);

    // The same check for the other subject. The expected hash is in raw bytes, so the 64
    // hexadecimal digits are turned back into 32 bytes.
    StatementExpectation archive;
    archive.subject = StatementSubject::OfflineArchive;
    archive.contentHash = QByteArray::fromHex(sha256Hex(readFile(out.filePath("kontovia.dat"))).toLatin1());
    archive.catalogueYear = 2027;
    archive.now = before;
    QVERIFY(verifyReleaseStatement(readFile(out.filePath("kontovia.dat.sig")), {pair.publicKey}, archive,
                                   &reason, &statement));
    QCOMPARE(statement.releaseNumber, 20270102030405ull);
    // The statements are files of their own: the pointer and the archive keep their formats.
    QCOMPARE(readFile(out.filePath("update/info_v2.bin")).size(), 68);
    // The statement belongs beside the pointer; the folder that holds the key must not receive a
    // copy.
    QVERIFY(!QFileInfo::exists(secrets.filePath("info_v2.sig")));
}

void TestBuilderTool::unsignedBuildWritesNoStatement()
{
    QTemporaryDir out;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A key set in the environment the tests were started from would sign this build too, so the
    // variable is removed for the tool.
    environment.remove("KV_SIGN_KEY");
    QString errors;
    QCOMPARE(run({"--conf", "examples/sample/builder.xml", "--target", out.filePath("update"), "--archive",
                  out.filePath("kontovia.dat")}, QStringLiteral(KV_SOURCE_DIR), &errors, environment), 0);
    QVERIFY(QFileInfo::exists(out.filePath("update/info_v2.bin")));
    QVERIFY(!QFileInfo::exists(out.filePath("update/info_v2.sig")));
    QVERIFY(!QFileInfo::exists(out.filePath("kontovia.dat.sig")));
    QVERIFY(!errors.contains("signing"));
}

void TestBuilderTool::previousReleasesGiveDeltas()
{
    QTemporaryDir folder;
    QByteArray program(200000, Qt::Uninitialized);
    // Fills the program with a repeatable pattern. The shift binds tighter than ^, so for i = 8
    // the value is (63352 >> 3) ^ 8 = 7919 ^ 8 = 7911, of which the char keeps the low byte, 0xE7.
    // The largest product, 199999 * 7919 = 1,583,792,081, still fits into an int.
    for (int i = 0; i < program.size(); ++i)
        program[i] = char((i * 7919) >> 3 ^ i);
    // The changes add up, as the same array is used in each round. At offset 1000, 2000 and then
    // 3000, six bytes give way to the two of the release's name, so the body shrinks by four each
    // time: 199,996, 199,992 and 199,988 bytes.
    for (const char* release : {"r1", "r2", "r3"}) {
        program.replace(1000 * (release[1] - '0'), 6, release);
        QVERIFY(writeFile(folder.filePath(QStringLiteral("%1/kontovia.exe").arg(release)), program));
        QVERIFY(writeFile(folder.filePath(QStringLiteral("%1.xml").arg(release)),
                          QStringLiteral("<updater_document trgdir='out-%1'><group srcdir='%1/'/></updater_document>")
                              .arg(release)
                              .toUtf8()));
    }
    QString errors;
    // The first two releases must be built before the third, which reads their output folders
    // through --previous.
    QCOMPARE(run({"--conf", "r1.xml", "--no-archive"}, folder.path(), &errors), 0);
    QCOMPARE(run({"--conf", "r2.xml", "--no-archive"}, folder.path(), &errors), 0);
    QCOMPARE(run({"--conf", "r3.xml", "--no-archive", "--previous", "out-r1", "--previous", "out-r2"}, folder.path(),
                 &errors),
             0);
    const QStringList deltas = QDir(folder.filePath("out-r3")).entryList({"*.from.*.bin"}, QDir::Files);
    // One delta from each earlier release, since the program differs in all three.
    QCOMPARE(deltas.size(), 2);
    // The second release was built without --previous, so the folder r1 left beside it must not
    // have been picked up by itself.
    QVERIFY(QDir(folder.filePath("out-r2")).entryList({"*.from.*.bin"}, QDir::Files).isEmpty());
    // out-r0 was never built. The tool must fail with a message and not go on without deltas, even
    // though out-r3 already holds a finished release.
    QString missing;
    QCOMPARE(run({"--conf", "r3.xml", "--no-archive", "--previous", "out-r0"}, folder.path(), &missing), 1);
    QVERIFY2(missing.contains("error: Der vorherige Stand kann nicht gelesen werden:"), qPrintable(missing));
}

QTEST_GUILESS_MAIN(TestBuilderTool)
#include "tst_buildertool.moc"
