/*
 * Checks the signed rollout statement from its byte layout to its verification, then the
 * arithmetic that puts a machine inside or outside a share, and last where a machine's identity
 * comes from. initTestCase has to run first: it writes two key pairs into the temporary folder and
 * loads the first as the signing key. The statement tests start from sample(), sign it afresh and
 * damage or decode the bytes. The identity tests write candidate files into the same folder, so
 * their file names must not collide.
 */
#include "core/machineidentity.h"
#include "core/sha256.h"
#include "builder/rolloutpublish.h"
#include "packages/rolloutstatement.h"
#include "releasekeys.h"
#include "testsupport.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

// QVariant needs this before RolloutCheck can be a column type in addColumn and QFETCH.
Q_DECLARE_METATYPE(RolloutCheck)

// The rollout file's bytes, its checks, the machine's place in a rollout and the machine identity.
class TestRolloutStatement : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this slot before the others and skips them if it fails, so they may rely on the
    // keys being there.
    void initTestCase();
    void layoutIsByteExact();
    void verification_data();
    void verification();
    void placesFollowTheShare_data();
    void placesFollowTheShare();
    void placesDifferBetweenReleases();
    void percentText_data();
    void percentText();
    void machineIdentityFromFiles();
    void madeIdentityIsKept();
    void systemIdentity();

private:
    // Returns a new value at each call, so a test can change its copy without touching what
    // another compares with.
    RolloutStatement sample() const;

    // Declared first and so destroyed last, after the members whose key files lie in it.
    QTemporaryDir folder;
    ReleaseKeyPair signer;
    // Never signs anything here. It stands first in the list of accepted keys, so a valid row also
    // shows that the search goes past a key that does not match.
    ReleaseKeyPair other;
    ReleaseSigningKey signingKey;
};

void TestRolloutStatement::initTestCase()
{
    QString error;
    QVERIFY2(makeReleaseKeyPair(folder.filePath("signer.pem"), &signer, &error), qPrintable(error));
    QVERIFY2(makeReleaseKeyPair(folder.filePath("other.pem"), &other, &error), qPrintable(error));
    QVERIFY2(signingKey.load(signer.privateKeyPath, &error), qPrintable(error));
}

RolloutStatement TestRolloutStatement::sample() const
{
    RolloutStatement statement;
    // sha256Hex gives 64 hex digits; fromHex turns them into the 32 raw bytes the layout has room
    // for.
    statement.contentHash = QByteArray::fromHex(sha256Hex("release").toLatin1());
    statement.catalogueYear = 2027;
    statement.releaseNumber = 20261218101500ull;
    // Shares count hundredths of a percent, so 1000 is 10.00 % and 10000 is everyone.
    statement.share = 1000;
    statement.sequence = 1766052900;
    statement.expiresAt = 1900000000;
    return statement;
}

void TestRolloutStatement::layoutIsByteExact()
{
    QByteArray bytes;
    QString error;
    QVERIFY2(signRolloutStatement(signingKey, sample(), &bytes, &error), qPrintable(error));
    // Fields of 8 + 1 + 8 + 32 + 4 + 8 + 2 + 8 + 8 = 79 bytes, then 64 bytes of signature.
    QCOMPARE(bytes.size(), 143);
    QCOMPARE(bytes.left(8), QByteArray("KVROLOUT"));
    QCOMPARE(int(bytes.at(8)), 1);
    // The key is named by the first 8 bytes of the SHA-256 of its public half, not by the whole
    // key.
    QCOMPARE(bytes.mid(9, 8), QByteArray::fromHex(sha256Hex(signer.publicKey).toLatin1()).left(8));
    QCOMPARE(bytes.mid(17, 32), sample().contentHash);
    // Numbers are big-endian: 0x07eb is 7 * 256 + 235 = 2027.
    QCOMPARE(bytes.mid(49, 4), QByteArray::fromHex("000007eb"));
    QCOMPARE(bytes.mid(53, 8), QByteArray::fromHex("0000126d6eb528fc"));   // 20261218101500
    QCOMPARE(bytes.mid(61, 2), QByteArray::fromHex("03e8"));               // 10.00 %
    QCOMPARE(bytes.mid(63, 8), QByteArray::fromHex("000000006943d424"));   // 1766052900
    QCOMPARE(bytes.mid(71, 8), QByteArray::fromHex("00000000713fb300"));   // 1900000000
    QCOMPARE(bytes.size() - 79, 64);
    RolloutStatement decoded;
    QVERIFY(decodeRolloutStatement(bytes, &decoded));
    QCOMPARE(decoded.share, quint16(1000));
    QCOMPARE(decoded.sequence, sample().sequence);
    // A share above 100 % is never signed.
    RolloutStatement tooMuch = sample();
    // One step above 10000, the highest share there is; signing must report failure instead of
    // capping it.
    tooMuch.share = 10001;
    QVERIFY(!signRolloutStatement(signingKey, tooMuch, &bytes, &error));
}

void TestRolloutStatement::verification_data()
{
    // The signed sample is changed by the row: one byte XOR-ed, cut to a length, checked with the
    // keys, the year, the clock and the sequences seen of the row.
    QTest::addColumn<int>("xorAt");
    // A mask of 0 leaves the byte as it was, so rows that damage nothing carry 0 and 0.
    QTest::addColumn<int>("xorMask");
    // 143 keeps the whole statement.
    QTest::addColumn<int>("keep");
    QTest::addColumn<bool>("trustSigner");
    QTest::addColumn<int>("year");
    // The clock is set back from expiresAt by this much: 1 is the last second that counts, 0 is
    // the moment of expiry.
    QTest::addColumn<qint64>("secondsBeforeExpiry");
    QTest::addColumn<qint64>("sequenceSeen");   // for the sample's release; 0: none
    QTest::addColumn<RolloutCheck>("reason");
    const qint64 sequence = qint64(sample().sequence);
    QTest::newRow("valid") << 0 << 0 << 143 << true << 2027 << qint64(1) << qint64(0) << RolloutCheck::Valid;
    // A sequence equal to the one seen is accepted, so the same file can be read again and again;
    // only a lower one is Replayed, as the last row shows.
    QTest::newRow("same sequence again") << 0 << 0 << 143 << true << 2027 << qint64(1) << sequence << RolloutCheck::Valid;
    QTest::newRow("empty") << 0 << 0 << 0 << true << 2027 << qint64(1) << qint64(0) << RolloutCheck::Missing;
    QTest::newRow("truncated") << 0 << 0 << 142 << true << 2027 << qint64(1) << qint64(0) << RolloutCheck::Malformed;
    // Turns the R of the magic into a lower-case r.
    QTest::newRow("magic") << 2 << 0x20 << 143 << true << 2027 << qint64(1) << qint64(0) << RolloutCheck::Malformed;
    QTest::newRow("format version") << 8 << 0x02 << 143 << true << 2027 << qint64(1) << qint64(0) << RolloutCheck::Malformed;
    // The high byte of the share goes from 0x03 to 0x43, giving 0x43e8 = 17384. The answer is
    // Malformed, not BadSignature, so the range is judged before the signature.
    QTest::newRow("share above 100 %") << 61 << 0x40 << 143 << true << 2027 << qint64(1) << qint64(0)
                                       << RolloutCheck::Malformed;
    QTest::newRow("signer not trusted") << 0 << 0 << 143 << false << 2027 << qint64(1) << qint64(0)
                                        << RolloutCheck::UnknownKey;
    // The low byte goes from 0xe8 to 0xf8, giving 1016, or 10.16 %. That is a legal share, so only
    // the signature can give the change away.
    QTest::newRow("share raised") << 62 << 0x10 << 143 << true << 2027 << qint64(1) << qint64(0)
                                  << RolloutCheck::BadSignature;
    // Byte 20 lies in the content hash, which fills bytes 17 to 48.
    QTest::newRow("other catalogue") << 20 << 0x01 << 143 << true << 2027 << qint64(1) << qint64(0)
                                     << RolloutCheck::BadSignature;
    // Byte 66 is the fourth of the sequence's eight, so the flipped bit adds 2^32.
    QTest::newRow("sequence raised") << 66 << 0x01 << 143 << true << 2027 << qint64(1) << qint64(0)
                                     << RolloutCheck::BadSignature;
    QTest::newRow("signature") << 142 << 0x01 << 143 << true << 2027 << qint64(1) << qint64(0)
                               << RolloutCheck::BadSignature;
    QTest::newRow("another year") << 0 << 0 << 143 << true << 2026 << qint64(1) << qint64(0) << RolloutCheck::OtherYear;
    // Here now equals expiresAt, which is already too late.
    QTest::newRow("expired this second") << 0 << 0 << 143 << true << 2027 << qint64(0) << qint64(0)
                                         << RolloutCheck::Expired;
    QTest::newRow("older than seen") << 0 << 0 << 143 << true << 2027 << qint64(1) << sequence + 1
                                     << RolloutCheck::Replayed;
}

void TestRolloutStatement::verification()
{
    QFETCH(int, xorAt);
    QFETCH(int, xorMask);
    QFETCH(int, keep);
    QFETCH(bool, trustSigner);
    QFETCH(int, year);
    QFETCH(qint64, secondsBeforeExpiry);
    QFETCH(qint64, sequenceSeen);
    QFETCH(RolloutCheck, reason);
    QByteArray bytes;
    QString error;
    QVERIFY2(signRolloutStatement(signingKey, sample(), &bytes, &error), qPrintable(error));
    // Changed before it is cut: the row that keeps 0 bytes would otherwise index into an empty
    // array.
    bytes[xorAt] = char(bytes.at(xorAt) ^ xorMask);
    bytes = bytes.left(keep);
    RolloutExpectation expected;
    expected.catalogueYear = year;
    expected.now = sample().expiresAt - secondsBeforeExpiry;
    // With 0 no entry is made at all, which tests a release never seen before and not one seen
    // with sequence 0.
    if (sequenceSeen)
        expected.sequencesSeen.insert(sample().releaseNumber, quint64(sequenceSeen));
    // Another release's sequence never counts for this one.
    expected.sequencesSeen.insert(sample().releaseNumber + 1, sample().sequence + 100);
    const QList<QByteArray> trusted = trustSigner ? QList<QByteArray>{other.publicKey, signer.publicKey}
                                                  : QList<QByteArray>{other.publicKey};
    // Starts as Valid, so a refusal that forgot to set the reason would fail the comparison in the
    // rows that expect one.
    RolloutCheck check = RolloutCheck::Valid;
    RolloutStatement decoded;
    QCOMPARE(verifyRolloutStatement(bytes, trusted, expected, &check, &decoded), reason == RolloutCheck::Valid);
    QCOMPARE(check, reason);
    // Holds for Valid as well: each outcome has a text to show.
    QVERIFY(!rolloutCheckText(check).isEmpty());
    if (reason == RolloutCheck::Valid) {
        QCOMPARE(decoded.releaseNumber, sample().releaseNumber);
        QCOMPARE(decoded.contentHash, sample().contentHash);
        QCOMPARE(decoded.share, sample().share);
    }
}

void TestRolloutStatement::placesFollowTheShare_data()
{
    QTest::addColumn<int>("share");
    // Both ends are in the list because they must hold exactly, not just within the tolerance.
    for (int share : {0, 100, 500, 1000, 2500, 5000, 9900, 10000})
        QTest::newRow(qPrintable(rolloutShareText(quint16(share)))) << share;
}

// Of 20,000 machines the share is in, within half a point; 0 % takes none, 100 % every one.
void TestRolloutStatement::placesFollowTheShare()
{
    QFETCH(int, share);
    constexpr int machines = 20000;
    int in = 0;
    for (int i = 0; i < machines; ++i) {
        const int place = rolloutPlace(sha256Hex(QByteArray::number(i)).left(32).toLatin1(), 20261218101500ull);
        // The place stays below 10000, so "place < share" takes everyone at 10000 and nobody at 0.
        QVERIFY(place >= 0 && place < fullRolloutShare);
        in += place < share ? 1 : 0;
    }
    const double percent = 100.0 * in / machines;
    // Half a point is 100 of the 20,000 machines. The identities are fixed numbers, so the count
    // is the same in each run.
    QVERIFY2(qAbs(percent - share / 100.0) <= 0.5, qPrintable(QString::number(percent)));
    if (share == 0)
        QCOMPARE(in, 0);
    if (share == fullRolloutShare)
        QCOMPARE(in, machines);
}

// The first 10 % of one release are not those of the next: about a tenth of them again.
void TestRolloutStatement::placesDifferBetweenReleases()
{
    QSet<int> first;
    QSet<int> second;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray machine = "machine-" + QByteArray::number(i);
        if (rolloutPlace(machine, 20270101000000ull) < 1000)
            first.insert(i);
        if (rolloutPlace(machine, 20270201000000ull) < 1000)
            second.insert(i);
        // Stable: the same machine and release give the same place.
        QCOMPARE(rolloutPlace(machine, 20270101000000ull), rolloutPlace(machine, 20270101000000ull));
    }
    // Independent places put about a tenth of the first set in the second; places that ignored the
    // release would give 1.0. An empty first set gives NaN, which fails both comparisons.
    const double overlap = double((first & second).size()) / first.size();
    QVERIFY2(overlap > 0.05 && overlap < 0.15, qPrintable(QString::number(overlap)));
}

void TestRolloutStatement::percentText_data()
{
    QTest::addColumn<QString>("text");
    // 0 is a share in its own right, so refusal needs a value outside the range.
    QTest::addColumn<int>("share");   // -1: refused
    QTest::newRow("whole") << "10" << 1000;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("all") << "100" << 10000;
    QTest::newRow("point") << "2.5" << 250;
    QTest::newRow("comma") << "0,25" << 25;
    QTest::newRow("above 100") << "100.01" << -1;
    // A hundredth of a percent is the smallest step; 1.125 would need 112.5 of them.
    QTest::newRow("three decimals") << "1.125" << -1;
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("percent sign") << "10%" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestRolloutStatement::percentText()
{
    QFETCH(QString, text);
    QFETCH(int, share);
    quint16 parsed = 0;
    QCOMPARE(parseRolloutPercent(text, &parsed), share >= 0);
    if (share >= 0) {
        QCOMPARE(int(parsed), share);
        // The log's text gives the same share back.
        QString shown = rolloutShareText(parsed);
        QVERIFY(shown.endsWith(" %"));
        // Drops the space and the percent sign, because the parser refuses text with a sign, as
        // the "10%" row shows.
        shown.chop(2);
        quint16 again = 0;
        QVERIFY(parseRolloutPercent(shown, &again));
        QCOMPARE(again, parsed);
    }
}

void TestRolloutStatement::machineIdentityFromFiles()
{
    const QString empty = folder.filePath("empty-id");
    const QString uninitialized = folder.filePath("uninitialized-id");
    const QString system = folder.filePath("machine-id");
    // Only a line break, so nothing is left once white space is trimmed.
    QVERIFY(writeFile(empty, "\n"));
    // systemd leaves this word in /etc/machine-id until the first boot sets an identity. Taken as
    // one, it would give all such machines the same place.
    QVERIFY(writeFile(uninitialized, "uninitialized\n"));
    QVERIFY(writeFile(system, "  4C2F0A9D8E7B6A5F4C3D2E1F0A9B8C7D\n"));
    const QString kept = folder.filePath("state/kept-id");
    // The leading :: is needed because the test method of the same name hides the function.
    // Candidates are tried in order: absent, blank and uninitialized are passed over, and the
    // fourth comes back trimmed and in lower case.
    const MachineIdentity identity = ::machineIdentityFromFiles({folder.filePath("absent"), empty, uninitialized, system}, kept);
    QCOMPARE(identity.bytes, QByteArray("4c2f0a9d8e7b6a5f4c3d2e1f0a9b8c7d"));
    QCOMPARE(identity.source, system);
    // The system's identity was there: nothing was made.
    QVERIFY(!QFileInfo::exists(kept));
    // A folder or a file too large is none.
    QVERIFY(QDir().mkpath(folder.filePath("a-folder")));
    QVERIFY(writeFile(folder.filePath("large-id"), QByteArray(5000, 'a')));
    QVERIFY(::machineIdentityFromFiles({folder.filePath("a-folder"), folder.filePath("large-id")}, QString()).bytes.isEmpty());
}

void TestRolloutStatement::madeIdentityIsKept()
{
    // Neither folder level exists yet unless an earlier test made it, so making the identity
    // includes making its path.
    const QString kept = folder.filePath("state/kontovia/machine-id");
    const MachineIdentity made = ::machineIdentityFromFiles({folder.filePath("absent")}, kept);
    QCOMPARE(made.bytes.size(), 32);
    QCOMPARE(made.source, kept);
    QCOMPARE(made.bytes, made.bytes.toLower());
    // Made once: the next run reads the same one, and no temporary file is left beside it.
    QCOMPARE(::machineIdentityFromFiles({}, kept).bytes, made.bytes);
    QCOMPARE(QDir(folder.filePath("state/kontovia")).entryList(QDir::Files), QStringList{"machine-id"});
    // Where it cannot be made, there is none (the machine then waits for 100 %).
    QVERIFY(writeFile(folder.filePath("blocker"), "x"));
    // "blocker" is a file, so no folder can be made there and the write must fail.
    QVERIFY(::machineIdentityFromFiles({}, folder.filePath("blocker/machine-id")).bytes.isEmpty());
}

// The identity the system keeps: the machine GUID on Windows (Wine has one), /etc/machine-id elsewhere.
void TestRolloutStatement::systemIdentity()
{
    // Keeps a value set in the caller's environment out of the result.
    qunsetenv("KV_MACHINE_ID");
#ifdef Q_OS_WIN
    QProcess reg;
    reg.start("reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
    QVERIFY(reg.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(reg.readAllStandardOutput());
    // reg prints name, type and value on one line; what follows "REG_SZ" is the value, lower-cased
    // as machineIdentity() gives it.
    const QString guid = output.section("REG_SZ", 1).trimmed().toLower();
    QVERIFY2(!guid.isEmpty(), qPrintable(output));
    const MachineIdentity identity = machineIdentity();
    QCOMPARE(identity.bytes, guid.toUtf8());
    QVERIFY(identity.source.endsWith("MachineGuid"));
#else
    const QByteArray system = readFile("/etc/machine-id").trimmed().toLower();
    // In both cases the file holds no identity to compare with, so the test is skipped, not
    // failed.
    if (system.isEmpty() || system == "uninitialized")
        QSKIP("this system has no /etc/machine-id");
    const MachineIdentity identity = machineIdentity();
    QCOMPARE(identity.bytes, system);
    QCOMPARE(identity.source, QString("/etc/machine-id"));
#endif
}

// Runs under a QCoreApplication, without a display. The .moc include has to follow because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRolloutStatement)
#include "tst_rolloutstatement.moc"
