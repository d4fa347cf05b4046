#include "transfer/serversettings.h"

#include <QFile>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

// The CA certificates of a build that has a bundle of its own compiled in (KV_BUILTIN_CA_BUNDLE;
// here two certificates that openssl made when the suite was built, at KV_TEST_BUILTIN_CA): trusted
// beside the system's roots, with or without a bundle named by the environment, even a bad one.
class tst_BuiltInCa : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void theBuildsCertificatesAreBuiltIn();
    void builtInCertificatesAreAddedToTheSystemRoots_data();
    void builtInCertificatesAreAddedToTheSystemRoots();

private:
    QSslConfiguration initial;
};

void tst_BuiltInCa::initTestCase()
{
    initial = QSslConfiguration::defaultConfiguration();
}

void tst_BuiltInCa::init()
{
    // Each case starts from the configuration the process began with (a list set with
    // setCaCertificates would end Qt's lookup of the system's roots).
    QSslConfiguration::setDefaultConfiguration(initial);
}

void tst_BuiltInCa::theBuildsCertificatesAreBuiltIn()
{
    const QList<QSslCertificate> expected = QSslCertificate::fromPath(QStringLiteral(KV_TEST_BUILTIN_CA));
    QCOMPARE(expected.size(), 2);
    QCOMPARE(builtInCaCertificates(), expected);
}

void tst_BuiltInCa::builtInCertificatesAreAddedToTheSystemRoots_data()
{
    QTest::addColumn<QByteArray>("bundle");   // null: KV_EXTRA_CA_BUNDLE not set
    QTest::addColumn<bool>("usable");
    QTest::newRow("no bundle named") << QByteArray() << true;
    QTest::newRow("a bundle without a certificate") << QByteArray("not a certificate\n") << false;
}

void tst_BuiltInCa::builtInCertificatesAreAddedToTheSystemRoots()
{
    QFETCH(QByteArray, bundle);
    QFETCH(bool, usable);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("bundle.pem"));
    if (!bundle.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bundle) == bundle.size());
        file.close();
        qputenv("KV_EXTRA_CA_BUNDLE", path.toLocal8Bit());
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("no certificate in ") + path));
    }
    QString error;
    const bool installed = installExtraCaCertificates(&error);
    qunsetenv("KV_EXTRA_CA_BUNDLE");
    QCOMPARE(installed, usable);
    QCOMPARE(error.isEmpty(), usable);
    // Added to the list the process began with; the system's roots stay out of it, looked up by Qt
    // as a handshake needs them (tst_serversettings' systemRootsStayTrusted).
    const QList<QSslCertificate> builtIn = QSslCertificate::fromPath(QStringLiteral(KV_TEST_BUILTIN_CA));
    QCOMPARE(builtIn.size(), 2);
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), initial.caCertificates() + builtIn);
    QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
}

QTEST_MAIN(tst_BuiltInCa)
#include "tst_builtinca.moc"
