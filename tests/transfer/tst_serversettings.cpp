/*
 * Tests the settings for server hosts and for extra CA certificates, mostly by changing
 * environment variables around a call and comparing what comes back. The host and bundle tests
 * call the functions in this process, so they share its environment and its default TLS
 * configuration, and a variable set for one call is unset again before the results are compared.
 * The trust test instead makes CAs with the openssl tool, starts a local server and lets a
 * separate fetch program do the handshake, judging it by exit code and error text.
 */
#include "nginxserver.h"
#include "testsupport.h"
#include "transfer/downloader.h"
#include "transfer/serversettings.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

// QTest pairs each test slot with the slot of the same name plus "_data" and runs the test once
// per row, so both names must change together.
class tst_ServerSettings : public QObject
{
    Q_OBJECT
private slots:
    void hostsComeFromTheEnvironmentOrTheBuild_data();
    void hostsComeFromTheEnvironmentOrTheBuild();
    void unusableBundlesAreRefused_data();
    void unusableBundlesAreRefused();
    void bundleIsAddedBesideTheSystemRoots();
    void systemRootsStayTrusted_data();
    void systemRootsStayTrusted();
};

void tst_ServerSettings::hostsComeFromTheEnvironmentOrTheBuild_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("updateServer");
    QTest::newRow("update server, set") << QByteArray("KV_UPDATE_SERVER_HOST") << QByteArray("127.0.0.1:8443")
                                        << QStringLiteral("127.0.0.1:8443") << true;
    // An empty value counts as no choice, so the host compiled in is expected. The quoted name is
    // the environment variable, while the bare one is a macro that must expand to a string literal
    // for QStringLiteral.
    QTest::newRow("update server, empty") << QByteArray("KV_UPDATE_SERVER_HOST") << QByteArray()
                                          << QStringLiteral(KV_UPDATE_SERVER_HOST) << true;
    QTest::newRow("help site, set") << QByteArray("KV_HELP_SITE_HOST") << QByteArray("help.example")
                                    << QStringLiteral("help.example") << false;
    QTest::newRow("help site, empty") << QByteArray("KV_HELP_SITE_HOST") << QByteArray()
                                      << QStringLiteral(KV_HELP_SITE_HOST) << false;
}

void tst_ServerSettings::hostsComeFromTheEnvironmentOrTheBuild()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    QFETCH(bool, updateServer);
    qputenv(variable.constData(), value);
    const QString host = updateServer ? updateServerHost() : helpSiteHost();
    // Unset before the comparison, because a failing QCOMPARE returns at once and would leave the
    // variable set for the following rows.
    qunsetenv(variable.constData());
    QCOMPARE(host, expected);
}

void tst_ServerSettings::unusableBundlesAreRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing file") << QByteArray() << false;
    QTest::newRow("no certificate in it") << QByteArray("not a certificate\n") << true;
}

void tst_ServerSettings::unusableBundlesAreRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("bundle.pem"));
    if (exists)
        QVERIFY(writeFile(path, content));
    // Taken right before the call rather than assumed, so the test holds whatever the default list
    // contains at that point.
    const QList<QSslCertificate> before = QSslConfiguration::defaultConfiguration().caCertificates();
    qputenv("KV_EXTRA_CA_BUNDLE", path.toLocal8Bit());
    QString error;
    // The text must match the warning exactly, and QTest fails the test if the warning never
    // comes. Both rows therefore require it, the missing file as well as the one without a
    // certificate.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("no certificate in ") + path));
    QVERIFY(!installExtraCaCertificates(&error));
    qunsetenv("KV_EXTRA_CA_BUNDLE");
    QVERIFY(error.contains(path));
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), before);
}

namespace {
// A CA of its own made by openssl in folder: its certificate's path, empty when openssl failed.
QString makeCa(const QString& folder, const QString& name)
{
    // The name serves both as file stem and as common name, so "other" gives other.key, other.pem
    // and /CN=other. The output names are relative and land in folder through the working
    // directory. -nodes leaves the key unencrypted, so openssl does not stop to ask for a
    // passphrase.
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".pem"),
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=") + name});
    const bool made = openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    return made ? folder + QLatin1Char('/') + name + QStringLiteral(".pem") : QString();
}

// The name OpenSSL looks a CA up by in a certificate folder: "<subject hash>.0".
QString hashedName(const QString& certificatePath)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"),
                                              QStringLiteral("-in"), certificatePath});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return QString();
    // openssl ends the hash with a newline, which has to go before the suffix: "1a2b3c4d\n"
    // becomes "1a2b3c4d.0". The suffix counts CAs with the same hash, and 0 is enough for a folder
    // holding one CA.
    return QString::fromLatin1(openssl.readAllStandardOutput().trimmed()) + QStringLiteral(".0");
}
}

// The bundle's certificate is added to the default list; the system's roots are not copied into
// it (loading them took 60 ms before the first request): Qt goes on looking them up as a handshake
// needs them, which systemRootsStayTrusted shows.
void tst_ServerSettings::bundleIsAddedBesideTheSystemRoots()
{
    QTemporaryDir folder;
    const QString path = makeCa(folder.path(), QStringLiteral("extra"));
    QVERIFY(!path.isEmpty());
    const QList<QSslCertificate> before = QSslConfiguration::defaultConfiguration().caCertificates();
    qputenv("KV_EXTRA_CA_BUNDLE", path.toLocal8Bit());
    QString error;
    QVERIFY2(installExtraCaCertificates(&error), qPrintable(error));
    // Installed again (tests do, a program might): nothing is added twice.
    QVERIFY2(installExtraCaCertificates(&error), qPrintable(error));
    qunsetenv("KV_EXTRA_CA_BUNDLE");
    // The exact list is compared, order included: the earlier entries, then the bundle's one
    // certificate. A second copy from the repeated call would make it one longer and fail here.
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), before + QSslCertificate::fromPath(path));
    QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
}

void tst_ServerSettings::systemRootsStayTrusted_data()
{
    QTest::addColumn<bool>("serverCaInTheSystem");
    QTest::addColumn<bool>("serverCaInTheBundle");
    QTest::newRow("the server's CA among the system's, another in the bundle") << true << false;
    QTest::newRow("the server's CA in the bundle") << false << true;
    QTest::newRow("neither: refused") << false << false;
}

// With a bundle set, a server whose CA is one of the system's still verifies, one of the
// bundle's CA too, and one of neither is refused. kv_fetchone runs in a mount namespace whose
// system certificate folder holds only the CA the case puts there.
void tst_ServerSettings::systemRootsStayTrusted()
{
    QFETCH(bool, serverCaInTheSystem);
    QFETCH(bool, serverCaInTheBundle);
#ifndef KV_FETCHONE
    QSKIP("the system's certificate folder is replaced in a mount namespace of Linux");
#else
    // Tries the same unshare options as the real run with a harmless command, so a machine that
    // forbids namespaces skips the test instead of failing it. -r maps the user to root inside the
    // namespace, which the bind mount needs.
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rm"), QStringLiteral("true")});
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0
        || !QFileInfo(QStringLiteral("/etc/ssl/certs")).isDir())
        QSKIP("no user and mount namespace here (unshare -rm), or no /etc/ssl/certs");
    NginxServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY(writeFile(server.yearFolder(2031) + QStringLiteral("/probe.bin"), "probe"));
    QTemporaryDir folder;
    const QString other = makeCa(folder.path(), QStringLiteral("other"));
    QVERIFY(!other.isEmpty());
    const QString systemFolder = folder.filePath(QStringLiteral("system"));
    QVERIFY(QDir().mkpath(systemFolder));
    // The place that does not get the server's CA gets the unrelated one. In the "neither" row
    // both hold it, so the refusal comes from a CA that does not match, not from an empty folder
    // or an unset bundle.
    const QString systemCa = serverCaInTheSystem ? server.caCertificatePath() : other;
    const QString hashed = hashedName(systemCa);
    QVERIFY(!hashed.isEmpty());
    // As Debian keeps it: the certificate as a .pem file, and its hashed name linked to it.
    QVERIFY(QFile::copy(systemCa, systemFolder + QStringLiteral("/system-ca.pem")));
    // The link's target is relative, so it still resolves when the folder appears as
    // /etc/ssl/certs.
    QVERIFY(QFile::link(QStringLiteral("system-ca.pem"), systemFolder + QLatin1Char('/') + hashed));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_EXTRA_CA_BUNDLE"), serverCaInTheBundle ? server.caCertificatePath() : other);
    QProcess fetch;
    fetch.setProcessEnvironment(environment);
    // After -c, sh takes the next arguments as $0, $1 and $2: the prepared folder, the fetch
    // program and the URL. Passed this way, paths with spaces need no further quoting. exec
    // replaces the shell, so the exit code read below is the fetch program's own, and the mount
    // vanishes with the namespace.
    fetch.start(QStringLiteral("unshare"),
                {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind \"$0\" /etc/ssl/certs && exec \"$1\" \"$2\""), systemFolder,
                 QStringLiteral(KV_FETCHONE), updateServerBaseUrl(server.host(), 2031) + QStringLiteral("probe.bin")});
    QVERIFY(fetch.waitForFinished(120000));
    const QString errors = QString::fromLocal8Bit(fetch.readAllStandardError());
    QCOMPARE(fetch.exitStatus(), QProcess::NormalExit);
    const bool trusted = serverCaInTheSystem || serverCaInTheBundle;
    QVERIFY2(fetch.exitCode() == (trusted ? 0 : 1), qPrintable(errors));
    // Exit code 1 alone could come from some other failure, so the message must also speak of the
    // issuer.
    if (!trusted)
        QVERIFY2(errors.contains(QLatin1String("issuer")), qPrintable(errors));
#endif
}

QTEST_MAIN(tst_ServerSettings)
#include "tst_serversettings.moc"
