#include "transfer/serversettings.h"

#include <QTest>

// The release keys of a build that has one compiled in ("BuiltInKeyOfThisBuild"). The suite is
// built twice: as a release build, where the environment changes nothing, and as a build for
// tests (KV_TRUSTED_KEYS_FROM_ENVIRONMENT), where it can add keys but never remove the built-in one.
class tst_TrustedKeys : public QObject
{
    Q_OBJECT
private slots:
    void environmentNeverRemovesTheBuiltInKeys_data();
    void environmentNeverRemovesTheBuiltInKeys();
};

void tst_TrustedKeys::environmentNeverRemovesTheBuiltInKeys_data()
{
    QTest::addColumn<QByteArray>("value");   // null: not set
    QTest::addColumn<QString>("expected");
    const QString builtIn = QStringLiteral("BuiltInKeyOfThisBuild");
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    const QString added = builtIn + QStringLiteral(" AAAA BBBB");
#else
    const QString added = builtIn;
#endif
    QTest::newRow("not set") << QByteArray() << builtIn;
    QTest::newRow("a space") << QByteArray(" ") << builtIn;
    QTest::newRow("a tab") << QByteArray("\t") << builtIn;
    QTest::newRow("a new line") << QByteArray("\n") << builtIn;
    QTest::newRow("other keys") << QByteArray(" AAAA BBBB \n") << added;
}

void tst_TrustedKeys::environmentNeverRemovesTheBuiltInKeys()
{
    QFETCH(QByteArray, value);
    if (value.isNull())
        qunsetenv("KV_TRUSTED_KEYS");
    else
        qputenv("KV_TRUSTED_KEYS", value);
    const TrustedKeysSetting setting = trustedKeysSetting();
    qunsetenv("KV_TRUSTED_KEYS");
    QVERIFY(setting.configured);
    QTEST(setting.text, "expected");
}

QTEST_GUILESS_MAIN(tst_TrustedKeys)
#include "tst_trustedkeys.moc"
