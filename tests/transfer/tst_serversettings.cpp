/*
 * Checks that server hosts and additional CA certificates are taken from environment variables,
 * with the compiled-in hosts as fallback. The host tests set a variable, read the host and compare
 * it. The CA tests work on the default SSL configuration, which the whole process shares: a
 * refused bundle must leave it unchanged, while an accepted one extends it in the last test to
 * run.
 */
#include "testsupport.h"
#include "transfer/serversettings.h"

#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

class tst_ServerSettings : public QObject
{
    Q_OBJECT
private slots:
    void hostsComeFromTheEnvironmentOrTheBuild_data();
    void hostsComeFromTheEnvironmentOrTheBuild();
    void unusableBundlesAreRefused_data();
    void unusableBundlesAreRefused();
    void bundleIsAddedToTheSystemRoots();
};

void tst_ServerSettings::hostsComeFromTheEnvironmentOrTheBuild_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    // Chooses the function under test: updateServerHost() when true, helpSiteHost() when false.
    QTest::addColumn<bool>("updateServer");
    QTest::newRow("update server, set") << QByteArray("KV_UPDATE_SERVER_HOST") << QByteArray("127.0.0.1:8443")
                                        << QStringLiteral("127.0.0.1:8443") << true;
    // The quoted name is the variable, the bare one a macro with the host compiled in. A variable
    // that is set but empty must give the compiled-in host.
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
    // Comes before the comparison, which returns from the function when it fails and would leave
    // the value to the next row.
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
    const QList<QSslCertificate> before = QSslConfiguration::defaultConfiguration().caCertificates();
    qputenv("KV_EXTRA_CA_BUNDLE", path.toLocal8Bit());
    QString error;
    // Has to be registered before the call. The test also fails if this exact warning does not
    // come, so a missing file must be reported in the same words as one without a certificate.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("no certificate in ") + path));
    QVERIFY(!installExtraCaCertificates(&error));
    qunsetenv("KV_EXTRA_CA_BUNDLE");
    QVERIFY(error.contains(path));
    // Compares the order as well as the certificates themselves.
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), before);
}

void tst_ServerSettings::bundleIsAddedToTheSystemRoots()
{
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // Without system roots the test could not show that they are kept.
    if (system.isEmpty())
        QSKIP("this machine has no system CA certificates");
    QTemporaryDir folder;
    QProcess openssl;
    openssl.setWorkingDirectory(folder.path());
    // Makes a self-signed certificate valid for one day. The relative file names end up in the
    // temporary folder through the working directory, and -nodes leaves the key unencrypted, so
    // openssl does not stop to ask for a passphrase.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"), QStringLiteral("ca.pem"),
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=extra CA")});
    QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
    const QString path = folder.filePath(QStringLiteral("ca.pem"));
    qputenv("KV_EXTRA_CA_BUNDLE", path.toLocal8Bit());
    QString error;
    QVERIFY2(installExtraCaCertificates(&error), qPrintable(error));
    qunsetenv("KV_EXTRA_CA_BUNDLE");
    const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
    // The count alone would also fit a bundle that replaced one root and added two certificates,
    // so the new certificate and each system root are looked up as well.
    QCOMPARE(trusted.size(), system.size() + 1);
    QVERIFY(trusted.contains(QSslCertificate::fromPath(path).value(0)));
    for (const QSslCertificate& root : system)
        QVERIFY(trusted.contains(root));
    // The same call must leave Qt following the system's proxy settings.
    QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
}

QTEST_MAIN(tst_ServerSettings)
#include "tst_serversettings.moc"
