// Every input that once crashed, hung or leaked in a fuzz target goes to
// fuzz/regression/<target>/; this suite runs each of them through the target again.
#include "fuzzsupport.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class TestFuzzRegression : public QObject
{
    Q_OBJECT

private slots:
    void committedInputsPass_data();
    void committedInputsPass();
};

void TestFuzzRegression::committedInputsPass_data()
{
    QTest::addColumn<QString>("path");
    // Empty input is an edge every reader meets; a target without findings has only this row.
    QTest::newRow("empty input") << QString();
    const QDir folder(QStringLiteral(KV_SOURCE_DIR "/fuzz/regression/" KV_FUZZ_TARGET));
    const QStringList names = folder.entryList(QDir::Files, QDir::Name);
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << folder.filePath(name);
}

void TestFuzzRegression::committedInputsPass()
{
    QFETCH(QString, path);
    QByteArray input;
    if (!path.isEmpty()) {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        input = file.readAll();
    }
    // A crash, an abort on a broken invariant or a sanitizer report ends the suite here.
    QCOMPARE(fuzzOne(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size())), 0);
}

QTEST_GUILESS_MAIN(TestFuzzRegression)
#include "tst_fuzzregression.moc"
