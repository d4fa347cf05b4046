/*
 * Checks normalizePath() row by row: the path is rewritten in place and then compared with the
 * expected text.
 */
#include "pathutil.h"

#include <QtTest>

class TestCore : public QObject
{
    Q_OBJECT
private slots:
    void normalize_data();
    void normalize();
};

void TestCore::normalize_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // An empty path stays empty; no slash is appended.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("backslashes") << QStringLiteral("C:\\a\\b") << QStringLiteral("C:/a/b/");
    QTest::newRow("trailing slash kept") << QStringLiteral("/x/") << QStringLiteral("/x/");
    QTest::newRow("network path") << QStringLiteral("\\\\server\\share") << QStringLiteral("\\\\server/share/");
    // A pair of backslashes is kept even inside a path: of three, two stay and the third becomes a
    // slash.
    QTest::newRow("three backslashes") << QStringLiteral("a\\\\\\b") << QStringLiteral("a\\\\/b/");
}

void TestCore::normalize()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    normalizePath(input);
    QCOMPARE(input, expected);
}

QTEST_GUILESS_MAIN(TestCore)
#include "tst_core.moc"
