#include "callerprocess.h"
#include "cataloguefixture.h"
#include "nginxserver.h"
#include "builder/packagebuilder.h"
#include "testproxy.h"
#include "clirun.h"
#include "testsupport.h"
#include "userfolders.h"

#include <QDate>
#include <QSysInfo>
#include <QtTest>

#include <syslog.h>

namespace {

// A name outside DNS, resolved by the test proxy and by the resolver shim.
const QString proxiedName = QStringLiteral("kontovia-update.test");

// LD_PRELOAD for a shim that is not built with the sanitizers: the sanitized updater must still start.
QProcessEnvironment preloaded(const char* shim)
{
    QProcessEnvironment extra;
    extra.insert("LD_PRELOAD", QString::fromLocal8Bit(shim));
    const QString sanitizerOptions = qEnvironmentVariable("ASAN_OPTIONS");
    extra.insert("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    return extra;
}

// <root>/install/ with kv_updater_2_cli in <root>/install/updater/, as it is deployed.
struct Installation {
    QTemporaryDir root;
    QString folder() const { return root.path() + "/install/"; }
    QString executable() const { return root.path() + "/install/updater/kv_updater_2_cli"; }
};

QByteArray programBody(int year, bool bit64)
{
    return (bit64 ? "Kontovia 64-Bit " : "Kontovia 32-Bit ") + QByteArray::number(year);
}

} // namespace

// kv_updater_2_cli as administrators script it: from a scheduled task, across a proxy, waiting
// for Kontovia to close, read back from the system's log.
class TestAdministration : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void bitChoice_data();
    void bitChoice();
    void usageErrorsInGerman_data();
    void usageErrorsInGerman();
    void helpInGerman();
    void resultPrintedOnce();
    void waitForClose_data();
    void waitForClose();
    void proxy_data();
    void proxy();
    void proxyCredentialsInTheStrongestScheme_data();
    void proxyCredentialsInTheStrongestScheme();
    void networkTextsInGerman();
    void systemLog_data();
    void systemLog();
    void diagnostics_data();
    void diagnostics();

private:
    bool install(const Installation& installation, const QByteArray& record) const;
    QProcessEnvironment environment(const QString& serverHost) const;
    RunResult run(const Installation& installation, const QStringList& arguments,
                  const QProcessEnvironment& extra = QProcessEnvironment()) const;

    UserFolders user;
    NginxServer server{QStringList{QStringLiteral("127.0.0.1"), proxiedName}};
    QTemporaryDir work;
    int year = 0;
};

// One release with the program twice, for 32-bit and for 64-bit machines.
void TestAdministration::initTestCase()
{
    QVERIFY(user.apply());
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    year = QDate::currentDate().year() + 1;
    for (bool bit64 : {false, true}) {
        const QString folder = work.filePath(bit64 ? "release64" : "release32");
        QVERIFY(writeFile(folder + "/kontovia.exe", programBody(year, bit64)));
        QVERIFY(fixture::writeDatedFile(folder + "/lizenz.txt", "Lizenz"));
    }
    const QByteArray y = QByteArray::number(year);
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + y + "\" version=\"" + y + ".1\">\n"
          "  <group name=\"Kontovia\" version=\"" + y + ".1\" type=\"exec\" subtype=\"3\" bit64=\"0\""
          " srcdir=\"" + QFile::encodeName(work.filePath("release32")) + "\"/>\n"
          "  <group name=\"Kontovia\" version=\"" + y + ".1\" type=\"exec\" subtype=\"3\" bit64=\"1\""
          " srcdir=\"" + QFile::encodeName(work.filePath("release64")) + "\"/>\n"
          "</updater_document>\n";
    QVERIFY(writeFile(work.filePath("builder.xml"), xml));
    BuildOptions options;
    options.targetFolder = server.yearFolder(year);
    QString archive;
    QVERIFY(buildUpdateFiles(work.filePath("builder.xml"), archive, options));
}

void TestAdministration::cleanupTestCase()
{
    server.stop();
}

// Last year's program; record: the content of versioninfo.dat, empty for none.
bool TestAdministration::install(const Installation& installation, const QByteArray& record) const
{
    const QString folder = installation.folder();
    return QDir().mkpath(folder + "updater") && QFile::copy(QStringLiteral(KV_CLI), installation.executable())
        && writeFile(folder + "kontovia.exe", "Kontovia " + QByteArray::number(year - 1))
        && fixture::writeDatedFile(folder + "lizenz.txt", "Lizenz")
        && (record.isEmpty() || writeFile(folder + "versioninfo.dat", record));
}

// No display and no proxy of the machine's own: each case sets what it tests.
QProcessEnvironment TestAdministration::environment(const QString& serverHost) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "http_proxy", "https_proxy",
                             "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert("KV_UPDATE_SERVER_HOST", serverHost);
    environment.insert("KV_EXTRA_CA_BUNDLE", server.caCertificatePath());
    return environment;
}

RunResult TestAdministration::run(const Installation& installation, const QStringList& arguments,
                                  const QProcessEnvironment& extra) const
{
    return runProgram(installation.executable(), arguments, withExtra(environment(extra.value("KV_UPDATE_SERVER_HOST", server.host())), extra));
}

void TestAdministration::bitChoice_data()
{
    const bool machine64 = QSysInfo::currentCpuArchitecture().contains("64");
    const QByteArray y = QByteArray::number(QDate::currentDate().year());
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("bit64");
    QTest::addColumn<bool>("machineNamed");
    QTest::newRow("no record: the machine's") << QByteArray() << QStringList{} << machine64 << true;
    QTest::newRow("record without the line: the machine's") << y + "\r\n3\r\n1\r\n0" << QStringList{} << machine64 << true;
    QTest::newRow("record 32-bit") << y + "\r\n3\r\n1\r\n0\r\n0" << QStringList{} << false << false;
    QTest::newRow("record 64-bit") << y + "\r\n3\r\n1\r\n0\r\n1" << QStringList{} << true << false;
    QTest::newRow("--bit32 without record") << QByteArray() << QStringList{"--bit32"} << false << false;
    QTest::newRow("--bit32 over the record") << y + "\r\n3\r\n1\r\n0\r\n1" << QStringList{"--bit32"} << false << false;
    QTest::newRow("--bit64 over the record") << y + "\r\n3\r\n1\r\n0\r\n0" << QStringList{"--bit64"} << true << false;
}

// With both programs in the catalogue an option decides, then the record, then the machine; the
// run says when the machine decided, and the record keeps the choice for the next run.
void TestAdministration::bitChoice()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, arguments);
    QFETCH(bool, bit64);
    QFETCH(bool, machineNamed);
    Installation installation;
    QVERIFY(install(installation, record));

    const RunResult result = run(installation, arguments);
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QCOMPARE(readFile(installation.folder() + "kontovia.exe"), programBody(year, bit64));
    const QString named = QStringLiteral("%1-Bit-Version gewählt (Rechner: %2).")
                              .arg(bit64 ? "64" : "32", QSysInfo::currentCpuArchitecture());
    QCOMPARE(result.out.split('\n').contains(named), machineNamed);
    QVERIFY(readFile(installation.folder() + "versioninfo.dat").endsWith(bit64 ? "\r\n1" : "\r\n0"));

    const RunResult again = run(installation, {});
    QCOMPARE(again.exitCode, 10);
    QVERIFY(!again.out.contains("Bit-Version gewählt"));
}

void TestAdministration::usageErrorsInGerman_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown option") << QStringList{"--silent"} << "Unbekannte Option: 'silent'.";
    QTest::newRow("unknown options") << QStringList{"--silent", "--fast"} << "Unbekannte Optionen: silent, fast.";
    QTest::newRow("missing value") << QStringList{"--log"} << "Fehlender Wert nach '--log'.";
    QTest::newRow("unexpected value") << QStringList{"--check=ja"} << "Unerwarteter Wert nach '--check'.";
    QTest::newRow("both bit options") << QStringList{"--bit64", "--bit32"} << "--bit64 und --bit32 schließen einander aus.";
    QTest::newRow("wait not a number") << QStringList{"--wait-for-close", "bald"}
                                       << "Ungültige Wartezeit: bald (0 bis 86400 Sekunden)";
    QTest::newRow("proxy of another kind") << QStringList{"--proxy", "ftp://proxy.example:21"}
        << "Ungültiger Proxy: ftp://proxy.example:21 (erwartet: http://HOST:PORT oder socks5://HOST:PORT)";
    QTest::newRow("proxy without host") << QStringList{"--proxy", "http://"}
        << "Ungültiger Proxy: http:// (erwartet: http://HOST:PORT oder socks5://HOST:PORT)";
}

void TestAdministration::usageErrorsInGerman()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    const RunResult result = run(installation, arguments);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.err.trimmed(), error);
    QCOMPARE(result.out, QString());
}

void TestAdministration::helpInGerman()
{
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    const RunResult result = run(installation, {"--help"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.startsWith("Aufruf: " + installation.executable() + " [Optionen]\n"), qPrintable(result.out));
    QVERIFY(result.out.contains("\nOptionen:\n"));
    for (const char* option : {"--bit32", "--wait-for-close <SEKUNDEN>", "--proxy <URL>", "--debug", "QT_LOGGING_RULES"})
        QVERIFY2(result.out.contains(option), option);
    for (const char* english : {"Usage:", "Options:", "[options]", "Displays"})
        QVERIFY2(!result.out.contains(english), english);
}

// The search shows some results twice (the window's boxes do, and its log repeats the count);
// the command line says each once.
void TestAdministration::resultPrintedOnce()
{
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    const RunResult check = run(installation, {"--check"});
    QVERIFY2(check.exitCode == 11, qPrintable(check.out + check.err));
    const QStringList lines = check.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.filter("können aktualisiert werden.").size(), 1);
    QCOMPARE(lines.filter("Es sind keine Fehler aufgetreten.").size(), 1);

    QCOMPARE(run(installation, {}).exitCode, 0);
    const RunResult current = run(installation, {});
    QCOMPARE(current.exitCode, 10);
    QCOMPARE(current.out.split('\n', Qt::SkipEmptyParts).filter("Alle Dateien sind aktuell.").size(), 1);
}

void TestAdministration::waitForClose_data()
{
    QTest::addColumn<bool>("caller");
    QTest::addColumn<bool>("endsWhileWaited");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("program ends while waited for") << false << true << 0;
    QTest::newRow("caller ends while waited for") << true << true << 0;
    QTest::newRow("program still runs when the time is up") << false << false << 3;
}

// A process that runs Kontovia holds the installation until the test ends it, which it does only
// once the run says that it waits: the run must have waited, whatever the machine's speed.
void TestAdministration::waitForClose()
{
    QFETCH(bool, caller);
    QFETCH(bool, endsWhileWaited);
    QFETCH(int, exitCode);
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    QProcess held;
    CallerProcess callerProcess;
    QStringList arguments{"--wait-for-close", endsWhileWaited ? "600" : "1"};
    if (caller) {
        QVERIFY(callerProcess.start());
        arguments << "--processid" << callerProcess.pidText();
    } else {
        const QString program = installation.folder() + "kontovia.exe";
        QVERIFY(QFile::remove(program));
        QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), program));
        held.start(program, {"600"});
        QVERIFY(held.waitForStarted());
    }

    QProcess cli;
    cli.setProcessEnvironment(environment(server.host()));
    cli.start(installation.executable(), arguments);
    QVERIFY(cli.waitForStarted());
    QByteArray out;
    const QByteArray waiting = "Kontovia läuft noch; es wird bis zu " + arguments.at(1).toUtf8()
                               + " Sekunden gewartet, bis es beendet ist.\n";
    const QDeadlineTimer patience(120000);
    while (!out.contains(waiting) && cli.state() == QProcess::Running && !patience.hasExpired())
        out += cli.waitForReadyRead(1000) ? cli.readAllStandardOutput() : QByteArray();
    QVERIFY2(out.contains(waiting), out.constData());
    if (endsWhileWaited) {
        if (caller) {
            callerProcess.askToClose();
        } else {
            held.kill();
            QVERIFY(held.waitForFinished());
        }
    }
    QVERIFY(cli.waitForFinished(120000));
    out += cli.readAllStandardOutput();
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    held.kill();
    held.waitForFinished();
    QVERIFY2(cli.exitCode() == exitCode, QByteArray(out + err.toUtf8()).constData());
    QCOMPARE(out.contains("Kontovia wurde beendet.\n"), endsWhileWaited);
    QCOMPARE(err.contains("Vor dem Start des Updates muss Kontovia beendet werden. Prozess: "), !endsWhileWaited);
    if (endsWhileWaited)
        QVERIFY(readFile(installation.folder() + "kontovia.exe").startsWith("Kontovia 64-Bit")
                || readFile(installation.folder() + "kontovia.exe").startsWith("Kontovia 32-Bit"));
}

void TestAdministration::proxy_data()
{
    QTest::addColumn<QString>("option");        // --proxy, with %1 for the proxy's port
    QTest::addColumn<QStringList>("variables"); // name=value, %1 for the port
    QTest::addColumn<QString>("proxyUser");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("tunnel");        // the last request the proxy saw, %1 for the server's port; empty: none
    const QString target = proxiedName + ":%1"; // the server's port
    QTest::newRow("http") << "http://127.0.0.1:%1" << QStringList{} << QString() << 11 << "CONNECT " + target + " 200";
    QTest::newRow("http with user") << "http://admin:p%40ss@127.0.0.1:%1" << QStringList{} << "admin" << 11
                                    << "CONNECT " + target + " 200";
    QTest::newRow("password from the environment") << "http://admin@127.0.0.1:%1"
                                                    << QStringList{"KV_PROXY_PASSWORD=p@ss"} << "admin" << 11
                                                    << "CONNECT " + target + " 200";
    QTest::newRow("wrong password") << "http://admin:falsch@127.0.0.1:%1" << QStringList{} << "admin" << 1
                                    << "CONNECT " + target + " 407";
    QTest::newRow("socks5") << "socks5://127.0.0.1:%1" << QStringList{} << QString() << 11 << "SOCKS5 " + target + " 200";
    QTest::newRow("socks5 with user") << "socks5://admin:p%40ss@127.0.0.1:%1" << QStringList{} << "admin" << 11
                                      << "SOCKS5 " + target + " 200";
    QTest::newRow("socks5 wrong password") << "socks5://admin:falsch@127.0.0.1:%1" << QStringList{} << "admin" << 1
                                           << "SOCKS5 - 407";
    QTest::newRow("https_proxy") << QString() << QStringList{"https_proxy=http://admin:p%40ss@127.0.0.1:%1"}
                                 << "admin" << 11 << "CONNECT " + target + " 200";
    QTest::newRow("no_proxy beside https_proxy") << QString()
        << QStringList{"https_proxy=http://127.0.0.1:%1", "no_proxy=example.org, " + proxiedName}
        << QString() << 11 << QString();
    // "update.test" is a suffix of the name but not a domain of it.
    QTest::newRow("no_proxy naming other hosts") << "http://127.0.0.1:%1" << QStringList{"no_proxy=update.test,*.example.org"}
                                                 << QString() << 11 << "CONNECT " + target + " 200";
    QTest::newRow("no_proxy beside --proxy") << "http://127.0.0.1:%1" << QStringList{"no_proxy=.kontovia-update.test"}
                                             << QString() << 11 << QString();
}

// The server's name resolves both at the proxy and, through the resolver shim, directly (never
// through DNS): the proxy's log tells which way the run took, and the certificate is checked
// through the tunnel as without one.
void TestAdministration::proxy()
{
    QFETCH(QString, option);
    QFETCH(QStringList, variables);
    QFETCH(QString, proxyUser);
    QFETCH(int, exitCode);
    QFETCH(QString, tunnel);
    TestProxy::Settings settings;
    settings.user = proxyUser;
    settings.password = "p@ss";
    settings.names.insert(proxiedName, "127.0.0.1");
    TestProxy proxy(settings);
    QString error;
    QVERIFY2(proxy.startListening(&error), qPrintable(error));
    const QString port = QString::number(proxy.port());
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    QProcessEnvironment extra = preloaded(KV_RESOLVER_SHIM);
    extra.insert("KV_RESOLVE_NAME", proxiedName);
    extra.insert("KV_RESOLVE_ADDRESS", "127.0.0.1");
    extra.insert("KV_UPDATE_SERVER_HOST", proxiedName + ":" + QString::number(server.port()));
    for (const QString& variable : variables)
        extra.insert(variable.section('=', 0, 0), QString(variable.section('=', 1)).replace("%1", port));
    QStringList arguments{"--check"};
    if (!option.isEmpty())
        arguments << "--proxy" << option.arg(port);

    const RunResult result = run(installation, arguments, extra);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    const QStringList requests = proxy.requests();
    if (tunnel.isEmpty()) {
        QCOMPARE(requests, QStringList());
    } else {
        QVERIFY2(!requests.isEmpty(), qPrintable(result.err));
        QCOMPARE(requests.last(), QString(tunnel).replace("%1", QString::number(server.port())));
    }
    if (exitCode == 11)
        QVERIFY(result.out.contains("Zu aktualisieren: kontovia.exe"));
}

void TestAdministration::proxyCredentialsInTheStrongestScheme_data()
{
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("answered");
    QTest::newRow("Basic alone") << QStringList{"Basic"} << QStringList{"Basic"};
    QTest::newRow("Basic, then Digest") << QStringList{"Basic", "Digest"} << QStringList{"Digest"};
    QTest::newRow("Digest, then Basic") << QStringList{"Digest", "Basic"} << QStringList{"Digest"};
}

// A proxy that offers Digest beside Basic is answered in Digest: the password never goes to it
// readable. Only a proxy that offers nothing but Basic gets it in Basic (docs/administrators.md).
void TestAdministration::proxyCredentialsInTheStrongestScheme()
{
    QFETCH(QStringList, offered);
    QFETCH(QStringList, answered);
    TestProxy::Settings settings;
    settings.user = "admin";
    settings.password = "p@ss";
    settings.names.insert(proxiedName, "127.0.0.1");
    settings.challenges = offered;
    TestProxy proxy(settings);
    QString error;
    QVERIFY2(proxy.startListening(&error), qPrintable(error));
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    QProcessEnvironment extra = preloaded(KV_RESOLVER_SHIM);
    extra.insert("KV_RESOLVE_NAME", proxiedName);
    extra.insert("KV_RESOLVE_ADDRESS", "127.0.0.1");
    extra.insert("KV_UPDATE_SERVER_HOST", proxiedName + ":" + QString::number(server.port()));

    const RunResult result = run(installation, {"--check", "--proxy", QStringLiteral("http://admin:p%40ss@127.0.0.1:%1").arg(proxy.port())},
                                 extra);
    QVERIFY2(result.exitCode == 11, qPrintable(result.out + result.err));
    QVERIFY2(proxy.requests().last().endsWith(" 200"), qPrintable(proxy.requests().join('\n')));
    QStringList schemes = proxy.answeredSchemes();
    schemes.removeDuplicates();
    QCOMPARE(schemes, answered);
}

// Qt's own texts, such as the network's errors, are German as the rest of the run, whatever the
// system's language.
void TestAdministration::networkTextsInGerman()
{
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    QProcessEnvironment extra;
    extra.insert("KV_UPDATE_SERVER_HOST", "127.0.0.1:1");
    extra.insert("LC_ALL", "C");
    const RunResult result = run(installation, {"--check"}, extra);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("Fehler beim Laden der Infodatei: https://127.0.0.1:1/kvb_update/")
                 && result.err.contains(" Verbindung verweigert"),
             qPrintable(result.err));
    QVERIFY2(!result.err.contains("Connection refused"), qPrintable(result.err));
}

void TestAdministration::systemLog_data()
{
    QTest::addColumn<QString>("serverHost");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QString>("text");   // %1: the year, %2: the installation folder
    QTest::newRow("installed") << QString() << int(LOG_INFO)
                               << "Das Update wurde installiert. (Rückgabewert 0) – Infodatei %1, Version %1.1 – %2";
    QTest::newRow("server unreachable") << "127.0.0.1:1" << int(LOG_ERR)
        << "Fehler (Download, Suche, Infodatei oder Schreiben der Installation). (Rückgabewert 1)"
           " – keine Infodatei geladen – %2";
    QTest::newRow("usage error in the run") << QString() << int(LOG_ERR)
        << "Ungültige Option. (Rückgabewert 2) – Infodatei %1, Version %1.1 – %2";
}

// The identifier the administrators' guide queries the journal for (`journalctl -t <identifier>`).
static QString documentedJournalIdentifier()
{
    const QString guide = QString::fromUtf8(readFile(QStringLiteral(KV_SOURCE_DIR "/docs/administrators.md")));
    const QRegularExpressionMatch query = QRegularExpression(QStringLiteral("journalctl -t (\"[^\"]*\"|\\S+)")).match(guide);
    QString identifier = query.captured(1);
    identifier.remove(QLatin1Char('"')).remove(QLatin1Char('`'));
    return identifier;
}

// One entry per run, with the outcome and the release, under the identifier the guide's journal
// query names: one word, for journald takes a syslog tag up to its first blank, '[' or ':' as the
// identifier, and records none for a tag with a blank.
void TestAdministration::systemLog()
{
    QFETCH(QString, serverHost);
    QFETCH(int, priority);
    QFETCH(QString, text);
    Installation installation;
    QVERIFY(install(installation, QByteArray()));
    const QString capture = work.filePath("syslog.txt");
    QFile::remove(capture);
    QProcessEnvironment extra = preloaded(KV_SYSLOG_SHIM);
    extra.insert("KV_SYSLOG_CAPTURE", capture);
    if (!serverHost.isEmpty())
        extra.insert("KV_UPDATE_SERVER_HOST", serverHost);
    const QStringList arguments = QString(QTest::currentDataTag()).startsWith("usage")
                                      ? QStringList{"--components", "Lohn"} : QStringList{};

    const RunResult result = run(installation, arguments, extra);
    QVERIFY2(result.exitCode >= 0, qPrintable(result.err));
    const QStringList entries = QString::fromUtf8(readFile(capture)).split('\n', Qt::SkipEmptyParts);
    const QString folder = QFileInfo(installation.folder()).canonicalFilePath() + "/";
    const QString identifier = documentedJournalIdentifier();
    QVERIFY2(QRegularExpression("^[^\\s\\[\\]:]+$").match(identifier).hasMatch(), qPrintable(identifier));
    QCOMPARE(entries, QStringList{QStringLiteral("%1|%2|%3")
                                      .arg(identifier)
                                      .arg(priority)
                                      .arg(QString(text).replace("%1", QString::number(year)).replace("%2", folder))});
}

void TestAdministration::diagnostics_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("rules");   // QT_LOGGING_RULES
    QTest::addColumn<bool>("debugLines");
    QTest::newRow("by default none") << QStringList{} << QString() << false;
    QTest::newRow("--debug") << QStringList{"--debug"} << QString() << true;
    QTest::newRow("QT_LOGGING_RULES") << QStringList{} << QStringLiteral("kv.flow.debug=true") << true;
    QTest::newRow("another layer's rule") << QStringList{} << QStringLiteral("kv.install.debug=true") << false;
    QTest::newRow("--debug, the layer turned off") << QStringList{"--debug"} << QStringLiteral("kv.flow.debug=false") << false;
}

// The flow's debug lines (one per program of the catalogue) only when asked for: on standard error
// with their category, and in the --log file with a time stamp; standard output keeps the run's lines.
void TestAdministration::diagnostics()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, rules);
    QFETCH(bool, debugLines);
    Installation installation;
    QVERIFY(install(installation, QByteArray::number(year - 1) + "\r\n3\r\n1\r\n0\r\n0"));
    const QString logPath = work.filePath("diagnostics.log");
    QFile::remove(logPath);
    QProcessEnvironment extra;
    extra.insert("QT_LOGGING_RULES", rules);

    const RunResult result = run(installation, QStringList{"--check", "--log", logPath} + arguments, extra);
    QVERIFY2(result.exitCode == 11, qPrintable(result.out + result.err));
    const QRegularExpression debugLine(QStringLiteral("^kv\\.flow: OS \"\" (true|false)$"));
    const QStringList errorLines = result.err.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(errorLines.filter(debugLine).size(), debugLines ? 2 : 0);
    QCOMPARE(errorLines.size(), debugLines ? 2 : 0);
    QVERIFY2(!result.out.contains("kv."), qPrintable(result.out));
    const QStringList logLines = QString::fromUtf8(readFile(logPath)).split('\n', Qt::SkipEmptyParts);
    const QRegularExpression stamped(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d (.*)$"));
    QStringList logged;
    for (const QString& line : logLines) {
        const QRegularExpressionMatch match = stamped.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        logged.append(match.captured(1));
    }
    QCOMPARE(logged.filter(debugLine), errorLines.filter(debugLine));
    QVERIFY(logged.contains("Zu aktualisieren: kontovia.exe"));
}

QTEST_GUILESS_MAIN(TestAdministration)
#include "tst_administration.moc"
