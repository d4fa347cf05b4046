// The modification times the search compares with the catalogue's: what the hashing's open found
// is what QFileInfo's local time gives back, in summer, in winter and in the hours around a change
// of the clock; where a zone moved its offset without daylight saving time it is the file's own
// instant, which QFileInfo's round trip gives back only as earlier conversions happen to leave it.
#include "flow/filetimes.h"
#include "core/regularfile.h"
#include "core/sha256.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <time.h>

namespace {
void useZone(const QByteArray& zone)
{
    qputenv("TZ", zone);
    tzset();
}
}

class TestFileTimes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameAsQFileInfo_data();
    void sameAsQFileInfo();

private:
    QTemporaryDir dir;
    QByteArray zoneBefore;
    bool hadZone = false;

    QString fileAt(const QString& name, qint64 modifiedMSecs);
};

void TestFileTimes::initTestCase()
{
    QVERIFY(dir.isValid());
    hadZone = qEnvironmentVariableIsSet("TZ");
    zoneBefore = qgetenv("TZ");
}

void TestFileTimes::cleanupTestCase()
{
    if (hadZone)
        useZone(zoneBefore);
    else {
        qunsetenv("TZ");
        tzset();
    }
}

QString TestFileTimes::fileAt(const QString& name, qint64 modifiedMSecs)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("body") != 4 || !file.flush()
        || !file.setFileTime(QDateTime::fromMSecsSinceEpoch(modifiedMSecs, Qt::UTC), QFileDevice::FileModificationTime))
        return QString();
    return path;
}

void TestFileTimes::sameAsQFileInfo_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("modified"); // UTC
    QTest::addColumn<bool>("ambiguous");     // a local time without daylight saving time that came twice
    const auto utc = [](int year, int month, int day, int hour, int minute, int msec) {
        return QDateTime(QDate(year, month, day), QTime(hour, minute, 0, msec), Qt::UTC);
    };
    QTest::newRow("Berlin, summer") << QByteArray("Europe/Berlin") << utc(2026, 7, 1, 10, 0, 250) << false;
    QTest::newRow("Berlin, winter") << QByteArray("Europe/Berlin") << utc(2026, 1, 15, 11, 0, 999) << false;
    QTest::newRow("Berlin, 02:30 summer time, clock goes back")
        << QByteArray("Europe/Berlin") << utc(2026, 10, 25, 0, 30, 1) << false;
    QTest::newRow("Berlin, 02:30 winter time, clock went back")
        << QByteArray("Europe/Berlin") << utc(2026, 10, 25, 1, 30, 1) << false;
    QTest::newRow("Berlin, just after the clock went forward")
        << QByteArray("Europe/Berlin") << utc(2026, 3, 29, 1, 0, 0) << false;
    QTest::newRow("New York, summer") << QByteArray("America/New_York") << utc(2025, 8, 1, 12, 0, 500) << false;
    QTest::newRow("Moscow, 01:30 before the offset moved")
        << QByteArray("Europe/Moscow") << utc(2014, 10, 25, 21, 30, 125) << true;
    QTest::newRow("Moscow, 01:30 after the offset moved")
        << QByteArray("Europe/Moscow") << utc(2014, 10, 25, 22, 30, 125) << true;
    QTest::newRow("Berlin, the epoch itself") << QByteArray("Europe/Berlin") << utc(1970, 1, 1, 0, 0, 0) << false;
    QTest::newRow("Berlin, before the epoch") << QByteArray("Europe/Berlin") << utc(1969, 7, 1, 0, 0, 0) << false;
    QTest::newRow("Berlin, after 2037") << QByteArray("Europe/Berlin") << utc(2040, 7, 1, 12, 0, 0) << false;
}

// The search compared QFileInfo::lastModified().toMSecsSinceEpoch() with the catalogue's time; the
// time handed over by the hashing gives the same value without a look at the time zone per file.
void TestFileTimes::sameAsQFileInfo()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, modified);
    QFETCH(bool, ambiguous);
    useZone(zone);
    const qint64 instant = modified.toMSecsSinceEpoch();
    const QString path = fileAt(QString::fromLatin1(QTest::currentDataTag()).replace('/', '-'), instant);
    QVERIFY(!path.isEmpty());
    QString hex;
    qint64 found = unknownFileTime;
    QVERIFY(sha256HexOfFile(path, &hex, nullptr, &found));
    QVERIFY(found == unknownFileTime || found == instant);
    const qint64 qtTime = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    if (ambiguous) {
        QVERIFY(qAbs(qtTime - instant) == 0 || qAbs(qtTime - instant) == 3600000);
        if (found != unknownFileTime)
            QCOMPARE(comparedModificationTime(path, found), instant);
    } else {
        QCOMPARE(comparedModificationTime(path, found), qtTime);
    }
    QCOMPARE(comparedModificationTime(path, unknownFileTime), qtTime);
}

QTEST_GUILESS_MAIN(TestFileTimes)
#include "tst_filetimes.moc"
