/*
 * Runs the real command line updater against two local nginx servers and checks what an
 * administrator's policy file changes: the exit code, the program installed, the servers asked and
 * the JSON report. Signed releases for this year and next year are built once, into the vendor's
 * folders, and shared by the tests. Each test then makes a fresh installation of last year's
 * program, writes a policy beside it, starts the updater there and judges the run by the files,
 * the access log and the output. The mirror holds files only while one test has filled it, and the
 * fallback test before it needs it empty.
 */
#include "nginxserver.h"
#include "builder/packagebuilder.h"
#include "builder/releasesigning.h"
#include "packages/compression.h"
#include "releasekeys.h"
#include "clirun.h"
#include "testsupport.h"
#include "userfolders.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Every run gets its own tree, which QTemporaryDir deletes when the test function returns. The
// policy file goes under root too, outside the install folder.
struct Installation {
    QTemporaryDir root;
    QString folder() const { return root.path() + "/install/"; }
    QString executable() const { return root.path() + "/install/updater/kv_updater_2_cli"; }
};

// The body differs by year, so reading kontovia.exe back tells which release is installed: for
// 2026 it is "Kontovia 2026".
QByteArray programBody(int year)
{
    return "Kontovia " + QByteArray::number(year);
}

// The whole of standard output has to be one JSON document. Anything else parses to an empty
// object, and the callers' comparisons then fail on the missing values.
QJsonObject jsonOf(const RunResult& result)
{
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

// A null or missing policy gives an empty list, which is what the row without a policy expects.
QStringList refusedOf(const QJsonObject& document)
{
    QStringList lines;
    for (const QJsonValue& line : document.value("policy").toObject().value("refused").toArray())
        lines.append(line.toString());
    return lines;
}

} // namespace

// The administrator's policy against the real CLI: nginx serves a release in next year's folder and
// an older one in this year's, both signed; a second nginx stands for the office mirror.
class TestPolicy : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the slots in this order, this one once before the others; a slot ending in
    // _data supplies the rows for the slot it is named after.
    void initTestCase();
    void cleanupTestCase();
    void policies_data();
    void policies();
    void mirrorFallsBackToTheNextServer();
    void mirrorMissingAPayloadFallsBack_data();
    void mirrorMissingAPayloadFallsBack();
    void unreadablePolicyIsSaid();

private:
    bool buildYear(int year, quint64 release, qint64 signedAt);
    bool install(const Installation& installation) const;
    RunResult run(const Installation& installation, const QByteArray& policy, const QString& serverHost) const;
    int requestsOfYear(const NginxServer& nginx, int mark, int year) const;

    UserFolders user;
    NginxServer vendor;
    NginxServer mirror;
    QTemporaryDir work;
    ReleaseKeyPair key;
    // Each build gets a pointer to this key, so it is loaded before the first buildYear(). The CLI
    // is given the public half of the same pair in run().
    ReleaseSigningKey signingKey;
    int thisYear = 0;
    // The order of the two numbers matters, as the pin rows rely on it: a pin at this one holds
    // back next year's release alone, and a pin one below it holds back both.
    const quint64 thisYearsRelease = 20260101000000ull;
    const quint64 nextYearsRelease = 20260201000000ull;
};

void TestPolicy::initTestCase()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QVERIFY(user.apply());
    QString error;
    QVERIFY2(vendor.start(&error), qPrintable(error));
    QVERIFY2(mirror.start(&error), qPrintable(error));
    QVERIFY2(makeReleaseKeyPair(work.filePath("release.pem"), &key, &error), qPrintable(error));
    QVERIFY2(signingKey.load(key.privateKeyPath, &error), qPrintable(error));
    thisYear = QDate::currentDate().year();
    // This year's release was signed a month ago, next year's now.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The ages of 30 and 0 days decide the DeferDays rows: 7 days holds back next year's release
    // only, 60 days holds back both.
    QVERIFY(buildYear(thisYear, thisYearsRelease, now - 30 * 86400));
    QVERIFY(buildYear(thisYear + 1, nextYearsRelease, now));
    // One bundle for both servers' certificate authorities.
    QVERIFY(writeFile(work.filePath("ca.pem"), readFile(vendor.caCertificatePath()) + readFile(mirror.caCertificatePath())));
}

void TestPolicy::cleanupTestCase()
{
    vendor.stop();
    mirror.stop();
}

// Writes a source folder with one program and a builder configuration pointing to it, then builds
// straight into the vendor's folder for that year. False means a file could not be written or the
// build failed.
bool TestPolicy::buildYear(int year, quint64 release, qint64 signedAt)
{
    const QByteArray y = QByteArray::number(year);
    const QString source = work.filePath(QStringLiteral("release") + QString::fromLatin1(y));
    if (!writeFile(source + "/kontovia.exe", programBody(year)))
        return false;
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + y + "\" version=\"" + y + ".1\">\n"
          "  <group name=\"Kontovia\" version=\"" + y + ".1\" type=\"exec\" subtype=\"3\" os=\"\" bit64=\"0\""
          " srcdir=\"" + QFile::encodeName(source) + "\"/>\n"
          "</updater_document>\n";
    if (!writeFile(work.filePath(QStringLiteral("builder%1.xml").arg(year)), xml))
        return false;
    BuildOptions options;
    options.targetFolder = vendor.yearFolder(year);
    options.archivePath = QString();
    // The time 30 days ahead counts from the build and not from signedAt, so this year's release
    // gets the same span although its signing time lies a month back.
    options.signing = ReleaseSigning{&signingKey, release, QDateTime::currentSecsSinceEpoch() + 30 * 24 * 3600, 0, signedAt};
    QString archive;
    return buildUpdateFiles(work.filePath(QStringLiteral("builder%1.xml").arg(year)), archive, options);
}

// Installs the year before this one, so both releases on the server are newer. The folder comes
// first because QFile::copy creates none, and the chain stops at the first step that fails.
bool TestPolicy::install(const Installation& installation) const
{
    const QString folder = installation.folder();
    return QDir().mkpath(folder + "updater") && QFile::copy(QStringLiteral(KV_CLI), installation.executable())
        && writeFile(folder + "kontovia.exe", programBody(thisYear - 1))
        && writeFile(folder + "versioninfo.dat", QByteArray::number(thisYear - 1) + "\r\n3\r\n1\r\n0\r\n0");
}

// policy: the policy file's text; empty for none.
RunResult TestPolicy::run(const Installation& installation, const QByteArray& policy, const QString& serverHost) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without these variables the run does not depend on a desktop session of the machine that
    // runs the tests.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert("KV_UPDATE_SERVER_HOST", serverHost);
    // The bundle joins both servers' authorities because one run may talk to the mirror and the
    // vendor.
    environment.insert("KV_EXTRA_CA_BUNDLE", work.filePath("ca.pem"));
    environment.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());
    // The path is handed over even when no policy is written, so "no policy" means a file that
    // does not exist in this tree.
    const QString policyPath = installation.root.path() + "/etc/update-policy.conf";
    environment.insert("KV_POLICY_FILE", policyPath);
    if (!policy.isEmpty() && !writeFile(policyPath, policy))
        return RunResult{};
    return runProgram(installation.executable(), {"--json"}, environment);
}

// mark is the number of log lines before the run, so requests of earlier tests are left out: with
// mark 4 and 7 lines, the lines at 4, 5 and 6 are looked at.
int TestPolicy::requestsOfYear(const NginxServer& nginx, int mark, int year) const
{
    const QString folder = "/kvb_update/" + QString::number(year) + "/";
    int count = 0;
    const QStringList lines = nginx.accessLogLines();
    for (int i = mark; i < lines.size(); ++i)
        count += lines.at(i).startsWith(folder) ? 1 : 0;
    return count;
}

void TestPolicy::policies_data()
{
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("installed"); // the release installed: -1 none, 0 this year's, 1 next year's
    QTest::addColumn<QStringList>("refused"); // how the lines of what the policy refused begin
    // A pin or a deferral judges a release by its number or signing time, so next year's folder is
    // asked even when its release is refused. Switched off updates and a pinned year rule it out
    // beforehand.
    QTest::addColumn<bool>("nextYearAsked");
    const QString next = QString::number(nextYearsRelease);
    QTest::newRow("no policy") << QByteArray() << 0 << 1 << QStringList() << true;
    QTest::newRow("updates off") << QByteArray("UpdatesDisabled=1\n") << 12 << -1
                                 << QStringList{"Updates werden von Ihrem Administrator verwaltet"} << false;
    QTest::newRow("updates not off") << QByteArray("UpdatesDisabled=0\n") << 0 << 1 << QStringList() << true;
    // The pin includes its own number: this year's release equals it and is installed.
    QTest::newRow("pinned at this year's release")
        << QByteArray("PinReleaseNumber=" + QByteArray::number(thisYearsRelease) + "\n") << 0 << 0
        << QStringList{"Richtlinie PinReleaseNumber: Release " + next + " ist verfügbar"} << true;
    // Both releases are refused, the newer one first. The order counts, since policies() compares
    // the lines by index.
    QTest::newRow("pinned below both")
        << QByteArray("PinReleaseNumber=" + QByteArray::number(thisYearsRelease - 1) + "\n") << 12 << -1
        << QStringList{"Richtlinie PinReleaseNumber: Release " + next, "Richtlinie PinReleaseNumber: Release " + QString::number(thisYearsRelease)} << true;
    QTest::newRow("deferred a week")
        << QByteArray("DeferDays=7\n") << 0 << 0
        << QStringList{"Richtlinie DeferDays: Release " + next + " wurde am "} << true;
    QTest::newRow("deferred two months")
        << QByteArray("DeferDays=60\n") << 12 << -1
        << QStringList{"Richtlinie DeferDays: Release " + next + " wurde am ",
                       "Richtlinie DeferDays: Release " + QString::number(thisYearsRelease) + " wurde am "} << true;
    QTest::newRow("deferred no day") << QByteArray("DeferDays=0\n") << 0 << 1 << QStringList() << true;
    // The refusal names the year's info file and no release number, as that folder was never
    // asked. The first line also shows that a comment in the policy does no harm.
    QTest::newRow("pinned to this year")
        << QByteArray("# Jahresabschluss\nPinCatalogueYear=" + QByteArray::number(QDate::currentDate().year()) + "\n")
        << 0 << 0 << QStringList{"Richtlinie PinCatalogueYear: die Infodatei " + QString::number(QDate::currentDate().year() + 1)} << false;
}

void TestPolicy::policies()
{
    QFETCH(QByteArray, policy);
    QFETCH(int, exitCode);
    QFETCH(int, installed);
    QFETCH(QStringList, refused);
    QFETCH(bool, nextYearAsked);
    Installation installation;
    QVERIFY(install(installation));
    // Taken before the run, or its own requests would not be counted.
    const int mark = vendor.accessLogLines().size();
    const RunResult result = run(installation, policy, vendor.host());
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    // installed is an offset to this year: -1 gives the body install() wrote, so those rows also
    // prove that the program was left alone.
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), programBody(thisYear + installed));
    QCOMPARE(requestsOfYear(vendor, mark, thisYear + 1) > 0, nextYearAsked);

    const QJsonObject document = jsonOf(result);
    QCOMPARE(document.value("exitCode").toInt(), exitCode);
    const QJsonValue policyJson = document.value("policy");
    // A missing key would be undefined and not null, so the row without a policy also needs
    // "policy" to be present in the report.
    QCOMPARE(policyJson.isNull(), policy.isEmpty());
    if (!policy.isEmpty())
        QCOMPARE(policyJson.toObject().value("source").toString(), installation.root.path() + "/etc/update-policy.conf");
    const QStringList refusals = refusedOf(document);
    // The sizes are compared first because this check returns on failure, which keeps at(i) below
    // within the list.
    QVERIFY2(refusals.size() == refused.size(), qPrintable(refusals.join('\n')));
    for (int i = 0; i < refused.size(); ++i) {
        // Only the beginning is compared, as the rest may vary, such as the date after "wurde am
        // ".
        QVERIFY2(refusals.at(i).startsWith(refused.at(i)), qPrintable(refusals.at(i)));
        // The same line reaches the console.
        QVERIFY2(result.err.contains(refusals.at(i)) || result.out.contains(refusals.at(i)), qPrintable(result.err));
    }
    QCOMPARE(document.value("settings").toObject().value("servers").toArray(), QJsonArray{vendor.host()});
}

// The office mirror is asked first; when it serves nothing usable the vendor's server is, and the
// log says so.
void TestPolicy::mirrorFallsBackToTheNextServer()
{
    Installation installation;
    QVERIFY(install(installation));
    const int mirrorMark = mirror.accessLogLines().size();
    const QByteArray policy = "UpdateServers=" + mirror.host().toUtf8() + ";" + vendor.host().toUtf8() + "\n";
    // Whatever host the environment names, the policy's servers are asked.
    const RunResult result = run(installation, policy, QStringLiteral("127.0.0.1:9"));
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), programBody(thisYear + 1));
    // Without this check the test would also pass if the mirror were skipped and the vendor asked
    // at once.
    QVERIFY(requestsOfYear(mirror, mirrorMark, thisYear + 1) > 0);
    QVERIFY2(result.err.contains("es wird der nächste versucht: " + mirror.host() + " " + vendor.host())
                 || result.out.contains("es wird der nächste versucht: " + mirror.host() + " " + vendor.host()),
             qPrintable(result.out + result.err));
    const QJsonObject document = jsonOf(result);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    QCOMPARE(document.value("settings").toObject().value("servers").toArray(), (QJsonArray{mirror.host(), vendor.host()}));
    QCOMPARE(document.value("policy").toObject().value("values").toObject().value("UpdateServers").toArray(),
             (QJsonArray{mirror.host(), vendor.host()}));
}

void TestPolicy::mirrorMissingAPayloadFallsBack_data()
{
    QTest::addColumn<bool>("damaged"); // the payload is there with other content, else missing
    QTest::newRow("payload missing") << false;
    QTest::newRow("payload damaged") << true;
}

// A mirror copied without one payload (or with a damaged one) gives the catalogue, but the search
// fetches that payload from the vendor's server and says so.
void TestPolicy::mirrorMissingAPayloadFallsBack()
{
    QFETCH(bool, damaged);
    for (int year : {thisYear, thisYear + 1}) {
        // Each row starts from an empty folder: QFile::copy does not overwrite, and a row that
        // failed midway leaves its files behind.
        QDir(mirror.yearFolder(year)).removeRecursively();
        QVERIFY(QDir().mkpath(mirror.yearFolder(year)));
        for (const QFileInfo& file : QDir(vendor.yearFolder(year)).entryInfoList(QDir::Files))
            QVERIFY(QFile::copy(file.filePath(), mirror.yearFolder(year) + "/" + file.fileName()));
    }
    // Only next year's payload is taken away; this year's release stays complete on the mirror.
    const QString payload = mirror.yearFolder(thisYear + 1) + "/" + payloadNameOfBody(programBody(thisYear + 1));
    // The removal must succeed, which proves that the name was right. Otherwise the mirror would
    // be complete and nothing would have to fall back.
    QVERIFY(QFile::remove(payload));
    if (damaged)
        QVERIFY(writeFile(payload, compressBuffer("Kontovia gefälscht")));
    Installation installation;
    QVERIFY(install(installation));
    const QByteArray policy = "UpdateServers=" + mirror.host().toUtf8() + ";" + vendor.host().toUtf8() + "\n";
    const RunResult result = run(installation, policy, vendor.host());
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), programBody(thisYear + 1));
    const QString line = "Der Server liefert nicht alle Dateien; es wird der nächste versucht: " + mirror.host() + " "
        + vendor.host();
    QVERIFY2(result.err.contains(line) || result.out.contains(line), qPrintable(result.out + result.err));
    for (int year : {thisYear, thisYear + 1})
        QDir(mirror.yearFolder(year)).removeRecursively();
}

// A value that cannot be read is said, and the rest of the policy still holds.
void TestPolicy::unreadablePolicyIsSaid()
{
    Installation installation;
    QVERIFY(install(installation));
    // The first line has a word where a year belongs. Exit code 12, as in the "updates off" row,
    // shows that the second line still took effect.
    const RunResult result = run(installation, "PinCatalogueYear=nächstes\nUpdatesDisabled=1\n", vendor.host());
    QVERIFY2(result.exitCode == 12, qPrintable(result.out + result.err));
    QVERIFY2(result.err.contains("PinCatalogueYear"), qPrintable(result.err));
    const QJsonArray problems = jsonOf(result).value("policy").toObject().value("problems").toArray();
    QCOMPARE(problems.size(), 1);
    QVERIFY(problems.first().toString().startsWith("PinCatalogueYear: "));
}

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestPolicy)
#include "tst_policy.moc"
