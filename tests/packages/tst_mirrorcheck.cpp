/*
 * Runs the mirror checker as a separate process and judges its exit code, its JSON report and its
 * error output. initTestCase() makes one signing key, one source folder and one builder.xml that
 * the tests share; build() turns them into a fresh signed release in a temporary mirror. mirror()
 * damages that release as its data row says and hands the folder to verify(), which brings the
 * process's answers back in a Result. The order matters: build() signs with signingKey and reads
 * builder.xml, so both must exist before a test runs.
 */
#include "core/sha256.h"
#include "packages/compression.h"
#include "builder/packagebuilder.h"
#include "builder/releasesigning.h"
#include "releasekeys.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// kv_update_builder --verify-mirror on a copy of a real, signed update folder: good, with a payload
// missing or wrong, with its statement expired, and without a key to check statements with.
class TestMirrorCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mirror_data();
    void mirror();
    void withoutKeyStatementsAreNotChecked();

private:
    bool build(const QString& target, qint64 expiresAt);
    struct Result {
        // Stays -1 when the program did not start, crashed or ran out of time, so it matches none
        // of the expected codes.
        int exitCode = -1;
        QJsonObject document;
        QString errors;
    };
    Result verify(const QString& folder, const QStringList& extra = {});
    QString payloadOf(const QString& folder, const QByteArray& body) const;

    QTemporaryDir work;
    ReleaseKeyPair key;
    // build() passes this member's address on, so the key must stay loaded while a release is
    // being built.
    ReleaseSigningKey signingKey;
    // The year is also written out as 2031 in builder.xml, in build(), in payloadOf() and in the
    // data rows; change them together.
    const int year = 2031;
    const quint64 release = 20310101120000ull;
};

void TestMirrorCheck::initTestCase()
{
    QString error;
    QVERIFY2(makeReleaseKeyPair(work.filePath("release.pem"), &key, &error), qPrintable(error));
    QVERIFY2(signingKey.load(key.privateKeyPath, &error), qPrintable(error));
    const QString source = work.filePath("release");
    // The three files have different bodies, and payload names come from the bodies, so they make
    // up the three payloads that the good row counts.
    QVERIFY(writeFile(source + "/kontovia.exe", QByteArray(50000, 'k') + "2031"));
    QVERIFY(writeFile(source + "/hilfe/buchen.htm", "<p>Buchen</p>"));
    QVERIFY(writeFile(source + "/lizenz.txt", "Lizenz"));
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"2031\" version=\"2031.1\">\n"
                           "  <group name=\"Kontovia\" version=\"2031.1\" type=\"exec\" subtype=\"3\" os=\"\" bit64=\"0\""
                           " srcdir=\"" + QFile::encodeName(source) + "\"/>\n"
                           "</updater_document>\n";
    QVERIFY(writeFile(work.filePath("builder.xml"), xml));
}

// A release into target/2031/, as the vendor publishes it; expiresAt: its statement's expiry.
bool TestMirrorCheck::build(const QString& target, qint64 expiresAt)
{
    BuildOptions options;
    options.targetFolder = target + "/2031";
    options.archivePath = QString();
    // An expiry in the past is accepted here; the tests rely on that to get a release whose
    // statement is properly signed but expired.
    options.signing = ReleaseSigning{&signingKey, release, expiresAt};
    QString archive;
    return buildUpdateFiles(work.filePath("builder.xml"), archive, options);
}

TestMirrorCheck::Result TestMirrorCheck::verify(const QString& folder, const QStringList& extra)
{
    QProcess process;
    // KV_BIN_DIR has to be a string literal, because it is joined with the program name at compile
    // time.
    process.start(QStringLiteral(KV_BIN_DIR "/kv_update_builder"),
                  QStringList{"--verify-mirror", folder, "--json"} + extra);
    Result result;
    // waitForFinished() also returns false when the program could not be started. The limit is two
    // minutes.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    // Output that is not JSON gives an empty object rather than an error; its fields then read as
    // 0, false or empty.
    result.document = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString TestMirrorCheck::payloadOf(const QString& folder, const QByteArray& body) const
{
    return folder + "/2031/" + payloadNameOfBody(body);
}

void TestMirrorCheck::mirror_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("problemKind");
    QTest::addColumn<QString>("problemPath");
    QTest::newRow("good") << "" << 0 << "" << "";
    QTest::newRow("payload missing") << "missing" << 1 << "missing" << "2031/" + payloadNameOfBody("Lizenz");
    QTest::newRow("payload of another body") << "wrong" << 1 << "wrongContent" << "2031/" + payloadNameOfBody("Lizenz");
    // A refused statement has its own exit code, 5, while the rows with damaged files expect 1.
    QTest::newRow("statement expired") << "expired" << 5 << "statementRefused" << "2031/info_v2.sig";
    // The path is left empty because the file's name is known only after the build; mirror() fills
    // it in.
    QTest::newRow("catalogue body missing") << "body" << 1 << "missing" << "";
}

void TestMirrorCheck::mirror()
{
    QFETCH(QString, damage);
    QFETCH(int, exitCode);
    QFETCH(QString, problemKind);
    QFETCH(QString, problemPath);
    QTemporaryDir mirror;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The expired row ends 60 seconds in the past, the others 30 days ahead, so a slow run cannot
    // expire them.
    QVERIFY(build(mirror.path(), damage == "expired" ? now - 60 : now + 30 * 86400));
    const QString licence = payloadOf(mirror.path(), "Lizenz");
    // Proves that the computed name is the one the builder used. Otherwise the "wrong" row would
    // just add a stray file and leave the real payload intact.
    QVERIFY(QFileInfo::exists(licence));
    if (damage == "missing")
        QVERIFY(QFile::remove(licence));
    // The replacement is properly compressed, so what is wrong is the body: it no longer fits the
    // name made from "Lizenz".
    if (damage == "wrong")
        QVERIFY(writeFile(licence, compressBuffer("Lizenz, geändert")));
    if (damage == "body") {
        // info_v2.bin holds the file name of the catalogue body, so it has to be read before the
        // body can be removed.
        const QString body = mirror.path() + "/2031/" + QString::fromUtf8(readFile(mirror.path() + "/2031/info_v2.bin"));
        QVERIFY(QFile::remove(body));
        problemPath = "2031/" + QFileInfo(body).fileName();
    }

    const Result result = verify(mirror.path(), {"--trusted-key", key.publicKeyBase64()});
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.errors));
    QCOMPARE(result.document.value("exitCode").toInt(), exitCode);
    QCOMPARE(result.document.value("signatureChecked").toBool(), true);
    const QJsonArray years = result.document.value("years").toArray();
    QCOMPARE(years.size(), 1);
    QCOMPARE(years.first().toObject().value("year").toInt(), year);
    const QJsonArray problems = result.document.value("problems").toArray();
    if (problemKind.isEmpty()) {
        QVERIFY2(problems.isEmpty(), qPrintable(result.errors));
        QCOMPARE(years.first().toObject().value("release").toString(), QString::number(release));
        QCOMPARE(years.first().toObject().value("payloads").toInt(), 3);
        QCOMPARE(result.document.value("outcome").toString(), QStringLiteral("good"));
        // The year folder itself is checked the same way.
        QCOMPARE(verify(mirror.path() + "/2031", {"--trusted-key", key.publicKeyBase64()}).exitCode, 0);
        return;
    }
    // One damage must give exactly one problem, without follow-on reports for the rest of the
    // folder.
    QCOMPARE(problems.size(), 1);
    QCOMPARE(problems.first().toObject().value("kind").toString(), problemKind);
    QCOMPARE(problems.first().toObject().value("path").toString(), problemPath);
    QVERIFY2(result.errors.contains(problemPath), qPrintable(result.errors));
}

void TestMirrorCheck::withoutKeyStatementsAreNotChecked()
{
    QTemporaryDir mirror;
    // The statement expired a minute ago, yet the check below expects exit code 0: without a key
    // the expiry is not judged either, and the report has to say so.
    QVERIFY(build(mirror.path(), QDateTime::currentSecsSinceEpoch() - 60));
    const Result result = verify(mirror.path());
    QVERIFY2(result.exitCode == 0, qPrintable(result.errors));
    QCOMPARE(result.document.value("signatureChecked").toBool(), false);
    QVERIFY(result.errors.contains("not checked"));
    // A folder that does not exist must fail even when no key is given.
    QCOMPARE(verify(work.filePath("nothing-here")).exitCode, 1);
}

QTEST_GUILESS_MAIN(TestMirrorCheck)
#include "tst_mirrorcheck.moc"
