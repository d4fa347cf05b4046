/*
 * Checks which levels the kvCore() category lets through at the start and how debug output is
 * turned on, by the --debug option and by enableDebugOutput(). Filter rules apply to the whole
 * process, so the test that changes them is declared last and clears them before its final check.
 */
#include "core/commandline.h"
#include "core/corelogging.h"

#include <QtTest>

// The categories' defaults and what --debug turns on. The suite runs with QT_LOGGING_RULES unset
// (CTest sets it empty), which would otherwise have the last word.
class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void debugOffByDefault();
    void debugOption_data();
    void debugOption();
    void enablesTheCategoriesNamed();
};

void TestLogging::debugOffByDefault()
{
    QVERIFY(!kvCore().isDebugEnabled());
    QVERIFY(kvCore().isInfoEnabled());
    QVERIFY(kvCore().isWarningEnabled());
    QCOMPARE(QLatin1String(kvCore().categoryName()), QLatin1String("kv.core"));
}

void TestLogging::debugOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("debug");
    const QString exe = QStringLiteral("kv_updater_2");
    QTest::newRow("none") << QStringList{exe} << false;
    QTest::newRow("--debug") << QStringList{exe, "--debug"} << true;
    QTest::newRow("among others") << QStringList{exe, "--mode", "2", "--debug", "--bit", "64"} << true;
    // --conf takes the argument after it as its value, so this "--debug" does not count as the
    // option.
    QTest::newRow("as a value") << QStringList{exe, "--conf", "--debug"} << false;
}

void TestLogging::debugOption()
{
    QFETCH(QStringList, arguments);
    QTEST(parseCommandLine(arguments).debug, "debug");
}

void TestLogging::enablesTheCategoriesNamed()
{
    // Starts at info level, so debug output can be on here only through a filter rule such as the
    // call below sets.
    QLoggingCategory other("kv.other", QtInfoMsg);
    enableDebugOutput(QStringLiteral("kv.other"));
    QVERIFY(other.isDebugEnabled());
    QVERIFY(!kvCore().isDebugEnabled());
    enableDebugOutput();
    QVERIFY(kvCore().isDebugEnabled());
    QVERIFY(other.isDebugEnabled());
    QLoggingCategory::setFilterRules(QString());
    QVERIFY(!kvCore().isDebugEnabled());
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
