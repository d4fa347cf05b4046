#include "clirun.h"
#include "nginxserver.h"
#include "packages/keylist.h"
#include "builder/packagebuilder.h"
#include "builder/releasesigning.h"
#include "packages/statementextension.h"
#include "packages/rolloutstatement.h"
#include "releasekeys.h"
#include "testsupport.h"
#include "userfolders.h"

#include <QDate>
#include <QDateTime>
#include <QtTest>

#include <limits>

namespace {

constexpr qint64 day = 86400;

// The builder's default number for a time: its yyyyMMddhhmmss in UTC.
quint64 numberAt(qint64 secondsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC).toString("yyyyMMddhhmmss").toULongLong();
}

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// One installation with its own system state folder (KV_STATE_FOLDER in a build for tests).
struct Installation {
    QTemporaryDir root;
    QString folder() const { return root.path() + "/install/"; }
    QString executable() const { return folder() + "updater/kv_updater_2_cli"; }
    QString stateFolder() const { return root.path() + "/state"; }
    QString program() const { return folder() + "kontovia.exe"; }
    QString releaseRecord() const { return folder() + "releaseinfo.dat"; }
    QString releaseState() const { return folder() + "releasestate.dat"; }
};

// A release as the vendor, or an attacker holding a leaked release key, publishes it.
struct Release {
    quint64 number = 0;
    const ReleaseKeyPair* key = nullptr;
    QString keyList;      // the keys_v2.bin published beside it; empty: none
    qint64 signedAt = 0;  // the signing time in its extension
    QByteArray body;      // of kontovia.exe
};

// The files of the year folder that name a release: put back, they replay it.
const QStringList releaseFiles{"info_v2.bin", "info_v2.sig", "info_v2.sigx", "keys_v2.bin"};

QString outputOf(const RunResult& result)
{
    return result.out + result.err;
}

} // namespace

// Root keys, the key list and what a leaked release key can and cannot do, against the real
// builder (kv_update_builder --sign-key-list, the release build), the real CLI and nginx. The CLI
// takes its root keys from KV_ROOT_KEYS and its system state folder from KV_STATE_FOLDER, as a
// build for tests allows.
class TestReleaseKeys : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fastForwardAfterALeakedKey();
    void revokedFloorOverTheSameFiles();
    void floorOfAnOlderUpdater_data();
    void floorOfAnOlderUpdater();
    void numberBeyondSigningTime_data();
    void numberBeyondSigningTime();
    void replayedKeyList_data();
    void replayedKeyList();
    void rootSignatures_data();
    void rootSignatures();
    void freezeAfterCheck_data();
    void freezeAfterCheck();
    void deletedReleaseRecord_data();
    void deletedReleaseRecord();
    void offlineArchiveWithItsKeyList();
    void rolloutUnderRootKeys();

private:
    QString signList(const QByteArray& text, const QStringList& rootKeys, QString folder = QString());
    QString keyListText(quint64 version, const QList<const ReleaseKeyPair*>& valid,
                        const QList<const ReleaseKeyPair*>& revoked = {}) const;
    bool writeSource(const QByteArray& body, QString* configuration);
    bool publish(const Release& release, std::optional<RolloutOptions> rollout = std::nullopt);
    QByteArray snapshot() const;
    void replay(const QByteArray& snapshotName) const;
    bool install(const Installation& installation) const;
    RunResult run(const Installation& installation, const QStringList& arguments = {},
                  const QProcessEnvironment& extra = QProcessEnvironment()) const;
    QString yearFolder() const { return vendor.yearFolder(thisYear); }

    UserFolders user;
    NginxServer vendor;
    QTemporaryDir work;
    ReleaseKeyPair rootA, rootB, rootC, outsider;
    ReleaseKeyPair leaked, successor;
    QString listV1;   // leaked valid
    QString listV2;   // successor valid, leaked revoked
    int thisYear = 0;
    mutable int serial = 0;
};

void TestReleaseKeys::initTestCase()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QVERIFY(user.apply());
    QString error;
    QVERIFY2(vendor.start(&error), qPrintable(error));
    for (auto [pair, name] : {std::pair{&rootA, "rootA"}, {&rootB, "rootB"}, {&rootC, "rootC"},
                              {&outsider, "outsider"}, {&leaked, "leaked"}, {&successor, "successor"}})
        QVERIFY2(makeReleaseKeyPair(work.filePath(QString::fromLatin1(name) + ".pem"), pair, &error), qPrintable(error));
    thisYear = QDate::currentDate().year();
    listV1 = signList(keyListText(1, {&leaked}).toUtf8(), {rootA.privateKeyPath});
    listV2 = signList(keyListText(2, {&successor}, {&leaked}).toUtf8(), {rootA.privateKeyPath});
    QVERIFY(!listV1.isEmpty() && !listV2.isEmpty());
}

void TestReleaseKeys::cleanupTestCase()
{
    vendor.stop();
}

QString TestReleaseKeys::keyListText(quint64 version, const QList<const ReleaseKeyPair*>& valid,
                                     const QList<const ReleaseKeyPair*>& revoked) const
{
    QString text = QStringLiteral("# Kontovia release keys\nversion %1\n").arg(version);
    for (const ReleaseKeyPair* key : valid)
        text += "valid " + key->publicKeyBase64() + "\n";
    // One by its public key, the others by the id the statements carry.
    for (int i = 0; i < revoked.size(); ++i)
        text += "revoked " + (i == 0 ? revoked.at(i)->publicKeyBase64()
                                     : QString::fromLatin1(releaseKeyId(revoked.at(i)->publicKey).toHex())) + "\n";
    return text;
}

// kv_update_builder --sign-key-list; the path of the keys_v2.bin it wrote, empty on failure.
QString TestReleaseKeys::signList(const QByteArray& text, const QStringList& rootKeys, QString folder)
{
    if (folder.isEmpty())
        folder = work.filePath(QStringLiteral("list%1").arg(++serial));
    const QString listText = work.filePath(QStringLiteral("list%1.txt").arg(++serial));
    if (!writeFile(listText, text))
        return QString();
    QStringList arguments{"--sign-key-list", listText, "--target", folder};
    for (const QString& key : rootKeys)
        arguments << "--root-key" << key;
    const RunResult result = runProgram(QStringLiteral(KV_BIN_DIR "/kv_update_builder"), arguments,
                                        QProcessEnvironment::systemEnvironment());
    if (result.exitCode != 0) {
        qWarning().noquote() << result.err;
        return QString();
    }
    return folder + "/keys_v2.bin";
}

bool TestReleaseKeys::writeSource(const QByteArray& body, QString* configuration)
{
    const QString source = work.filePath(QStringLiteral("source%1").arg(++serial));
    const QByteArray y = QByteArray::number(thisYear);
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + y + "\" version=\"" + y + ".1\">\n"
          "  <group name=\"Kontovia\" version=\"" + y + ".1\" type=\"exec\" subtype=\"3\" os=\"\" bit64=\"0\""
          " srcdir=\"" + QFile::encodeName(source) + "\"/>\n"
          "</updater_document>\n";
    *configuration = source + ".xml";
    return writeFile(source + "/kontovia.exe", body) && writeFile(*configuration, xml);
}

// The release build itself; the key list is put beside it as it is, as an attacker would (the
// builder's own --key-list refuses a number beyond its signing time).
bool TestReleaseKeys::publish(const Release& release, std::optional<RolloutOptions> rollout)
{
    QString configuration;
    ReleaseSigningKey key;
    QString error;
    if (!writeSource(release.body, &configuration) || !key.load(release.key->privateKeyPath, &error))
        return false;
    BuildOptions options;
    options.targetFolder = yearFolder();
    options.archivePath = QString();
    options.signing = ReleaseSigning{&key, release.number, now() + 30 * day};
    options.signing->signedAt = release.signedAt ? release.signedAt : now();
    options.rollout = rollout;
    QString archive;
    if (!buildUpdateFiles(configuration, archive, options))
        return false;
    QFile::remove(yearFolder() + "/keys_v2.bin");
    return release.keyList.isEmpty() || QFile::copy(release.keyList, yearFolder() + "/keys_v2.bin");
}

// Copies of the files that name the release now served; the payloads stay on the server.
QByteArray TestReleaseKeys::snapshot() const
{
    const QByteArray name = "snapshot" + QByteArray::number(serial++);
    QDir().mkpath(work.filePath(QString::fromLatin1(name)));
    for (const QString& file : releaseFiles)
        QFile::copy(yearFolder() + "/" + file, work.filePath(QString::fromLatin1(name) + "/" + file));
    return name;
}

void TestReleaseKeys::replay(const QByteArray& snapshotName) const
{
    for (const QString& file : releaseFiles) {
        QFile::remove(yearFolder() + "/" + file);
        QFile::copy(work.filePath(QString::fromLatin1(snapshotName) + "/" + file), yearFolder() + "/" + file);
    }
}

bool TestReleaseKeys::install(const Installation& installation) const
{
    const QString folder = installation.folder();
    return QDir().mkpath(folder + "updater") && QFile::copy(QStringLiteral(KV_CLI), installation.executable())
        && writeFile(installation.program(), "Kontovia, installed long ago")
        && writeFile(folder + "versioninfo.dat", QByteArray::number(thisYear - 1) + "\r\n3\r\n1\r\n0\r\n0");
}

RunResult TestReleaseKeys::run(const Installation& installation, const QStringList& arguments,
                               const QProcessEnvironment& extra) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KV_TRUSTED_KEYS"})
        environment.remove(QString::fromLatin1(name));
    environment.insert("KV_UPDATE_SERVER_HOST", vendor.host());
    environment.insert("KV_EXTRA_CA_BUNDLE", vendor.caCertificatePath());
    environment.insert("KV_POLICY_FILE", installation.root.path() + "/no-policy.conf");
    environment.insert("KV_STATE_FOLDER", installation.stateFolder());
    // Only root keys: the release keys are those of the key list.
    environment.insert("KV_ROOT_KEYS", rootA.publicKeyBase64());
    return runProgram(installation.executable(), arguments, withExtra(environment, extra));
}

// The attack of a leaked release key and the vendor's way out: a release far ahead holds every PC
// until a new key list revokes the key; then the next genuine release installs with a normal number.
void TestReleaseKeys::fastForwardAfterALeakedKey()
{
    Installation installation;
    QVERIFY(install(installation));
    QVERIFY(publish(Release{numberAt(now() - 3600), &leaked, listV1, 0, "genuine 1"}));
    RunResult result = run(installation);
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));

    // The attacker signs with the leaked key as far ahead as the updater allows.
    const quint64 attackersNumber = numberAt(now() + 6 * day);
    QVERIFY(publish(Release{attackersNumber, &leaked, listV1, 0, "attacker"}));
    const QByteArray attackersRelease = snapshot();
    result = run(installation);
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.program()), QByteArray("attacker"));

    // The vendor's next release with a normal number is held by the attacker's floor ...
    QVERIFY(publish(Release{numberAt(now()), &leaked, listV1, 0, "genuine 2"}));
    result = run(installation);
    QVERIFY2(result.exitCode == 5, qPrintable(outputOf(result)));
    QVERIFY2(outputOf(result).contains("Das Release ist älter als das installierte."), qPrintable(outputOf(result)));

    // ... until the new key list revokes the leaked key: signed by the successor, it installs.
    const quint64 genuine = numberAt(now());
    QVERIFY(publish(Release{genuine, &successor, listV2, 0, "genuine 3"}));
    result = run(installation);
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.program()), QByteArray("genuine 3"));
    QCOMPARE(readFile(installation.releaseRecord()), QByteArray::number(thisYear) + " " + QByteArray::number(genuine) + "\n");
    QVERIFY(!readFile(installation.releaseState()).contains(releaseKeyId(leaked.publicKey).toHex()));

    // The attacker can neither bring the leaked key back, nor the list that named it, nor forge one.
    replay(attackersRelease);
    QFile::remove(yearFolder() + "/keys_v2.bin");
    QVERIFY(QFile::copy(listV2, yearFolder() + "/keys_v2.bin"));
    result = run(installation);
    QVERIFY2(result.exitCode == 5 && outputOf(result).contains("Der Signaturschlüssel wurde widerrufen."),
             qPrintable(outputOf(result)));
    replay(attackersRelease);
    result = run(installation);
    QVERIFY2(result.exitCode == 5 && outputOf(result).contains("Die Schlüsselliste (Version 1) ist älter als eine "
                                                               "bereits gesehene (Version 2)."),
             qPrintable(outputOf(result)));
    const QString forged = signList(keyListText(3, {&leaked}).toUtf8(), {leaked.privateKeyPath});
    QVERIFY(publish(Release{numberAt(now()), &leaked, forged, 0, "attacker"}));
    result = run(installation);
    QVERIFY2(result.exitCode == 5 && outputOf(result).contains("nicht von genug Stammschlüsseln signiert"),
             qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.program()), QByteArray("genuine 3"));
}

// The attacker's release carried the genuine files: after the revocation nothing is fetched, and
// the record of the genuine release takes the place of the leaked key's number.
void TestReleaseKeys::revokedFloorOverTheSameFiles()
{
    Installation installation;
    QVERIFY(install(installation));
    QVERIFY(publish(Release{numberAt(now() + 6 * day), &leaked, listV1, 0, "the same files"}));
    RunResult result = run(installation);
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
    const quint64 genuine = numberAt(now());
    QVERIFY(publish(Release{genuine, &successor, listV2, 0, "the same files"}));
    result = run(installation);
    QVERIFY2(result.exitCode == 10, qPrintable(outputOf(result)));
    QVERIFY2(outputOf(result).contains("Fehlender Vermerk des installierten Release nachgetragen:"), qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.releaseRecord()), QByteArray::number(thisYear) + " " + QByteArray::number(genuine) + "\n");
}

// A number in "releaseinfo.dat" that an older updater wrote, with no key known for it.
void TestReleaseKeys::floorOfAnOlderUpdater_data()
{
    QTest::addColumn<quint64>("recorded");
    QTest::addColumn<int>("exitCode");
    // What the attack left: every genuine release refused, on every PC, for good.
    QTest::newRow("the end of the range") << std::numeric_limits<quint64>::max() << 0;
    QTest::newRow("beyond any number signed by now") << numberAt(now() + 10 * day) << 0;
    QTest::newRow("a number that may be genuine") << numberAt(now() + 3600) << 5;
}

void TestReleaseKeys::floorOfAnOlderUpdater()
{
    QFETCH(quint64, recorded);
    QFETCH(int, exitCode);
    Installation installation;
    QVERIFY(install(installation));
    const QByteArray record = QByteArray::number(thisYear - 1) + " " + QByteArray::number(recorded) + "\n";
    QVERIFY(writeFile(installation.releaseRecord(), record));
    const quint64 genuine = numberAt(now());
    QVERIFY(publish(Release{genuine, &successor, listV2, 0, "genuine"}));
    const RunResult result = run(installation);
    QVERIFY2(result.exitCode == exitCode, qPrintable(outputOf(result)));
    if (exitCode == 0) {
        // The line that no longer holds is gone, so an older updater put back is not held by it either.
        QCOMPARE(readFile(installation.releaseRecord()), QByteArray::number(thisYear) + " " + QByteArray::number(genuine) + "\n");
    } else {
        QVERIFY(outputOf(result).contains("Das Release ist älter als das installierte."));
        QCOMPARE(readFile(installation.releaseRecord()), record);
    }
}

void TestReleaseKeys::numberBeyondSigningTime_data()
{
    QTest::addColumn<quint64>("number");
    QTest::addColumn<qint64>("signedAt");
    QTest::addColumn<QString>("refusal"); // empty: installed
    const qint64 t = now();
    QTest::newRow("at its signing time") << numberAt(t) << t << QString();
    QTest::newRow("six days beyond") << numberAt(t + 6 * day) << t << QString();
    QTest::newRow("a small number of its own") << quint64(42) << t << QString();
    QTest::newRow("eight days beyond") << numberAt(t + 8 * day) << t
                                        << QString("liegt zu weit nach dem Signaturzeitpunkt");
    QTest::newRow("the end of the range") << std::numeric_limits<quint64>::max() << t
                                           << QString("Die Release-Nummer 18446744073709551615 liegt zu weit");
    QTest::newRow("signed a month back") << numberAt(t) << t - 30 * day
                                          << QString("liegt zu weit nach dem Signaturzeitpunkt");
    QTest::newRow("signed a month ahead") << numberAt(t + 30 * day) << t + 30 * day
                                           << QString("liegt in der Zukunft");
}

void TestReleaseKeys::numberBeyondSigningTime()
{
    QFETCH(quint64, number);
    QFETCH(qint64, signedAt);
    QFETCH(QString, refusal);
    Installation installation;
    QVERIFY(install(installation));
    QVERIFY(publish(Release{number, &leaked, listV1, signedAt, "release"}));
    const RunResult result = run(installation);
    if (refusal.isEmpty()) {
        QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
        QCOMPARE(readFile(installation.releaseRecord()), QByteArray::number(thisYear) + " " + QByteArray::number(number) + "\n");
        return;
    }
    QVERIFY2(result.exitCode == 5, qPrintable(outputOf(result)));
    QVERIFY2(outputOf(result).contains(refusal), qPrintable(outputOf(result)));
    QVERIFY2(outputOf(result).contains(yearFolder().section('/', -2) + "/info_v2.sigx"), qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.program()), QByteArray("Kontovia, installed long ago"));
    QVERIFY(!QFile::exists(installation.releaseRecord()));
}

void TestReleaseKeys::replayedKeyList_data()
{
    QTest::addColumn<QStringList>("deleted"); // of the installation's records, "state": the system's
    QTest::addColumn<int>("exitCode");
    QTest::newRow("both records") << QStringList() << 5;
    QTest::newRow("the installation's records deleted") << QStringList{"releaseinfo.dat", "releasestate.dat"} << 5;
    QTest::newRow("the system's state deleted") << QStringList{"state"} << 5;
    QTest::newRow("every record deleted") << QStringList{"releaseinfo.dat", "releasestate.dat", "state"} << 0;
}

void TestReleaseKeys::replayedKeyList()
{
    QFETCH(QStringList, deleted);
    QFETCH(int, exitCode);
    Installation installation;
    QVERIFY(install(installation));
    QVERIFY(publish(Release{numberAt(now() - 3600), &successor, listV2, 0, "under list 2"}));
    RunResult result = run(installation);
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
    QVERIFY(QFile::exists(installation.releaseState()));
    QVERIFY(!QDir(installation.stateFolder()).entryList({"*.state"}).isEmpty());
    for (const QString& name : deleted)
        QVERIFY(name == "state" ? QDir(installation.stateFolder()).removeRecursively()
                                : QFile::remove(installation.folder() + name));

    // The old list still names the leaked key; a higher number keeps the floor out of the way.
    QVERIFY(publish(Release{numberAt(now()), &leaked, listV1, 0, "under list 1"}));
    result = run(installation);
    QVERIFY2(result.exitCode == exitCode, qPrintable(outputOf(result)));
    if (exitCode == 5)
        QVERIFY2(outputOf(result).contains("Fehler beim Prüfen der Signatur:") && outputOf(result).contains("keys_v2.bin")
                     && outputOf(result).contains("Die Schlüsselliste (Version 1) ist älter als eine bereits gesehene"),
                 qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.program()), QByteArray(exitCode == 0 ? "under list 1" : "under list 2"));
}

// Two of three root keys must sign the list.
void TestReleaseKeys::rootSignatures_data()
{
    QTest::addColumn<QStringList>("rounds"); // the root keys of each signing round, "+" between keys
    QTest::addColumn<QString>("change");     // of the signed file: "", "repeat" (its first signature), "addKey"
    QTest::addColumn<int>("exitCode");
    QTest::newRow("one of three") << QStringList{"A"} << QString() << 5;
    QTest::newRow("two of three") << QStringList{"A+B"} << QString() << 0;
    QTest::newRow("two of three, one after the other") << QStringList{"A", "C"} << QString() << 0;
    QTest::newRow("three of three") << QStringList{"A+B+C"} << QString() << 0;
    QTest::newRow("one root key twice") << QStringList{"A"} << QString("repeat") << 5;
    QTest::newRow("one root key signing twice") << QStringList{"B", "B"} << QString() << 5;
    QTest::newRow("a root key and another key") << QStringList{"A+X"} << QString() << 5;
    QTest::newRow("two of three, a key added after") << QStringList{"A+B"} << QString("addKey") << 5;
}

void TestReleaseKeys::rootSignatures()
{
    QFETCH(QStringList, rounds);
    QFETCH(QString, change);
    QFETCH(int, exitCode);
    const QMap<QString, QString> pems{{"A", rootA.privateKeyPath}, {"B", rootB.privateKeyPath},
                                      {"C", rootC.privateKeyPath}, {"X", outsider.privateKeyPath}};
    const QString folder = work.filePath(QStringLiteral("kofn%1").arg(++serial));
    const QByteArray text = keyListText(1, {&leaked}).toUtf8();
    QString list;
    for (const QString& round : rounds) {
        QStringList keys;
        for (const QString& name : round.split('+'))
            keys << pems.value(name);
        list = signList(text, keys, folder);
        QVERIFY(!list.isEmpty());
    }
    KeyList decoded;
    QVERIFY(decodeKeyList(readFile(list), &decoded));
    if (change == "repeat")
        decoded.signatures.append(decoded.signatures.first());
    if (change == "addKey")
        decoded.validKeys.append(outsider.publicKey);
    QVERIFY(writeFile(list, encodeKeyList(decoded)));

    Installation installation;
    QVERIFY(install(installation));
    QVERIFY(publish(Release{numberAt(now()), &leaked, list, 0, "signed"}));
    QProcessEnvironment threshold;
    threshold.insert("KV_ROOT_KEYS", QStringList{rootA.publicKeyBase64(), rootB.publicKeyBase64(), rootC.publicKeyBase64()}.join(' '));
    threshold.insert("KV_ROOT_THRESHOLD", "2");
    const RunResult result = run(installation, {}, threshold);
    QVERIFY2(result.exitCode == exitCode, qPrintable(outputOf(result)));
    if (exitCode == 5)
        QVERIFY2(outputOf(result).contains("Die Schlüsselliste ist nicht von genug Stammschlüsseln signiert."),
                 qPrintable(outputOf(result)));
}

void TestReleaseKeys::freezeAfterCheck_data()
{
    QTest::addColumn<bool>("newerChecked");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("a newer release seen by --check") << true << 5;
    QTest::newRow("no newer release seen") << false << 10;
}

// A server that goes back to an older, still valid release after a check saw a newer one.
void TestReleaseKeys::freezeAfterCheck()
{
    QFETCH(bool, newerChecked);
    QFETCH(int, exitCode);
    Installation installation;
    QVERIFY(install(installation));
    const quint64 older = numberAt(now() - 3600);
    QVERIFY(publish(Release{older, &successor, listV2, 0, "older"}));
    const QByteArray olderRelease = snapshot();
    RunResult result = run(installation);
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
    const quint64 newer = numberAt(now());
    if (newerChecked) {
        QVERIFY(publish(Release{newer, &successor, listV2, 0, "newer"}));
        result = run(installation, {"--check"});
        QVERIFY2(result.exitCode == 11, qPrintable(outputOf(result)));
        // A check writes nothing into the installation.
        QCOMPARE(readFile(installation.releaseRecord()), QByteArray::number(thisYear) + " " + QByteArray::number(older) + "\n");
    }
    replay(olderRelease);
    for (const QStringList& arguments : {QStringList{"--check"}, QStringList()}) {
        result = run(installation, arguments);
        QVERIFY2(result.exitCode == exitCode, qPrintable(outputOf(result)));
        const QString line = QStringLiteral("Der Server liefert ein älteres Release (%1) als eines, das dieser Rechner "
                                            "schon gesehen hat (%2).").arg(older).arg(newer);
        QVERIFY2(outputOf(result).contains(line) == newerChecked, qPrintable(outputOf(result)));
    }
    QCOMPARE(readFile(installation.program()), QByteArray("older"));
}

void TestReleaseKeys::deletedReleaseRecord_data()
{
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("releaseinfo.dat") << QStringList{"releaseinfo.dat"} << 5;
    QTest::newRow("releaseinfo.dat and releasestate.dat") << QStringList{"releaseinfo.dat", "releasestate.dat"} << 5;
    QTest::newRow("and the system's state") << QStringList{"releaseinfo.dat", "releasestate.dat", "state"} << 0;
    // A copy that others could have written is nobody's record.
    QTest::newRow("and the system's state made writable for others")
        << QStringList{"releaseinfo.dat", "releasestate.dat", "state writable"} << 0;
}

// Deleting the installation's record allows no rollback: the system's state keeps the floor.
void TestReleaseKeys::deletedReleaseRecord()
{
    QFETCH(QStringList, deleted);
    QFETCH(int, exitCode);
    Installation installation;
    QVERIFY(install(installation));
    QVERIFY(publish(Release{numberAt(now() - 3600), &successor, listV2, 0, "older"}));
    const QByteArray olderRelease = snapshot();
    QVERIFY(publish(Release{numberAt(now()), &successor, listV2, 0, "newer"}));
    RunResult result = run(installation);
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
    for (const QString& name : deleted) {
        if (name == "state writable") {
            const QStringList copies = QDir(installation.stateFolder()).entryList({"*.state"});
            QCOMPARE(copies.size(), 1);
            QVERIFY(QFile::setPermissions(installation.stateFolder() + "/" + copies.first(),
                                          QFile::permissions(installation.stateFolder() + "/" + copies.first())
                                              | QFile::WriteGroup | QFile::WriteOther));
            continue;
        }
        QVERIFY(name == "state" ? QDir(installation.stateFolder()).removeRecursively()
                                : QFile::remove(installation.folder() + name));
    }
    replay(olderRelease);
    result = run(installation);
    QVERIFY2(result.exitCode == exitCode, qPrintable(outputOf(result)));
    if (exitCode == 5)
        QVERIFY2(outputOf(result).contains("Das Release ist älter als das installierte."), qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.program()), QByteArray(exitCode == 0 ? "older" : "newer"));
}

// The builder's --key-list and --archive-expires-in-days: the archive carries its list and extension,
// is valid for 400 days by default, and is refused without its list.
void TestReleaseKeys::offlineArchiveWithItsKeyList()
{
    QString configuration;
    QVERIFY(writeSource("from the archive", &configuration));
    const QString out = work.filePath("archive");
    const QString archive = out + "/kontovia.dat";
    const RunResult built = runProgram(QStringLiteral(KV_BIN_DIR "/kv_update_builder"),
        {"--conf", configuration, "--target", out + "/update", "--archive", archive, "--sign-key",
         successor.privateKeyPath, "--key-list", listV2}, QProcessEnvironment::systemEnvironment());
    QVERIFY2(built.exitCode == 0, qPrintable(built.err));
    QCOMPARE(readFile(archive + ".keys"), readFile(listV2));
    QCOMPARE(readFile(out + "/update/keys_v2.bin"), readFile(listV2));
    QCOMPARE(readFile(archive + ".sigx").size(), statementExtensionSize);
    const QByteArray statement = readFile(archive + ".sig");
    const qint64 expiry = qFromBigEndian<qint64>(statement.constData() + 62);
    QVERIFY(qAbs(expiry - (now() + 400 * day)) < 3600);
    const QByteArray serverStatement = readFile(out + "/update/info_v2.sig");
    QVERIFY(qAbs(qFromBigEndian<qint64>(serverStatement.constData() + 62) - (now() + 60 * day)) < 3600);

    // A key list that does not name the signing key, a number beyond the signing time: the builder refuses.
    for (const QStringList& wrong : {QStringList{"--key-list", listV1}, QStringList{"--key-list", listV2, "--release-number",
                                                                                 "18446744073709551615"}}) {
        const RunResult refused = runProgram(QStringLiteral(KV_BIN_DIR "/kv_update_builder"),
            QStringList{"--conf", configuration, "--target", out + "/refused", "--no-archive", "--sign-key",
                        successor.privateKeyPath} + wrong, QProcessEnvironment::systemEnvironment());
        QVERIFY2(refused.exitCode == 1, qPrintable(refused.err));
    }

    Installation installation;
    QVERIFY(install(installation));
    RunResult result = run(installation, {"--offline", archive});
    QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
    QCOMPARE(readFile(installation.program()), QByteArray("from the archive"));
    QVERIFY(QFile::remove(archive + ".keys"));
    Installation second;
    QVERIFY(install(second));
    result = run(second, {"--offline", archive});
    QVERIFY2(result.exitCode == 5 && outputOf(result).contains("Keine Schlüsselliste gefunden."), qPrintable(outputOf(result)));
}

// A staged rollout under root keys: its share is signed by a release key the key list names, and a
// machine within it takes the release, one outside stays on the release before.
void TestReleaseKeys::rolloutUnderRootKeys()
{
    QVERIFY(publish(Release{numberAt(now() - 3600), &successor, listV2, 0, "for everyone"}));
    const quint64 staged = numberAt(now());
    QVERIFY(publish(Release{staged, &successor, listV2, 0, "staged"}, RolloutOptions{5000, now() + 14 * day}));
    QVERIFY(QFileInfo::exists(yearFolder() + "/info_v2_rollout.sig"));
    // One machine within the half that gets it, one outside.
    QByteArray inside;
    QByteArray outside;
    for (int i = 0; inside.isEmpty() || outside.isEmpty(); ++i) {
        const QByteArray id = "machine-" + QByteArray::number(i);
        (rolloutPlace(id, staged) < 5000 ? inside : outside) = id;
    }
    for (const QByteArray& machine : {inside, outside}) {
        Installation installation;
        QVERIFY(install(installation));
        QProcessEnvironment extra;
        extra.insert("KV_MACHINE_ID", QString::fromLatin1(machine));
        const RunResult result = run(installation, {}, extra);
        QVERIFY2(result.exitCode == 0, qPrintable(outputOf(result)));
        QCOMPARE(readFile(installation.program()), QByteArray(machine == inside ? "staged" : "for everyone"));
        if (machine == outside)
            QVERIFY2(outputOf(result).contains("wird schrittweise verteilt"), qPrintable(outputOf(result)));
    }
}

QTEST_GUILESS_MAIN(TestReleaseKeys)
#include "tst_releasekeys.moc"
