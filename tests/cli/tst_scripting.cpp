/*
 * Drives the command-line updater as a child process and checks its exit code, its JSON document,
 * its German text, the files it leaves behind and the requests it makes. Before each test and each
 * table row two releases are built from small file lists: the older one only as the base for
 * deltas, the newer one, signed, into the folder a local nginx serves. A test then lays out a
 * temporary installation holding the older files, runs the updater in it and compares what
 * happened with those lists. Most tests talk to nginx and read its access log; the last two use a
 * scripted HTTPS peer that runs in the test's own thread, so they keep the event loop turning
 * while the child runs.
 */
#include "cataloguefixture.h"
#include "core/sha256.h"
#include "httpspeer.h"
#include "lockholder.h"
#include "nginxserver.h"
#include "packages/delta.h"
#include "builder/packagebuilder.h"
#include "builder/releasesigning.h"
#include "releasekeys.h"
#include "clijsonfields.h"
#include "clirun.h"
#include "testsupport.h"
#include "userfolders.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace {

// One file of a release. The path is relative, so the same entry serves as a source file for the
// builder and as a file in an installation.
struct ReleaseFile {
    QString path;
    QByteArray body;
};

// <root>/install/ the installation, <root>/install/updater/ its copy of kv_updater_2_cli.
struct Installation {
    // Deleted with the object, so an Installation has to outlive every process that runs from it.
    QTemporaryDir root;
    QString folder() const { return root.path() + "/install/"; }
    QString executable() const { return root.path() + "/install/updater/kv_updater_2_cli"; }
    // Makes the folders first, because QFile::copy() creates none. It does not overwrite either,
    // so a second call on the same installation returns false.
    bool deploy() const
    {
        return QDir().mkpath(root.path() + "/install/updater") && QFile::copy(QStringLiteral(KV_CLI), executable());
    }
};

// Formats a number with German group separators, as the updater's text shows it: 65549 becomes
// "65.549".
QString german(qint64 number)
{
    return QLocale(QLocale::German, QLocale::Germany).toString(number);
}

// A child whose standard error is the given terminal; -1: as the process's own.
class ProcessOnTerminal : public QProcess
{
public:
    // Only keeps the descriptor; opening and closing it stays with the caller.
    explicit ProcessOnTerminal(int terminal) : terminal(terminal) {}

protected:
    // QProcess calls this in the child just before the program is executed, when its own channels
    // are already connected. The terminal therefore replaces the pipe, and readAllStandardError()
    // in the parent stays empty. Only calls permitted between fork and exec belong here.
    void setupChildProcess() override
    {
        if (terminal >= 0)
            ::dup2(terminal, STDERR_FILENO);
    }

private:
    const int terminal;
};

// What jsonForEveryExitCode() arranges before the run. Install, UnknownOption, UnknownComponent
// and Check need no preparation and differ only in their arguments; the others change the release,
// the installation or the environment. The value also decides how far the run is expected to come.
enum class Scenario {
    Install,
    PayloadMissing,
    ServerUnreachable,
    UnknownOption,
    UnknownComponent,
    ProgramHeld,
    RightsMissing,
    OtherKey,
    AnotherRun,
    Current,
    Check,
};

} // namespace
// Lets Scenario be a column of a Qt Test table. The macro has to stand at global scope, hence
// after the unnamed namespace.
Q_DECLARE_METATYPE(Scenario)

// kv_updater_2_cli for scripts and people watching it: a check that fetches no payload, one JSON
// document of every run, the progress of the download it waits for and a quiet mode.
class TestScripting : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls initTestCase() and cleanupTestCase() once, init() before each test function
    // and each row, and a slot ending in _data to fill the table of its namesake. Any other
    // private slot is run as a test, so helpers belong in the section below.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void checkFetchesNoPayload();
    void installedFileShortenedDuringTheRebuild();
    void jsonForEveryExitCode_data();
    void jsonForEveryExitCode();
    void jsonNamesTheReason_data();
    void jsonNamesTheReason();
    void quiet_data();
    void quiet();
    void progressNamesTheDownload_data();
    void progressNamesTheDownload();
    void serverWithoutAnAnswer_data();
    void serverWithoutAnAnswer();

private:
    bool buildRelease();
    bool installLastYear(const Installation& installation) const;
    QProcessEnvironment environment(const QString& serverHost) const;
    // Runs against nginx. Some scenarios pass names in extra that environment() has already set,
    // such as KV_UPDATE_SERVER_HOST, and depend on the value in extra winning.
    RunResult run(const Installation& installation, const QStringList& arguments,
                  const QProcessEnvironment& extra = QProcessEnvironment()) const;
    QString yearPath(const QString& name) const;
    qint64 errorPageSize(const QString& path) const;
    // A payload is named after the SHA-256 of the file's plain content, so the name can be worked
    // out from the list without reading the catalogue. The argument is an index into files.
    QString payloadOf(int file) const { return sha256Hex(files.at(file).body) + ".bin"; }
    // The delta's name is made from both contents, the new hash first and the old one second. It
    // relies on the program being entry 0 in both lists.
    QString deltaOfProgram() const
    {
        return deltaPayloadName(sha256Hex(files.at(0).body), sha256Hex(oldFiles.at(0).body));
    }

    // Whether the updater takes this test's release key from the environment (see releasekeys.h);
    // without it the release's statement is not looked at.
    const bool keysTrusted = KV_TEST_KEYS_FROM_ENVIRONMENT;
    NginxServer server;
    UserFolders user;
    // Holds the keys, the source folders, the configurations and the older release for as long as
    // the test object lives.
    QTemporaryDir work;
    ReleaseKeyPair key;
    // A member because buildRelease() passes its address on to the builder for every build.
    ReleaseSigningKey signingKey;
    // Too large for 32 bits. The JSON document is expected to give it as a string, so the tests
    // compare it with QString::number().
    const quint64 releaseNumber = 20261218120000ull;
    // Set once in initTestCase(); the folder served, the configurations and the expected texts all
    // derive from it.
    int nextYear = 0;
    // The tests address entries by position: 0 is the program, 1 the help page. Both lists have to
    // keep that order.
    QList<ReleaseFile> files;    // this release
    QList<ReleaseFile> oldFiles; // last year's, as installed
};

// The order counts: the signing key is loaded from the file that makeReleaseKeyPair() has just
// written, and the file lists need the year. Each step that can fail ends the whole run with its
// reason, since no test could work without it.
void TestScripting::initTestCase()
{
    QVERIFY(user.apply());
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(makeReleaseKeyPair(work.filePath("release.pem"), &key, &error), qPrintable(error));
    QVERIFY2(signingKey.load(key.privateKeyPath, &error), qPrintable(error));
    // The release is one year ahead of the calendar and the installation carries the current year:
    // in 2026 the release is 2027 and the installed program says 2026.
    nextYear = QDate::currentDate().year() + 1;
    const QByteArray year = QByteArray::number(nextYear);
    // The program differs from last year's in its last bytes: the release carries a small delta for it.
    const QByteArray program = noise(64 * 1024, 7);
    // The first two entries change between the releases. The DLL and the licence text stay the
    // same in both, which is how the tests notice an updater that reports or fetches unchanged
    // files.
    files = {ReleaseFile{"kontovia.exe", program + "Kontovia " + year},
             // Text that hardly compresses, so that its payload takes a while to trickle in.
             ReleaseFile{"hilfe/buchen.htm", "<p>" + noise(120, 8).toBase64() + "</p>"},
             ReleaseFile{"lib/kvcore.dll", "core unchanged"},
             ReleaseFile{"lizenz.txt", "Lizenz unverändert"}};
    // Starts as a copy, so only the entries replaced below differ. The program keeps its length
    // when only the year changes: "Kontovia 2027" against "Kontovia 2026" is one byte. The page's
    // old text has little in common with the new one, and the tests expect it to travel as a full
    // payload.
    oldFiles = files;
    oldFiles[0].body = program + "Kontovia " + QByteArray::number(nextYear - 1);
    oldFiles[1].body = "<p>Buchen alt</p>";
}

void TestScripting::cleanupTestCase()
{
    server.stop();
}

// Runs before each row too. Some rows delete a payload from the served folder, and the rebuild
// puts it back for the next one.
void TestScripting::init()
{
    QVERIFY(buildRelease());
}

QString TestScripting::yearPath(const QString& name) const
{
    return server.yearFolder(nextYear) + "/" + name;
}

// Last year's release into previous/, then this one, signed, with deltas against it.
bool TestScripting::buildRelease()
{
    // Both configurations name the coming year, the one of the older release as well. That release
    // is never served; only its files matter, as the base for the delta.
    const QByteArray year = QByteArray::number(nextYear);
    // Writes the files and a configuration pointing at them, then runs the builder. The options
    // are taken by value because they are changed here; targetFolder has to be set by the caller,
    // as it is dereferenced without a check.
    const auto build = [&](const QList<ReleaseFile>& release, const QString& name, BuildOptions options) {
        const QString source = work.filePath(name + "-files");
        // Clears what an earlier build left, since the configuration names the whole folder as
        // source and a leftover file could end up in the release.
        QDir(source).removeRecursively();
        for (const ReleaseFile& file : release) {
            if (!fixture::writeDatedFile(source + "/" + file.path, file.body))
                return false;
        }
        const QString configuration = work.filePath(name + ".xml");
        const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + year + "\" version=\"" + year + ".1\">\n"
              "  <main_info os=\"\">Kontovia " + year + "</main_info>\n"
              "  <group name=\"Kontovia\" version=\"" + year + ".1\" type=\"exec\" subtype=\"3\""
              " os=\"\" bit64=\"0\" srcdir=\"" + QFile::encodeName(source) + "\"/>\n"
              "</updater_document>\n";
        if (!writeFile(configuration, xml))
            return false;
        // Starts from an empty target, so payloads and deltas in the folder come from this build
        // alone and a deleted one is written again.
        QDir(*options.targetFolder).removeRecursively();
        QString archive;
        options.archivePath = QString();
        return buildUpdateFiles(configuration, archive, options);
    };
    BuildOptions previous;
    previous.targetFolder = work.filePath("previous");
    BuildOptions current;
    current.targetFolder = server.yearFolder(nextYear);
    // The builder reads the older release from here, so that one has to be complete before this
    // one is built.
    current.previousFolders = QStringList{work.filePath("previous")};
    // The last value is a time 30 days ahead, 2592000 seconds, counted from this build and so
    // renewed for every test.
    current.signing = ReleaseSigning{&signingKey, releaseNumber,
                                     QDateTime::currentSecsSinceEpoch() + 30 * 24 * 3600};
    // The && keeps the order: the older release first, the current one only if that worked. The
    // final condition makes a missing delta fail here, in init(), rather than later as a wrong
    // request count.
    return build(oldFiles, "previous", previous) && build(files, "current", current)
        && QFileInfo::exists(yearPath(deltaOfProgram()));
}

// Writes the older files, copies the updater in and adds a versioninfo.dat whose first line is the
// installed year, one below the release's. After a false return the folder may be half filled, so
// callers stop there.
bool TestScripting::installLastYear(const Installation& installation) const
{
    for (const ReleaseFile& file : oldFiles) {
        if (!fixture::writeDatedFile(installation.folder() + file.path, file.body))
            return false;
    }
    return installation.deploy()
        && writeFile(installation.folder() + "versioninfo.dat", QByteArray::number(nextYear - 1) + "\r\n3\r\n1\r\n0\r\n0");
}

// No display; this release's key trusted where the build takes it from the environment.
QProcessEnvironment TestScripting::environment(const QString& serverHost) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    // A parameter because the tests with HttpsPeer direct the updater to the peer instead of
    // nginx.
    environment.insert("KV_UPDATE_SERVER_HOST", serverHost);
    // One authority covers both servers: HttpsPeer is set up with nginx's certificate and key.
    environment.insert("KV_EXTRA_CA_BUNDLE", server.caCertificatePath());
    // The top-level domain .test is reserved for testing, so this name leads to no real site.
    environment.insert("KV_HELP_SITE_HOST", "help.example.test");
    if (keysTrusted)
        environment.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());
    return environment;
}

RunResult TestScripting::run(const Installation& installation, const QStringList& arguments,
                             const QProcessEnvironment& extra) const
{
    return runProgram(installation.executable(), arguments, withExtra(environment(server.host()), extra));
}

// The body bytes the server sends for path (its error page for a file it does not have); -1 when
// no answer came.
qint64 TestScripting::errorPageSize(const QString& path) const
{
    // Makes the request itself, over TLS and with the test authority added to the default ones.
    // The request shows up in the server's access log like any other, so callers take their log
    // position afterwards.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl("https://" + server.host() + path));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(ssl.caCertificates() + QSslCertificate::fromPath(server.caCertificatePath()));
    request.setSslConfiguration(ssl);
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    // Connected before the loop starts, so the end of the request cannot be missed.
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    // The presence of a status code decides, not the reply's error: a 404 counts as an error for
    // Qt, yet its body can be read and is just what is wanted. Without a status no HTTP answer
    // came, and the result is -1.
    const qint64 size = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() ? reply->readAll().size() : -1;
    delete reply;
    return size;
}

// --check compares by hash and says what an update would fetch; of the server it asks only the
// pointer, the signed statement (and the rollout file) and the catalogue. The update itself then takes the delta.
void TestScripting::checkFetchesNoPayload()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString folder = "/kvb_update/" + QString::number(nextYear) + "/";
    // With keys the updater also asks for the rollout file, which a folder without a staged
    // rollout does not have: it receives the server's error page for it.
    const qint64 missingPage = keysTrusted ? errorPageSize(folder + "info_v2_rollout.sig") : 0;
    QVERIFY(missingPage >= 0);
    // Taken after errorPageSize(), whose own request for the rollout file would otherwise count as
    // one of the updater's.
    const int logged = server.accessLogLines().size();

    const RunResult result = run(installation, {"--check", "--json"});
    QVERIFY2(result.exitCode == 11, qPrintable(result.out + result.err));
    // The pointer file's body is the bare name of the catalogue file, which is why it can be
    // appended to the folder below.
    const QString catalogueBody = QString::fromUtf8(readFile(yearPath("info_v2.bin")));
    QStringList requested;
    // The first word of a log line is the path. Both lists are sorted because the order of
    // requests does not matter, but they stay lists, so a file asked for twice makes the
    // comparison fail.
    for (const QString& line : server.accessLogLines().mid(logged))
        requested.append(line.section(' ', 0, 0));
    requested.sort();
    QStringList expected{folder + "info_v2.bin", folder + catalogueBody};
    if (keysTrusted)
        expected << folder + "info_v2.sig" << folder + "info_v2_rollout.sig";
    expected.sort();
    QCOMPARE(requested, expected);

    // The text, on standard error with --json: the files and what they would take.
    const qint64 deltaBytes = QFileInfo(yearPath(deltaOfProgram())).size();
    // Plain file sizes for the full amount; for the other sum the delta's size takes the place of
    // the program's. With a program of 65549 bytes, a page of 167 and a delta of 300, full is
    // 65716 and withDeltas 467.
    const qint64 full = files.at(0).body.size() + files.at(1).body.size();
    const qint64 withDeltas = deltaBytes + files.at(1).body.size();
    const QStringList lines = result.err.split('\n');
    QVERIFY(lines.contains("Zu aktualisieren: kontovia.exe"));
    QVERIFY(lines.contains("Zu aktualisieren: hilfe/buchen.htm"));
    QVERIFY2(lines.contains(QStringLiteral("Zu laden: 2 Datei(en), %1 Bytes vollständig, %2 Bytes mit Deltas.")
                                .arg(german(full), german(withDeltas))), qPrintable(result.err));
    // Here a megabyte is 1000000 bytes, given with six significant digits and a decimal point:
    // 65716 bytes read as 0.065716 MB.
    QVERIFY(result.err.contains(QStringLiteral("2 Datei(en) (%1 MB) können aktualisiert werden.")
                                    .arg(QString::number(double(full) / 1000000.0, 'g', 6))));

    // The document: the same, and the bytes fetched are those of the three files asked for.
    QJsonParseError parseError;
    const QJsonObject json = QJsonDocument::fromJson(result.out.toUtf8(), &parseError).object();
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString() + result.out));
    const QJsonArray differing = json.value("files").toArray();
    QCOMPARE(differing.size(), 2);
    // The order of the entries is left open. Each is matched against the program or else the page,
    // so any third path fails the first comparison.
    for (const QJsonValue& value : differing) {
        const QJsonObject file = value.toObject();
        const bool program = file.value("path").toString() == "kontovia.exe";
        QCOMPARE(file.value("path").toString(), program ? QString("kontovia.exe") : QString("hilfe/buchen.htm"));
        QCOMPARE(file.value("bytes").toDouble(), double(files.at(program ? 0 : 1).body.size()));
        QCOMPARE(file.value("transfer").toString(), program ? QString("delta") : QString("full"));
        // For the page the key has to be present and null: a missing key would read as undefined,
        // for which isNull() is false.
        if (program)
            QCOMPARE(file.value("deltaBytes").toDouble(), double(deltaBytes));
        else
            QVERIFY(file.value("deltaBytes").isNull());
    }
    const QJsonObject transfer = json.value("transfer").toObject();
    QCOMPARE(transfer.value("files").toInt(), 2);
    QCOMPARE(transfer.value("bytesFull").toDouble(), double(full));
    QCOMPARE(transfer.value("bytesWithDeltas").toDouble(), double(withDeltas));
    // Sizes on disk, as these are the bytes sent: pointer, catalogue, statement if keys are in
    // use, and the error page for the rollout file.
    const qint64 fetched = QFileInfo(yearPath("info_v2.bin")).size() + QFileInfo(yearPath(catalogueBody)).size()
        + (keysTrusted ? QFileInfo(yearPath("info_v2.sig")).size() : 0) + missingPage;
    // The rollout file's 404 page is counted when its body arrives before the failed try ends,
    // which the server's timing decides.
    const double counted = transfer.value("bytesFetched").toDouble();
    QVERIFY2(counted == double(fetched) || counted == double(fetched - missingPage),
             qPrintable(QStringLiteral("%1 bytes counted, %2 fetched").arg(counted).arg(fetched)));
    const QJsonObject catalogue = json.value("catalogue").toObject();
    QCOMPARE(catalogue.value("year").toInt(), nextYear);
    QCOMPARE(catalogue.value("verified").toBool(), keysTrusted);
    QCOMPARE(catalogue.value("release").toString(), keysTrusted ? QString::number(releaseNumber) : QString());
    // A check must leave the installation alone: the program still has its old content.
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), oldFiles.at(0).body);

    // The update fetches what the check announced: the delta for the program, the full payload
    // for the page.
    const int checked = server.accessLogLines().size();
    const RunResult update = run(installation, {"--json"});
    QVERIFY2(update.exitCode == 0, qPrintable(update.out + update.err));
    // These counts take no starting position, unlike those in
    // installedFileShortenedDuringTheRebuild(). This test is declared first and therefore runs
    // first, and the delta must not have been fetched by the check above either.
    QCOMPARE(server.requestCount(folder + deltaOfProgram()), 1);
    QCOMPARE(server.requestCount(folder + payloadOf(0)), 0);
    QCOMPARE(server.requestCount(folder + payloadOf(1)), 1);
    // Pointer, catalogue, delta and page payload make 4 requests; with keys the statement and the
    // rollout file bring it to 6. Unchanged files cause none.
    QCOMPARE(server.accessLogLines().size() - checked, keysTrusted ? 6 : 4);
    const QJsonObject installed = QJsonDocument::fromJson(update.out.toUtf8()).object();
    // The rollout file's 404 page again, as above.
    const qint64 updateFetched = fetched + deltaBytes + QFileInfo(yearPath(payloadOf(1))).size();
    const double updateCounted = installed.value("transfer").toObject().value("bytesFetched").toDouble();
    QVERIFY2(updateCounted == double(updateFetched) || updateCounted == double(updateFetched - missingPage),
             qPrintable(QStringLiteral("%1 bytes counted, %2 fetched").arg(updateCounted).arg(updateFetched)));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), files.at(0).body);
}

// Another program shortens the installed program while its delta is rebuilt (the fault shim cuts
// it to half as the rebuild maps its files): the rebuild gives up, the full payload takes its
// place, and the run ends as it would have without the delta, instead of with SIGBUS.
void TestScripting::installedFileShortenedDuringTheRebuild()
{
    Installation installation;
    QVERIFY(installLastYear(installation));
    const QString program = installation.folder() + "kontovia.exe";
    QProcessEnvironment faults;
    faults.insert("LD_PRELOAD", KV_SHIMS);
    // AddressSanitizer refuses to start when a preloaded library comes before its runtime, unless
    // this check is turned off. Options already set are kept: "a=1" becomes
    // "a=1:verify_asan_link_order=0", and an empty value gets no leading colon.
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    faults.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":")
                                      + "verify_asan_link_order=0");
    faults.insert("KV_FAULT_OPS", "shorten");
    faults.insert("KV_SHORTEN_FILE", program);
    const int logged = server.accessLogLines().size();

    const RunResult result = run(installation, {"--json"}, faults);
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    const QString folder = "/kvb_update/" + QString::number(nextYear) + "/";
    // One request for each proves the path taken: the delta was fetched and tried, and only then
    // the full payload. Counting starts at logged, because other tests fetch files of the same
    // names.
    QCOMPARE(server.requestCount(folder + deltaOfProgram(), logged), 1);
    QCOMPARE(server.requestCount(folder + payloadOf(0), logged), 1);
    QCOMPARE(readFile(program), files.at(0).body);
    const QJsonObject document = QJsonDocument::fromJson(result.out.toUtf8()).object();
    QCOMPARE(document.value("exitCode").toInt(), 0);
}

void TestScripting::jsonForEveryExitCode_data()
{
    // Each row's name begins with its exit code. The test adds --json itself, so the arguments
    // column holds only what makes the row special.
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("0 installed") << Scenario::Install << 0 << "installed" << "none" << QStringList();
    QTest::newRow("1 payload missing") << Scenario::PayloadMissing << 1 << "failed" << "fetchFailed" << QStringList();
    QTest::newRow("1 server unreachable") << Scenario::ServerUnreachable << 1 << "failed" << "catalogueMissing"
                                          << QStringList();
    QTest::newRow("2 unknown option") << Scenario::UnknownOption << 2 << "usageError" << "invalidOption"
                                      << QStringList{"--silent"};
    // The built release has a single group, Kontovia, so this name matches nothing.
    QTest::newRow("2 unknown component") << Scenario::UnknownComponent << 2 << "usageError" << "unknownComponent"
                                         << QStringList{"--components", "Lohn"};
    QTest::newRow("3 program held") << Scenario::ProgramHeld << 3 << "applicationRunning" << "programRunning"
                                    << QStringList();
    QTest::newRow("4 rights missing") << Scenario::RightsMissing << 4 << "rightsMissing" << "writingFailed"
                                      << QStringList();
    QTest::newRow("5 catalogue refused") << Scenario::OtherKey << 5 << "catalogueRefused" << "statementRefused"
                                         << QStringList();
    QTest::newRow("6 another run") << Scenario::AnotherRun << 6 << "anotherRun" << "installationLocked" << QStringList();
    QTest::newRow("10 up to date") << Scenario::Current << 10 << "upToDate" << "none" << QStringList();
    QTest::newRow("11 updates available") << Scenario::Check << 11 << "updatesAvailable" << "none"
                                          << QStringList{"--check"};
}

// Whatever the outcome, standard output holds one document that validates against the
// description in docs/cli-json.md, field by field, and says what the run did.
void TestScripting::jsonForEveryExitCode()
{
    QFETCH(Scenario, scenario);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(QString, reason);
    QFETCH(QStringList, arguments);
    const QHash<QString, clijson::Field> fields = clijson::documentedFields();
    // Makes sure the documentation was really turned into a table of fields before a document is
    // judged by it.
    QVERIFY(fields.size() > 25);
    // Declared ahead of the lock holder and the running program, so the folder is removed only
    // after both are gone.
    Installation installation;
    QVERIFY(installLastYear(installation));
    QProcessEnvironment extra;
    LockHolder holder;
    QProcess running;
    // Runs on every way out, including a failed QVERIFY, which returns from the function. Where
    // nothing was started both calls have no effect.
    const auto stopRunning = qScopeGuard([&running] {
        running.kill();
        running.waitForFinished();
    });
    switch (scenario) {
    case Scenario::PayloadMissing:
        // The catalogue still lists this payload, so the run gets as far as fetching and fails
        // there.
        QVERIFY(QFile::remove(yearPath(payloadOf(1))));
        break;
    case Scenario::ServerUnreachable:
        // Nothing is expected to listen on port 1 of the local machine, so the connection is
        // refused at once instead of timing out.
        extra.insert("KV_UPDATE_SERVER_HOST", "127.0.0.1:1");
        break;
    case Scenario::ProgramHeld: {
        const QString program = installation.folder() + "kontovia.exe";
        // A copy of sleep takes the program's place and runs from that path, which makes the
        // installed program one in use. QFile::copy() does not overwrite, so the old file has to
        // go first. The content still differs from the release, so the expected list of files is
        // the same.
        QVERIFY(QFile::remove(program));
        QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
        running.start(program, {"60"});
        QVERIFY(running.waitForStarted());
        break;
    }
    case Scenario::RightsMissing: {
        extra.insert("LD_PRELOAD", KV_SHIMS);
        const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
        extra.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":")
                                         + "verify_asan_link_order=0");
        extra.insert("KV_FAKE_EUID", "1000");
        extra.insert("KV_FAKE_UID", "1000");
        extra.insert("KV_FAULT_OPS", "rename");
        extra.insert("KV_FAULT_MARKER", "kontovia.exe");
        // The command true succeeds without doing anything, so the launcher reports success while
        // nothing has been installed; the run still has to end with code 4.
        extra.insert("KV_ELEVATION_LAUNCHER", "true");
        break;
    }
    case Scenario::OtherKey: {
        KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
        // The release stays signed with the usual key while the run is told to trust only this
        // second one.
        ReleaseKeyPair other;
        QString error;
        QVERIFY2(makeReleaseKeyPair(work.filePath("other.pem"), &other, &error), qPrintable(error));
        extra.insert("KV_TRUSTED_KEYS", other.publicKeyBase64());
        break;
    }
    case Scenario::AnotherRun:
        // The lock is held until holder goes out of scope, which is after the run.
        QVERIFY(holder.start(installation.folder() + "kv_updater_2.lock"));
        break;
    case Scenario::Current: {
        // A complete update first, so that the run under test finds nothing left to do.
        const RunResult first = run(installation, {});
        QVERIFY2(first.exitCode == 0, qPrintable(first.out + first.err));
        break;
    }
    default:
        break;
    }

    const RunResult result = run(installation, arguments + QStringList{"--json"}, extra);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8(), &parseError);
    // The parser reports anything after the first document as an error, so success also proves
    // that standard output holds nothing else.
    QVERIFY2(parseError.error == QJsonParseError::NoError && document.isObject(),
             qPrintable(parseError.errorString() + ": " + result.out));
    const QJsonObject json = document.object();
    QStringList faults;
    clijson::validate(fields, QString(), json, &faults);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ") + "\n" + result.out));

    QCOMPARE(json.value("format").toInt(), 1);
    QCOMPARE(json.value("exitCode").toInt(), exitCode);
    QCOMPARE(json.value("outcome").toString(), outcome);
    QCOMPARE(json.value("reason").toString(), reason);
    QCOMPARE(json.value("checkOnly").toBool(), scenario == Scenario::Check);
    // The human text is all on standard error, the error lines among it.
    const QStringList errors = QVariant(json.value("errors").toArray().toVariantList()).toStringList();
    // Codes 1 to 9 are failures; 0, 10 and 11 are ordinary results. Error lines must be there for
    // the former and absent for the latter.
    const bool failed = exitCode != 0 && exitCode < 10;
    QCOMPARE(!errors.isEmpty(), failed);
    for (const QString& error : errors)
        QVERIFY2(result.err.contains(error), qPrintable(error));
    if (!failed)
        QVERIFY(result.err.contains("Infodatei geladen: Version " + QString::number(nextYear)));

    // How far the run came.
    const bool catalogueAsked = scenario != Scenario::UnknownOption && scenario != Scenario::AnotherRun;
    const bool catalogueLoaded = catalogueAsked && scenario != Scenario::ServerUnreachable
        && scenario != Scenario::OtherKey;
    const bool chosen = catalogueLoaded && scenario != Scenario::UnknownComponent;
    const bool searched = chosen && scenario != Scenario::PayloadMissing;
    QCOMPARE(json.value("catalogue").isObject(), catalogueAsked);
    const QJsonObject catalogue = json.value("catalogue").toObject();
    if (catalogueAsked) {
        QCOMPARE(catalogue.value("loaded").toBool(), catalogueLoaded);
        QCOMPARE(catalogue.value("source").toString(), QString("server"));
        QCOMPARE(catalogue.value("signatureChecked").toBool(), keysTrusted);
        QCOMPARE(catalogue.value("verified").toBool(), catalogueLoaded && keysTrusted);
        QCOMPARE(catalogue.value("release").toString(),
                 catalogueLoaded && keysTrusted ? QString::number(releaseNumber) : QString());
        // A year refused or not reached is followed by this year's folder.
        QCOMPARE(catalogue.value("year").toInt(), catalogueLoaded ? nextYear : QDate::currentDate().year());
    }
    QCOMPARE(json.value("components").isArray(), chosen);
    if (chosen) {
        QCOMPARE(json.value("edition").toInt(), 3);
        QCOMPARE(json.value("bit64").toBool(), false);
        QCOMPARE(json.value("components").toArray().first().toObject().value("name").toString(), QString("Kontovia"));
    }
    // Searched without finding anything still gives an array, an empty one, as in the Current
    // scenario; only a run that never got there has none.
    QCOMPARE(json.value("files").isArray(), searched);
    QStringList paths;
    for (const QJsonValue& file : json.value("files").toArray())
        paths.append(file.toObject().value("path").toString());
    paths.sort();
    const QStringList differing = scenario == Scenario::Current ? QStringList()
                                                                : QStringList{"hilfe/buchen.htm", "kontovia.exe"};
    if (searched)
        QCOMPARE(paths, differing);
    const double fetched = json.value("transfer").toObject().value("bytesFetched").toDouble();
    // Counts what was received, not what was accepted: a refused catalogue and a missing payload
    // still leave a number above zero.
    QCOMPARE(fetched > 0, catalogueAsked && scenario != Scenario::ServerUnreachable);
}

void TestScripting::jsonNamesTheReason_data()
{
    QTest::addColumn<QStringList>("arguments"); // --offline and --log get a path that is no file
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("reason");
    // The installation is freshly laid out, so there is no earlier update to take back.
    QTest::newRow("nothing to undo") << QStringList{"--undo"} << 1 << "failed" << "nothingToUndo";
    QTest::newRow("archive not opened") << QStringList{"--offline"} << 1 << "failed" << "archiveDamaged";
    QTest::newRow("no beta offered") << QStringList{"--beta"} << 2 << "usageError" << "choiceNotOffered";
    QTest::newRow("edition not offered") << QStringList{"--edition", "6"} << 2 << "usageError" << "choiceNotOffered";
    QTest::newRow("log file unusable") << QStringList{"--log"} << 2 << "usageError" << "logFileUnusable";
}

// Exit code 1 and 2 have many causes: the document names which one, by a name docs/cli-json.md lists.
void TestScripting::jsonNamesTheReason()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(QString, reason);
    Installation installation;
    QVERIFY(installLastYear(installation));
    // Only the last argument is looked at, so a row has to end with the option that needs a path.
    // Nothing creates missing.dat.
    if (arguments.last() == "--offline")
        arguments.append(work.filePath("missing.dat"));
    if (arguments.last() == "--log")
        arguments.append(work.path()); // a folder: no log file
    const RunResult result = run(installation, arguments + QStringList{"--json"});
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    const QJsonObject json = QJsonDocument::fromJson(result.out.toUtf8()).object();
    QCOMPARE(json.value("exitCode").toInt(), exitCode);
    QCOMPARE(json.value("outcome").toString(), outcome);
    QCOMPARE(json.value("reason").toString(), reason);
    QFile description(QStringLiteral(KV_SOURCE_DIR "/docs/cli-json.md"));
    QVERIFY(description.open(QIODevice::ReadOnly));
    // The backticks make the whole name count; one that is merely part of a longer name is not
    // found.
    QVERIFY2(description.readAll().contains("`" + reason.toUtf8() + "`"), qPrintable(reason));
}

void TestScripting::quiet_data()
{
    QTest::addColumn<bool>("payloadMissing");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("installed") << false << 0;
    QTest::newRow("failed") << true << 1;
}

// --quiet: nothing but the error lines; the log file still gets every line.
void TestScripting::quiet()
{
    QFETCH(bool, payloadMissing);
    QFETCH(int, exitCode);
    Installation installation;
    QVERIFY(installLastYear(installation));
    if (payloadMissing)
        QVERIFY(QFile::remove(yearPath(payloadOf(1))));
    const QString logPath = work.filePath("quiet.log");
    // Both rows use the same log path. Without this the failing row could find the success line of
    // the row before it.
    QFile::remove(logPath);

    const RunResult result = run(installation, {"--quiet", "--log", logPath});
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    // Standard output is empty in both rows, even when the run fails; the error goes to standard
    // error and has to be the first thing there.
    QCOMPARE(result.out, QString());
    if (payloadMissing)
        QVERIFY2(result.err.startsWith("Fehler beim Laden der Datei: hilfe/buchen.htm"), qPrintable(result.err));
    else
        QCOMPARE(result.err, QString());
    const QString log = QString::fromUtf8(readFile(logPath));
    QVERIFY(log.contains("Infodatei geladen: Version " + QString::number(nextYear)));
    QCOMPARE(log.contains("Ergebnis: Die Aktualisierung wurde erfolgreich durchgeführt."), !payloadMissing);
}

void TestScripting::progressNamesTheDownload_data()
{
    QTest::addColumn<bool>("onTerminal");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("pipe, asked for") << false << QStringList{"--progress"};
    QTest::newRow("terminal, by default") << true << QStringList();
}

// While the run waits for a download, its progress names the file and the bytes come so far of
// the bytes announced: on a pipe as separate lines, on a terminal in the line redrawn in place.
void TestScripting::progressNamesTheDownload()
{
    QFETCH(bool, onTerminal);
    QFETCH(QStringList, arguments);
    HttpsPeer peer(server.certificatePath(), server.keyPath());
    QVERIFY(peer.start());
    const QString folder = "/kvb_update/" + QString::number(nextYear) + "/";
    // Gives the peer a copy of the whole served folder under the same paths, before the child
    // starts, so that only the scripted file behaves differently.
    for (const QFileInfo& file : QDir(server.yearFolder(nextYear)).entryInfoList(QDir::Files))
        peer.setFile((folder + file.fileName()).toUtf8(), readFile(file.filePath()));
    const QByteArray trickled = (folder + payloadOf(1)).toUtf8();
    peer.script(trickled, {HttpsPeer::Answer::Trickle});
    // The size of the payload on the server, which is the total the progress has to announce, not
    // the size of the page.
    const qint64 payloadSize = QFileInfo(yearPath(payloadOf(1))).size();
    Installation installation;
    QVERIFY(installLastYear(installation));

    // Both stay -1 for the pipe row, which makes ProcessOnTerminal leave standard error alone.
    int master = -1;
    int slave = -1;
    if (onTerminal)
        QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    ProcessOnTerminal process(slave);
    process.setProcessEnvironment(environment(peer.host()));
    process.start(installation.executable(), arguments);
    QVERIFY(process.waitForStarted());
    QByteArray terminal;
    // The parent's copy of the slave end has to be closed once the child has its own. While any
    // copy is open, reading the master would never report the end.
    if (onTerminal) {
        ::close(slave);
        // The peer answers in this thread: read the terminal between its events, until the
        // child's end closes it (EIO).
        for (;;) {
            QCoreApplication::processEvents();
            pollfd ready{master, POLLIN, 0};
            // Waits at most 10 ms, so the peer's events are not held up. A timeout only starts the
            // next round; the loop ends when reading yields nothing more or fails.
            const int polled = ::poll(&ready, 1, 10);
            if (polled == 0)
                continue;
            char buffer[4096];
            const ssize_t n = polled > 0 ? ::read(master, buffer, sizeof buffer) : -1;
            if (n <= 0)
                break;
            terminal.append(buffer, int(n));
        }
        ::close(master);
    }
    // Keeps processing events while it waits, which in the pipe row is what lets the peer answer
    // at all.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = onTerminal ? QString::fromUtf8(terminal) : QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitCode() == 0, qPrintable(out + err));
    QCOMPARE(readFile(installation.folder() + "hilfe/buchen.htm"), files.at(1).body);
    // The slow download was waited for, not given up and asked for again.
    QCOMPARE(peer.requestsFor(trickled).size(), 1);

    // Lines on a pipe; on a terminal each state begins with a carriage return.
    const QString separator = onTerminal ? "\r" : "\n";
    // The total is escaped because its group separator is a dot. Spaces at the end are allowed, as
    // a line redrawn in place may be padded to cover a longer one.
    const QRegularExpression waiting("^Fortschritt: \\d+ von 6 \\(\\d+ %\\), Lade hilfe/buchen\\.htm: ([0-9.]+) von "
                                     + QRegularExpression::escape(german(payloadSize)) + " Bytes *$");
    int partial = 0;
    for (const QString& line : err.split(separator)) {
        const QRegularExpressionMatch match = waiting.match(line);
        // Takes the separators out before comparing: with a payload of 1200 bytes "800" counts as
        // partial and "1.200" does not. At least one such line proves that progress was shown
        // during the download and not just at its end.
        if (match.hasMatch() && QString(match.captured(1)).remove('.').toLongLong() < payloadSize)
            ++partial;
    }
    QVERIFY2(partial > 0, qPrintable(err));
    // Progress only on standard error; standard output and the result as without it.
    QVERIFY(!out.contains("Lade ") && !out.contains("Fortschritt"));
    QVERIFY(out.contains("Ergebnis: Die Aktualisierung wurde erfolgreich durchgeführt."));
}

void TestScripting::serverWithoutAnAnswer_data()
{
    QTest::addColumn<bool>("http2");
    QTest::addColumn<int>("maxStreams");
    QTest::addColumn<bool>("statementCut");
    QTest::addColumn<int>("exitCode");
    // Every stream is refused (SETTINGS_MAX_CONCURRENT_STREAMS 0); the server speaks HTTP/1.1 too.
    QTest::newRow("HTTP/2 allowing no stream: over HTTP/1.1") << true << 0 << false << 0;
    QTest::newRow("statement not answered: a network failure") << false << -1 << true << 1;
}

// A file the server never answered is a failed fetch with its reason (exit 1), or comes over
// HTTP/1.1; never a refused signature (exit 5), which monitoring takes for an attack.
void TestScripting::serverWithoutAnAnswer()
{
    QFETCH(bool, http2);
    QFETCH(int, maxStreams);
    QFETCH(bool, statementCut);
    QFETCH(int, exitCode);
    HttpsPeer peer(server.certificatePath(), server.keyPath());
    QVERIFY(peer.start());
    // Set before the child starts, so its first connection already meets this behaviour.
    peer.offerHttp2(http2);
    peer.maxConcurrentStreams = maxStreams;
    const QString folder = "/kvb_update/" + QString::number(nextYear) + "/";
    for (const QFileInfo& file : QDir(server.yearFolder(nextYear)).entryInfoList(QDir::Files))
        peer.setFile((folder + file.fileName()).toUtf8(), readFile(file.filePath()));
    const QString statement = folder + "info_v2.sig";
    if (statementCut) {
        using A = HttpsPeer::Answer;
        // Several closed connections in a row, so that repeating the request does not bring the
        // statement after all.
        peer.script(statement.toUtf8(), {A::CloseBeforeAnswer, A::CloseBeforeAnswer, A::CloseBeforeAnswer, A::CloseBeforeAnswer});
    }
    Installation installation;
    QVERIFY(installLastYear(installation));

    QProcess process;
    process.setProcessEnvironment(environment(peer.host()));
    process.start(installation.executable(), QStringList());
    QVERIFY(process.waitForStarted());
    // The peer answers in this thread.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);
    // Joined, because the checks below apply to the text wherever it was written.
    const QString output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    QVERIFY2(process.exitCode() == exitCode, qPrintable(QString::number(process.exitCode()) + "\n" + output));
    // The German word for signature must not appear in either row, so a connection problem is
    // never reported as a signature problem.
    QVERIFY2(!output.contains("Signatur"), qPrintable(output));
    if (exitCode == 0) {
        QCOMPARE(readFile(installation.folder() + "hilfe/buchen.htm"), files.at(1).body);
        // The release arrived, and no recorded request came over HTTP/2, so every file was fetched
        // over HTTP/1.1.
        for (const HttpsPeer::Request& request : peer.requests())
            QVERIFY2(!request.http2, request.path.constData());
    } else {
        // The message has to give the full address of the statement, so that the reader learns
        // which file went unanswered.
        QVERIFY2(output.contains("Fehler beim Laden der Infodatei: https://" + peer.host() + statement), qPrintable(output));
    }
}

// Creates a QCoreApplication without a GUI, enough for the event loop that the network code and
// the peer need. The moc output is included below because the class with Q_OBJECT is defined in
// this source file.
QTEST_GUILESS_MAIN(TestScripting)
#include "tst_scripting.moc"
