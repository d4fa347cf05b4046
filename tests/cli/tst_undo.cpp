#include "clirun.h"
#include "install/winhelpers.h"
#include "nginxserver.h"
#include "builder/packagebuilder.h"
#include "builder/releasesigning.h"
#include "releasekeys.h"
#include "testsupport.h"

#include <QDate>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One file of a release as the builder reads it: path, body, modification time.
struct ReleaseFile {
    QString path;
    QByteArray body;
    QDateTime modified;
};

// An installed layout: <root>/install/ the installation, <root>/install/updater/ the updater.
struct Installation {
    QTemporaryDir root;
    QString folder() const { return root.path() + "/install/"; }
    QString updaterFolder() const { return folder() + "updater/"; }
    QString executable() const { return updaterFolder() + "kv_updater_2_cli"; }
    bool deploy() const { return QDir().mkpath(updaterFolder()) && QFile::copy(QStringLiteral(KV_CLI), executable()); }
};

qint64 nanoseconds(const timespec& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Every entry of the installation as the system gives it: kind, permissions, body (or where a link
// leads), modification time to the nanosecond; folders included, the installation folder as ".".
// The updater's own lock file and undo store are not part of the installation.
QMap<QString, QString> snapshot(const QString& folder)
{
    QMap<QString, QString> entries;
    const auto add = [&entries, &folder](const QString& path) {
        struct stat status;
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            entries.insert(path, "unreadable");
            return;
        }
        QString text = QString::asprintf("mode %o mtime %lld", unsigned(status.st_mode), nanoseconds(status.st_mtim));
        if (S_ISREG(status.st_mode))
            text += " body " + QString::fromLatin1(readFile(path).toHex());
        else if (S_ISLNK(status.st_mode))
            text += " link " + QFileInfo(path).symLinkTarget();
        const QString relative = QDir(folder).relativeFilePath(path);
        entries.insert(relative.isEmpty() ? QStringLiteral(".") : relative, text);
    };
    add(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (relative == "kv_updater_2.lock" || relative == "kv_undo.kvnew" || relative.startsWith("kv_undo.kvnew/"))
            continue;
        add(path);
    }
    return entries;
}

// The differences, one line each, for a failure message.
QString differences(const QMap<QString, QString>& expected, const QMap<QString, QString>& actual)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines.append("missing " + it.key());
        else if (actual.value(it.key()) != it.value())
            lines.append("changed " + it.key() + ": " + it.value().left(80) + " -> " + actual.value(it.key()).left(80));
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines.append("added " + it.key());
    }
    return lines.join('\n');
}

bool setModified(const QString& path, const QDateTime& time)
{
    return setFileTimes(path, FileKind::File, QDateTime(), time, time);
}

} // namespace

// kv_updater_2_cli --undo and --all-or-nothing end to end: a release built by the builder, served
// by nginx (or read from its offline archive), installed, taken back, killed at every point it
// syncs at.
class TestUndo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void undoRestoresByteForByte();
    void undoneReleaseHeldUntilAHigherOne();
    void nothingToUndo();
    void undoFollowsNoLink();
    void undoneAfterAStopAtEverySync_data();
    void undoneAfterAStopAtEverySync();
    void allOrNothingFailsHalfWay();
    void notEnoughSpace_data();
    void notEnoughSpace();
    void policies_data();
    void policies();
    void recallByTheVendor();

private:
    bool buildRelease(const QList<ReleaseFile>& release, quint64 number, const QString& archive = QString());
    bool installLastYear(const Installation& installation) const;
    RunResult run(const Installation& installation, const QStringList& arguments,
                  const QProcessEnvironment& extra = QProcessEnvironment()) const;
    QProcessEnvironment shim(const QString& operations, const QString& marker, int at = 1) const;

    NginxServer server;
    QTemporaryDir work;
    ReleaseKeyPair key;
    ReleaseSigningKey signingKey;
    int year = 0;
    QList<ReleaseFile> files;
};

void TestUndo::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(makeReleaseKeyPair(work.filePath("release.pem"), &key, &error), qPrintable(error));
    QVERIFY2(signingKey.load(key.privateKeyPath, &error), qPrintable(error));
    year = QDate::currentDate().year() + 1;
    const QDateTime modified(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC); // the catalogue keeps seconds
    files = {{"kontovia.exe", "Kontovia " + QByteArray::number(year), modified},
             {"hilfe/buchen.htm", "<p>Buchen neu</p>", modified.addSecs(60)},
             {"lib/kvcore.dll", "core unchanged", modified.addSecs(120)},
             {"lizenz.txt", "Lizenz unverändert", modified.addSecs(180)},
             {"schreibgeschuetzt.txt", "neu", modified.addSecs(240)},
             {"verknuepft.dll", "no link any more", modified.addSecs(300)},
             {"neu/modul/erweiterung.dll", noise(70000, 1), modified.addSecs(360)},
             {"neu/liesmich.txt", "neu", modified.addSecs(420)}};
}

void TestUndo::cleanupTestCase()
{
    server.stop();
}

void TestUndo::init()
{
    QVERIFY(buildRelease(files, 20300101000000ull));
}

// The release files, signed with the number given, into next year's folder of the server (and
// into the offline archive when named).
bool TestUndo::buildRelease(const QList<ReleaseFile>& release, quint64 number, const QString& archive)
{
    const QString source = work.filePath("release");
    QDir(source).removeRecursively();
    for (const ReleaseFile& file : release) {
        if (!writeFile(source + "/" + file.path, file.body) || !setModified(source + "/" + file.path, file.modified))
            return false;
    }
    if (!QDir().mkpath(source + "/leer"))
        return false;
    const QString configuration = work.filePath("builder.xml");
    const QByteArray y = QByteArray::number(year);
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + y + "\" version=\"" + y + ".1\">\n"
        "  <main_info os=\"\">Kontovia " + y + "</main_info>\n"
        "  <group name=\"Kontovia\" version=\"" + y + ".1\" type=\"exec\" subtype=\"3\" os=\"\" bit64=\"0\" srcdir=\""
        + QFile::encodeName(source) + "\"/>\n"
        "</updater_document>\n";
    if (!writeFile(configuration, xml))
        return false;
    QDir(server.yearFolder(year)).removeRecursively();
    BuildOptions options;
    options.targetFolder = server.yearFolder(year);
    options.archivePath = archive;
    options.signing = ReleaseSigning{&signingKey, number, QDateTime::currentSecsSinceEpoch() + 86400};
    QString archivePath = archive;
    return buildUpdateFiles(configuration, archivePath, options);
}

// Last year's release: two files differ, one is read-only and differs, one differs only in its
// times, a link stands at a file's name, and obsolete files and folders the run removes.
bool TestUndo::installLastYear(const Installation& installation) const
{
    const QString folder = installation.folder();
    const QDateTime old(QDate(2023, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
    for (const ReleaseFile& file : files) {
        if (file.path.startsWith("neu/") || file.path == "verknuepft.dll")
            continue;
        if (!writeFile(folder + file.path, file.body) || !setModified(folder + file.path, file.modified))
            return false;
    }
    return installation.deploy()
        && writeFile(folder + "kontovia.exe", "Kontovia " + QByteArray::number(year - 1))
        && setModified(folder + "kontovia.exe", old)
        && QFile::setPermissions(folder + "kontovia.exe", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                              | QFile::ReadGroup | QFile::ExeGroup)
        && writeFile(folder + "hilfe/buchen.htm", "<p>Buchen alt</p>") && setModified(folder + "hilfe/buchen.htm", old)
        && setModified(folder + "lizenz.txt", old)
        && writeFile(folder + "schreibgeschuetzt.txt", "alt") && setModified(folder + "schreibgeschuetzt.txt", old)
        && QFile::setPermissions(folder + "schreibgeschuetzt.txt", QFile::ReadOwner | QFile::ReadGroup)
        && QFile::link("lib/kvcore.dll", folder + "verknuepft.dll")
        && writeFile(folder + "versioninfo.dat", QByteArray::number(year - 1) + "\r\n3\r\n1\r\n0\r\n0")
        && writeFile(folder + "releaseinfo.dat", QByteArray::number(year - 1) + " 20250101000000\n")
        && writeFile(folder + "ericapi.dll", "old ERiC") && setModified(folder + "ericapi.dll", old)
        && writeFile(folder + "plugins/platforms/qwindows.dll", "old plugin")
        && QFile::link("platforms/qwindows.dll", folder + "plugins/link.dll")
        && setModified(folder + "plugins/platforms/qwindows.dll", old)
        && setFileTimes(folder + "plugins/platforms", FileKind::Folder, QDateTime(), old, old)
        && setFileTimes(folder + "hilfe", FileKind::Folder, QDateTime(), old, old);
}

RunResult TestUndo::run(const Installation& installation, const QStringList& arguments,
                        const QProcessEnvironment& extra) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert("KV_UPDATE_SERVER_HOST", server.host());
    environment.insert("KV_EXTRA_CA_BUNDLE", server.caCertificatePath());
    environment.insert("KV_HELP_SITE_HOST", "help.example.test");
    environment.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());
    return runProgram(installation.executable(), arguments, withExtra(environment, extra));
}

// The fault shim: operations on paths holding the marker; at, the how-manieth one.
QProcessEnvironment TestUndo::shim(const QString& operations, const QString& marker, int at) const
{
    QProcessEnvironment environment;
    environment.insert("LD_PRELOAD", KV_FAULT_SHIM);
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    environment.insert("KV_FAULT_OPS", operations);
    environment.insert("KV_FAULT_MARKER", marker);
    environment.insert("KV_FAULT_AT", QString::number(at));
    return environment;
}

// A run that added, replaced, retimed and removed files and folders (a link among them) is taken
// back byte for byte, with every time and permission as before, its records included.
void TestUndo::undoRestoresByteForByte()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    Installation installation;
    QVERIFY(installLastYear(installation));
    // The lock file is the updater's, made by its first run: a check makes it, and changes nothing.
    const RunResult check = run(installation, {"--check"});
    QVERIFY2(check.exitCode == 11, qPrintable(check.out + check.err));
    const QMap<QString, QString> before = snapshot(installation.folder());

    const RunResult installed = run(installation, {});
    QVERIFY2(installed.exitCode == 0, qPrintable(installed.out + installed.err));
    const QString folder = installation.folder();
    for (const ReleaseFile& file : qAsConst(files))
        QCOMPARE(readFile(folder + file.path), file.body);
    QVERIFY(!QFileInfo(folder + "verknuepft.dll").isSymLink());
    QVERIFY(!QFileInfo::exists(folder + "ericapi.dll"));
    QVERIFY(!QFileInfo::exists(folder + "plugins"));
    QVERIFY(QFileInfo(folder + "leer").isDir());
    QCOMPARE(readFile(folder + "releaseinfo.dat"),
             QByteArray::number(year - 1) + " 20250101000000\n" + QByteArray::number(year) + " 20300101000000\n");
    QVERIFY(snapshot(folder) != before);

    const int requests = server.accessLogLines().size();
    RunResult undone = run(installation, {"--undo", "--json"});
    QVERIFY2(undone.exitCode == 0, qPrintable(undone.out + undone.err));
    const QJsonObject document = QJsonDocument::fromJson(undone.out.toUtf8()).object();
    QCOMPARE(document.value("outcome").toString(), QString("undone"));
    QCOMPARE(document.value("undo").toObject().value("undone").toBool(), true);
    // The lines went to standard error, beside the document; no red one among them.
    QVERIFY2(!undone.err.contains("FEHLER") && !undone.err.contains("Konnte nicht"), qPrintable(undone.err));
    undone.out = undone.err;
    QVERIFY2(undone.out.contains("Wiederhergestellt: " + folder + "kontovia.exe"), qPrintable(undone.out));
    QVERIFY2(undone.out.contains("Entfernt: " + folder + "neu/modul/erweiterung.dll"), qPrintable(undone.out));
    QVERIFY2(undone.out.contains("Der letzte Lauf wurde rückgängig gemacht"), qPrintable(undone.out));
    // Without the network: the server was not asked for anything.
    QCOMPARE(server.accessLogLines().size(), requests);
    const QMap<QString, QString> after = snapshot(folder);
    QVERIFY2(after == before, qPrintable(differences(before, after)));
    QCOMPARE(QDir(folder + "kv_undo.kvnew").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"undone"});
}

// The release taken back is not installed again: the search says so and compares nothing, until
// the option asks for it or the server offers a higher release; the same catalogue signed again
// under a higher number stays held.
void TestUndo::undoneReleaseHeldUntilAHigherOne()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    Installation installation;
    QVERIFY(installLastYear(installation));
    QCOMPARE(run(installation, {}).exitCode, 0);
    QCOMPARE(run(installation, {"--undo"}).exitCode, 0);
    const QMap<QString, QString> undone = snapshot(installation.folder());
    const QString held = "Release 20300101000000 wurde rückgängig gemacht und wird nicht erneut installiert";

    const RunResult again = run(installation, {});
    QVERIFY2(again.exitCode == 10, qPrintable(again.out + again.err));
    QVERIFY2(again.out.contains(held), qPrintable(again.out));
    const RunResult check = run(installation, {"--check", "--json"});
    QVERIFY2(check.exitCode == 10 && check.err.contains(held), qPrintable(check.out + check.err));
    const QJsonObject document = QJsonDocument::fromJson(check.out.toUtf8()).object();
    QCOMPARE(document.value("outcome").toString(), QString("upToDate"));
    QCOMPARE(document.value("undo").toObject().value("heldRelease").toString(), QString("20300101000000"));
    QVERIFY2(snapshot(installation.folder()) == undone, qPrintable(differences(undone, snapshot(installation.folder()))));

    // Signed again, its statement renewed, under a higher number: still the release taken back.
    QVERIFY(buildRelease(files, 20300102000000ull));
    const RunResult resigned = run(installation, {});
    QVERIFY2(resigned.exitCode == 10 && resigned.out.contains(held), qPrintable(resigned.out + resigned.err));

    const RunResult forced = run(installation, {"--install-undone"});
    QVERIFY2(forced.exitCode == 0, qPrintable(forced.out + forced.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
    QVERIFY(!QFileInfo::exists(installation.folder() + "kv_undo.kvnew/undone"));

    // Taken back once more; then a higher release with other files is installed as usual.
    QCOMPARE(run(installation, {"--undo"}).exitCode, 0);
    QList<ReleaseFile> fixed = files;
    fixed[0].body = "Kontovia " + QByteArray::number(year) + " fixed";
    QVERIFY(buildRelease(fixed, 20300201000000ull));
    const RunResult higher = run(installation, {});
    QVERIFY2(higher.exitCode == 0 && !higher.out.contains("rückgängig"), qPrintable(higher.out + higher.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), fixed.at(0).body);
}

void TestUndo::nothingToUndo()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    QCOMPARE(run(installation, {"--check"}).exitCode, 11);
    const QMap<QString, QString> before = snapshot(installation.folder());
    const RunResult nothing = run(installation, {"--undo"});
    QCOMPARE(nothing.exitCode, 1);
    QVERIFY2(nothing.err.contains("Es gibt keinen Lauf, der rückgängig gemacht werden kann."), qPrintable(nothing.err));
    QVERIFY(snapshot(installation.folder()) == before);
    const RunResult mixed = run(installation, {"--undo", "--check"});
    QCOMPARE(mixed.exitCode, 2);
    QVERIFY2(mixed.err.contains("--undo und --check schließen einander aus."), qPrintable(mixed.err));
}

// A folder the run wrote into, swapped for a link to a folder outside before --undo: nothing outside
// is touched, the undo stops at the link and says so, and its journal stays for a later try.
void TestUndo::undoFollowsNoLink()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    Installation installation;
    QVERIFY(installLastYear(installation));
    QCOMPARE(run(installation, {}).exitCode, 0);
    const QString folder = installation.folder();
    const QString outside = installation.root.path() + "/outside";
    QVERIFY(writeFile(outside + "/buchen.htm", "outside"));
    QVERIFY(QFile::setPermissions(outside + "/buchen.htm", QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(QDir().rename(folder + "hilfe", installation.root.path() + "/hilfe.moved"));
    QVERIFY(QFile::link(outside, folder + "hilfe"));
    const QMap<QString, QString> outsideBefore = snapshot(outside + "/");

    const RunResult undone = run(installation, {"--undo"});
    QVERIFY2(undone.exitCode == 1, qPrintable(undone.out + undone.err));
    QVERIFY2(undone.err.contains("Verknüpfung im Pfad: " + folder + "hilfe"), qPrintable(undone.err));
    QVERIFY2(snapshot(outside + "/") == outsideBefore, qPrintable(differences(outsideBefore, snapshot(outside + "/"))));
    QVERIFY(QFileInfo::exists(folder + "kv_undo.kvnew/journal"));

    // The folder back in its place, the undo goes on from where it stopped.
    QVERIFY(QFile::remove(folder + "hilfe"));
    QVERIFY(QDir().rename(installation.root.path() + "/hilfe.moved", folder + "hilfe"));
    const RunResult again = run(installation, {"--undo"});
    QVERIFY2(again.exitCode == 0, qPrintable(again.out + again.err));
    QCOMPARE(readFile(folder + "hilfe/buchen.htm"), QByteArray("<p>Buchen alt</p>"));
    QCOMPARE(readFile(folder + "kontovia.exe"), "Kontovia " + QByteArray::number(year - 1));
}

void TestUndo::undoneAfterAStopAtEverySync_data()
{
    QTest::addColumn<QString>("stopped"); // which run stops: the installation, or the undo
    QTest::addColumn<QString>("at");      // at each sync, or at each rename
    QTest::addColumn<bool>("allOrNothing");
    for (const QString& at : {QStringLiteral("dieonsync"), QStringLiteral("dieonmove")}) {
        const QString moment = at == "dieonsync" ? " at each sync" : " at each rename";
        QTest::newRow(qPrintable("installation stopped" + moment + ", then --undo")) << "install" << at << false;
        QTest::newRow(qPrintable("installation stopped" + moment + " with --all-or-nothing, then any start"))
            << "install" << at << true;
        QTest::newRow(qPrintable("--undo stopped" + moment + ", then --undo again")) << "undo" << at << false;
    }
}

// A power cut leaves at least what the run had made durable: the run is stopped right before each
// of its syncs in turn, from the first to the last (and, as a kill between the steps of a change
// would, before each of its renames), and afterwards the installation is brought back to exactly
// its state before the run: by --undo, or (all or nothing) by the next start. A stopped --undo is
// finished by the next one.
void TestUndo::undoneAfterAStopAtEverySync()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QFETCH(QString, stopped);
    QFETCH(QString, at);
    QFETCH(bool, allOrNothing);
    const QString archive = work.filePath("update.dat");
    QVERIFY(buildRelease(files, 20300101000000ull, archive));
    const QStringList install = allOrNothing ? QStringList{"--offline", archive, "--all-or-nothing"}
                                             : QStringList{"--offline", archive};
    int stops = 0;
    int endedAt = 0; // all or nothing: the stop at which the run had recorded its end
    for (int count = 1; count < 400; ++count) {
        Installation installation;
        QVERIFY(installLastYear(installation));
        QCOMPARE(run(installation, {"--check", "--offline", archive}).exitCode, 11);
        const QMap<QString, QString> before = snapshot(installation.folder());
        const QString marker = QFileInfo(installation.folder()).canonicalFilePath() + "/";
        RunResult result;
        if (stopped == "undo") {
            QCOMPARE(run(installation, install).exitCode, 0);
            result = run(installation, {"--undo"}, shim(at, marker, count));
        } else {
            result = run(installation, install, shim(at, marker, count));
        }
        if (result.exitCode != -1) {
            // Past the last sync: the run ended on its own.
            QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
            break;
        }
        ++stops;
        const RunResult next = allOrNothing ? run(installation, {"--check", "--offline", archive})
                                            : run(installation, {"--undo"});
        if (allOrNothing && next.exitCode == 10) {
            // Stopped after the run's end was recorded (only its last sync is left then): it stays installed.
            QVERIFY2(endedAt == 0, qPrintable(QString("ended at %1 and again at %2").arg(endedAt).arg(count)));
            endedAt = count;
            for (const ReleaseFile& file : qAsConst(files))
                QCOMPARE(readFile(installation.folder() + file.path), file.body);
            continue;
        }
        // An --undo stopped after its last step left nothing to take back: the installation is back already.
        const bool undoneAlready = stopped == "undo" && next.exitCode == 1
            && next.err.contains("Es gibt keinen Lauf, der rückgängig gemacht werden kann.");
        QVERIFY2(next.exitCode == (allOrNothing ? 11 : 0) || undoneAlready,
                 qPrintable(QString("stopped at %1 %2: %3%4").arg(at).arg(count).arg(next.out, next.err)));
        const QMap<QString, QString> after = snapshot(installation.folder());
        QVERIFY2(after == before,
                 qPrintable(QString("stopped at %1 %2:\n%3").arg(at).arg(count).arg(differences(before, after))));
    }
    qInfo("stopped at each of %d; the run had recorded its end at stop %d (0: never)", stops, endedAt);
    QVERIFY2(stops > 5, qPrintable(QString::number(stops)));
    QVERIFY2(endedAt == 0 || endedAt == stops, qPrintable(QString("ended at %1 of %2").arg(endedAt).arg(stops)));
}

// A file that cannot be written half-way through: with --all-or-nothing the run ends in exactly
// the state before it; without, the files written so far stay, as they always did.
void TestUndo::allOrNothingFailsHalfWay()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    for (const bool allOrNothing : {true, false}) {
        Installation installation;
        QVERIFY(installLastYear(installation));
        QCOMPARE(run(installation, {"--check"}).exitCode, 11);
        const QMap<QString, QString> before = snapshot(installation.folder());
        // "neu/liesmich.txt" comes after the program, the help page and the new module.
        const QProcessEnvironment refused = shim("rename", "liesmich.txt");
        const RunResult result = run(installation, allOrNothing ? QStringList{"--all-or-nothing"} : QStringList(), refused);
        QVERIFY2(result.exitCode == 1, qPrintable(result.out + result.err));
        QVERIFY2(result.err.contains("Fehler beim Schreiben der Datei"), qPrintable(result.err));
        const QMap<QString, QString> after = snapshot(installation.folder());
        if (allOrNothing) {
            QVERIFY2(result.out.contains("Die Änderungen des fehlgeschlagenen Laufs wurden zurückgenommen."),
                     qPrintable(result.out));
            QVERIFY2(after == before, qPrintable(differences(before, after)));
        } else {
            QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
            QVERIFY(!QFileInfo::exists(installation.folder() + "neu/liesmich.txt"));
            // The next run writes the rest.
            const RunResult rest = run(installation, {});
            QVERIFY2(rest.exitCode == 0, qPrintable(rest.out + rest.err));
            QCOMPARE(readFile(installation.folder() + "neu/liesmich.txt"), files.last().body);
        }
    }
}

void TestUndo::policies_data()
{
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<bool>("revertsAFailedRun");
    QTest::addColumn<bool>("keepsTheStore");
    QTest::newRow("none") << QByteArray() << false << true;
    QTest::newRow("AllOrNothing") << QByteArray("AllOrNothing=1\n") << true << true;
    QTest::newRow("KeepUndo off") << QByteArray("KeepUndo=0\n") << false << false;
    QTest::newRow("both") << QByteArray("AllOrNothing=1\nKeepUndo=0\n") << true << false;
}

// The administrator's policy: AllOrNothing makes every run one with --all-or-nothing, KeepUndo=0
// keeps no store after a successful run (a run that is all or nothing still has one while it runs).
void TestUndo::policies()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QFETCH(QByteArray, policy);
    QFETCH(bool, revertsAFailedRun);
    QFETCH(bool, keepsTheStore);
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment withPolicy;
    const QString policyPath = installation.root.path() + "/etc/update-policy.conf";
    withPolicy.insert("KV_POLICY_FILE", policyPath);
    if (!policy.isEmpty())
        QVERIFY(writeFile(policyPath, policy));
    QCOMPARE(run(installation, {"--check"}, withPolicy).exitCode, 11);
    const QMap<QString, QString> before = snapshot(installation.folder());

    QProcessEnvironment refused = withExtra(shim("rename", "liesmich.txt"), withPolicy);
    const RunResult failed = run(installation, {}, refused);
    QVERIFY2(failed.exitCode == 1, qPrintable(failed.out + failed.err));
    QCOMPARE(snapshot(installation.folder()) == before, revertsAFailedRun);

    const RunResult installed = run(installation, {}, withPolicy);
    QVERIFY2(installed.exitCode == 0, qPrintable(installed.out + installed.err));
    QCOMPARE(QFileInfo::exists(installation.folder() + "kv_undo.kvnew/journal"), keepsTheStore);
    const RunResult undone = run(installation, {"--undo"}, withPolicy);
    QVERIFY2(undone.exitCode == (keepsTheStore ? 0 : 1), qPrintable(undone.out + undone.err));
}

void TestUndo::notEnoughSpace_data()
{
    QTest::addColumn<int>("oldProgramSize"); // the program the first run replaces, kept in its store
    QTest::addColumn<bool>("fits");
    QTest::newRow("nothing to free") << 0 << false;
    QTest::newRow("the last run's store frees enough") << 3000000 << true;
}

// A volume without the space the run needs (its new bodies, the old ones staying in the store) is
// found before anything is written: the run fails whole, and the last run's store stays. What that
// store keeps counts as free, since the run drops it first.
void TestUndo::notEnoughSpace()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QFETCH(int, oldProgramSize);
    QFETCH(bool, fits);
    Installation installation;
    QVERIFY(installLastYear(installation));
    if (oldProgramSize > 0)
        QVERIFY(writeFile(installation.folder() + "kontovia.exe", noise(oldProgramSize, 3)));
    QCOMPARE(run(installation, {"--check"}).exitCode, 11);
    const QMap<QString, QString> before = snapshot(installation.folder());
    QCOMPARE(run(installation, {}).exitCode, 0);
    const QMap<QString, QString> installed = snapshot(installation.folder());
    QList<ReleaseFile> next = files;
    next[6].body = noise(70000, 2);
    QVERIFY(buildRelease(next, 20300201000000ull));

    QProcessEnvironment full = shim("nospace", QString());
    full.insert("KV_FAULT_FREE", "500000");
    const RunResult second = run(installation, {}, full);
    if (fits) {
        QVERIFY2(second.exitCode == 0, qPrintable(second.out + second.err));
        QCOMPARE(readFile(installation.folder() + next.at(6).path), next.at(6).body);
        return;
    }
    QVERIFY2(second.exitCode == 1, qPrintable(second.out + second.err));
    QVERIFY2(second.err.contains("Nicht genügend freier Speicherplatz (1.") && second.err.contains(" Bytes benötigt, 499."),
             qPrintable(second.err));
    QVERIFY2(snapshot(installation.folder()) == installed, qPrintable(differences(installed, snapshot(installation.folder()))));
    const RunResult undone = run(installation, {"--undo"});
    QVERIFY2(undone.exitCode == 0, qPrintable(undone.out + undone.err));
    QVERIFY2(snapshot(installation.folder()) == before, qPrintable(differences(before, snapshot(installation.folder()))));
}

// The vendor takes a bad release back for every PC at once: the release before, built again from
// its files under a higher release number and signed as usual. A PC that installed the bad
// release goes back to the earlier files, as an updater without the undo store would.
void TestUndo::recallByTheVendor()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    Installation installation;
    QVERIFY(installLastYear(installation));
    QCOMPARE(run(installation, {}).exitCode, 0);
    const QList<ReleaseFile> good = files;
    QList<ReleaseFile> bad = files;
    bad[0].body = "Kontovia " + QByteArray::number(year) + " bad";
    bad[2].body = "core bad";
    QVERIFY(buildRelease(bad, 20300201000000ull));
    QCOMPARE(run(installation, {}).exitCode, 0);
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), bad.at(0).body);

    QVERIFY(buildRelease(good, 20300301000000ull));
    const RunResult recalled = run(installation, {});
    QVERIFY2(recalled.exitCode == 0, qPrintable(recalled.out + recalled.err));
    for (const ReleaseFile& file : good) {
        QCOMPARE(readFile(installation.folder() + file.path), file.body);
        QCOMPARE(QFileInfo(installation.folder() + file.path).lastModified().toUTC(), file.modified);
    }
    QCOMPARE(readFile(installation.folder() + "releaseinfo.dat"),
             QByteArray::number(year - 1) + " 20250101000000\n" + QByteArray::number(year) + " 20300301000000\n");
    // The bad release itself cannot come back: it is older than the recall.
    QVERIFY(buildRelease(bad, 20300201000000ull));
    const RunResult replayed = run(installation, {});
    QVERIFY2(replayed.exitCode == 5, qPrintable(replayed.out + replayed.err));
}

QTEST_MAIN(TestUndo)
#include "tst_undo.moc"
