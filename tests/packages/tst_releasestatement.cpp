/*
 * Checks the signed release statement from both ends: the exact bytes that signing produces, and
 * the reason that verification gives for each kind of change. initTestCase() creates two key
 * pairs; signer signs, while other lends just its public key. sample() is the one statement behind
 * the layout and verification tests, so its values reappear there as fixed bytes and expectations.
 * The remaining tests cover what stands around a statement: which private keys may be loaded,
 * which pointer texts yield a hash, and how a list of trusted keys is parsed.
 */
#include "core/sha256.h"
#include "packages/releasestatement.h"
#include "releasekeys.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

// Lets QTest carry the enum in a data column and fetch it again. StatementSubject has no such
// declaration here, which is why it travels as int and is cast back.
Q_DECLARE_METATYPE(StatementCheck)
Q_DECLARE_METATYPE(OtherKey)

class TestReleaseStatement : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void layoutIsByteExact();
    void verification_data();
    void verification();
    void signingKeyMustBeEd25519_data();
    void signingKeyMustBeEd25519();
    void pointerHashOnlyForCanonicalPointers_data();
    void pointerHashOnlyForCanonicalPointers();
    void trustedKeysText();

private:
    ReleaseStatement sample() const;

    QTemporaryDir folder;
    ReleaseKeyPair signer;
    ReleaseKeyPair other;
    ReleaseSigningKey signingKey;
};

void TestReleaseStatement::initTestCase()
{
    QString error;
    QVERIFY2(makeReleaseKeyPair(folder.filePath("signer.pem"), &signer, &error), qPrintable(error));
    QVERIFY2(makeReleaseKeyPair(folder.filePath("other.pem"), &other, &error), qPrintable(error));
    QVERIFY2(signingKey.load(signer.privateKeyPath, &error), qPrintable(error));
    // The public key obtained from the loaded private key must be the one handed out with the
    // pair; otherwise statements would be signed under a key that the tests do not trust.
    QCOMPARE(signingKey.publicKey(), signer.publicKey);
}

// keyId is not set here. Signing supplies it, as the layout test finds the signer's id in the
// bytes.
ReleaseStatement TestReleaseStatement::sample() const
{
    ReleaseStatement statement;
    statement.subject = StatementSubject::CataloguePointer;
    // The hash goes in as 32 raw bytes, not as 64 hex digits.
    statement.contentHash = QByteArray::fromHex(sha256Hex("release").toLatin1());
    statement.catalogueYear = 2027;
    statement.releaseNumber = 20261218101500ull;
    statement.expiresAt = 1900000000;
    return statement;
}

// Fields by offset: magic 0, format version 8, subject 9, key id 10, content hash 18, year 50,
// release number 54, expiry 62, signature 70. The signature takes the last 64 of the 134 bytes,
// and numbers are big-endian.
void TestReleaseStatement::layoutIsByteExact()
{
    QByteArray bytes;
    QString error;
    QVERIFY2(signingKey.sign(sample(), &bytes, &error), qPrintable(error));
    QCOMPARE(bytes.size(), 134);
    QCOMPARE(bytes.left(8), QByteArray("KVRELSIG"));
    QCOMPARE(int(bytes.at(8)), 1);
    QCOMPARE(int(bytes.at(9)), 1);
    // The key id is the first 8 bytes of the SHA-256 of the public key.
    QCOMPARE(bytes.mid(10, 8), QByteArray::fromHex(sha256Hex(signer.publicKey).toLatin1()).left(8));
    QCOMPARE(bytes.mid(18, 32), sample().contentHash);
    // 0x7eb is 2027, in four bytes; the release number and the expiry take eight each.
    QCOMPARE(bytes.mid(50, 4), QByteArray::fromHex("000007eb"));
    QCOMPARE(bytes.mid(54, 8), QByteArray::fromHex("0000126d6eb528fc"));   // 20261218101500
    QCOMPARE(bytes.mid(62, 8), QByteArray::fromHex("00000000713fb300"));   // 1900000000
    // Ed25519 is deterministic: the same statement signs to the same bytes.
    QByteArray again;
    QVERIFY(signingKey.sign(sample(), &again, &error));
    QCOMPARE(again, bytes);
}

// The rows also fix the order of the checks: form first, then the key, then the signature, and
// only then content, year and expiry. A changed key id thus gives UnknownKey and not BadSignature,
// although the signature no longer fits either.
void TestReleaseStatement::verification_data()
{
    // The signed sample is changed by the row's data: one byte XOR-ed, cut to a length, checked
    // against the row's keys and expectation.
    QTest::addColumn<int>("xorAt");
    QTest::addColumn<int>("xorMask");
    QTest::addColumn<int>("keep");
    QTest::addColumn<bool>("trustSigner");
    QTest::addColumn<bool>("trustOther");
    QTest::addColumn<int>("expectedSubject");
    QTest::addColumn<QByteArray>("expectedContent");
    QTest::addColumn<int>("expectedYear");
    QTest::addColumn<qint64>("secondsBeforeExpiry");
    QTest::addColumn<StatementCheck>("reason");
    const int pointer = int(StatementSubject::CataloguePointer);
    const int archive = int(StatementSubject::OfflineArchive);
    // Mask 0 changes nothing and 134 keeps the whole statement, so this row is the baseline that
    // the others vary.
    QTest::newRow("valid") << 0 << 0 << 134 << true << false << pointer << QByteArray("release") << 2027
                           << qint64(1) << StatementCheck::Valid;
    QTest::newRow("rotation: old and new key trusted") << 0 << 0 << 134 << true << true << pointer
        << QByteArray("release") << 2027 << qint64(1) << StatementCheck::Valid;
    // No bytes at all count as a missing statement, whereas a single byte too few, as in the next
    // row, makes it malformed.
    QTest::newRow("empty file") << 0 << 0 << 0 << true << false << pointer << QByteArray("release") << 2027
                                << qint64(1) << StatementCheck::Missing;
    QTest::newRow("truncated") << 0 << 0 << 133 << true << false << pointer << QByteArray("release") << 2027
                               << qint64(1) << StatementCheck::Malformed;
    QTest::newRow("magic") << 0 << 0x20 << 134 << true << false << pointer << QByteArray("release") << 2027
                           << qint64(1) << StatementCheck::Malformed;
    // 1 XOR 3 turns format version 1 into 2.
    QTest::newRow("format version") << 8 << 0x03 << 134 << true << false << pointer << QByteArray("release")
                                    << 2027 << qint64(1) << StatementCheck::Malformed;
    // 1 XOR 4 gives subject 5. It is refused for its form before the signature is looked at.
    QTest::newRow("unknown subject") << 9 << 0x04 << 134 << true << false << pointer << QByteArray("release")
                                     << 2027 << qint64(1) << StatementCheck::Malformed;
    QTest::newRow("key id flipped") << 12 << 0x01 << 134 << true << false << pointer << QByteArray("release")
                                    << 2027 << qint64(1) << StatementCheck::UnknownKey;
    QTest::newRow("signer not trusted") << 0 << 0 << 134 << false << true << pointer << QByteArray("release")
                                        << 2027 << qint64(1) << StatementCheck::UnknownKey;
    QTest::newRow("no key trusted") << 0 << 0 << 134 << false << false << pointer << QByteArray("release")
                                    << 2027 << qint64(1) << StatementCheck::UnknownKey;
    QTest::newRow("content hash flipped") << 30 << 0x01 << 134 << true << false << pointer
        << QByteArray("release") << 2027 << qint64(1) << StatementCheck::BadSignature;
    // Sets the top bit of the highest byte, which makes the number far larger. The signature has
    // to cover the field for this to be noticed.
    QTest::newRow("release number raised") << 54 << 0x80 << 134 << true << false << pointer
        << QByteArray("release") << 2027 << qint64(1) << StatementCheck::BadSignature;
    QTest::newRow("expiry extended") << 62 << 0x10 << 134 << true << false << pointer << QByteArray("release")
                                     << 2027 << qint64(1) << StatementCheck::BadSignature;
    QTest::newRow("signature flipped") << 133 << 0x01 << 134 << true << false << pointer
        << QByteArray("release") << 2027 << qint64(1) << StatementCheck::BadSignature;
    QTest::newRow("another pointer") << 0 << 0 << 134 << true << false << pointer << QByteArray("other")
                                     << 2027 << qint64(1) << StatementCheck::OtherContent;
    // A wrong subject is reported like wrong content, so a statement for a pointer cannot vouch
    // for an archive even if the hash is the same.
    QTest::newRow("pointer statement for an archive") << 0 << 0 << 134 << true << false << archive
        << QByteArray("release") << 2027 << qint64(1) << StatementCheck::OtherContent;
    QTest::newRow("another year") << 0 << 0 << 134 << true << false << pointer << QByteArray("release")
                                  << 2026 << qint64(1) << StatementCheck::OtherYear;
    // The expiry second itself is already too late: with now equal to expiresAt the statement is
    // refused, while one second earlier it is valid.
    QTest::newRow("expired this second") << 0 << 0 << 134 << true << false << pointer << QByteArray("release")
                                         << 2027 << qint64(0) << StatementCheck::Expired;
}

void TestReleaseStatement::verification()
{
    QFETCH(int, xorAt);
    QFETCH(int, xorMask);
    QFETCH(int, keep);
    QFETCH(bool, trustSigner);
    QFETCH(bool, trustOther);
    QFETCH(int, expectedSubject);
    QFETCH(QByteArray, expectedContent);
    QFETCH(int, expectedYear);
    QFETCH(qint64, secondsBeforeExpiry);
    QFETCH(StatementCheck, reason);

    QByteArray bytes;
    QString error;
    QVERIFY2(signingKey.sign(sample(), &bytes, &error), qPrintable(error));
    // The change comes before the cut, so xorAt can point at any of the 134 bytes even in rows
    // that keep fewer.
    bytes[xorAt] = char(bytes.at(xorAt) ^ xorMask);
    bytes = bytes.left(keep);
    // The other key goes in first, so the rotation row passes only if the check looks beyond the
    // first trusted key.
    QList<QByteArray> trusted;
    if (trustOther)
        trusted << other.publicKey;
    if (trustSigner)
        trusted << signer.publicKey;
    StatementExpectation expected;
    expected.subject = StatementSubject(expectedSubject);
    expected.contentHash = QByteArray::fromHex(sha256Hex(expectedContent).toLatin1());
    expected.catalogueYear = expectedYear;
    // Time is taken from the sample's own expiry and not from the clock, so the rows give the same
    // result on any day.
    expected.now = sample().expiresAt - secondsBeforeExpiry;

    // Starts as Valid, so a refusal that forgot to set its reason would fail the comparison below.
    StatementCheck check = StatementCheck::Valid;
    ReleaseStatement decoded;
    const bool valid = verifyReleaseStatement(bytes, trusted, expected, &check, &decoded);
    QCOMPARE(check, reason);
    QCOMPARE(valid, reason == StatementCheck::Valid);
    QVERIFY(!statementCheckText(check).isEmpty());
    // The decoded fields are compared just for accepted statements; after a refusal the test
    // expects nothing of them.
    if (valid) {
        QCOMPARE(decoded.releaseNumber, sample().releaseNumber);
        QCOMPARE(decoded.catalogueYear, 2027);
        QCOMPARE(decoded.expiresAt, sample().expiresAt);
        QCOMPARE(decoded.keyId, releaseKeyId(signer.publicKey));
    }
}

void TestReleaseStatement::signingKeyMustBeEd25519_data()
{
    QTest::addColumn<OtherKey>("kind");
    QTest::newRow("X25519 key") << OtherKey::X25519;
    QTest::newRow("EC P-256 key") << OtherKey::EcP256;
    // The right kind of key, but without the private half it cannot sign, so loading must refuse
    // it too.
    QTest::newRow("public key only") << OtherKey::Ed25519PublicOnly;
}

void TestReleaseStatement::signingKeyMustBeEd25519()
{
    QFETCH(OtherKey, kind);
    const QString path = folder.filePath("wrong.pem");
    QString error;
    QVERIFY2(writeOtherKey(path, kind, &error), qPrintable(error));
    ReleaseSigningKey key;
    QVERIFY(!key.load(path, &error));
    QVERIFY(!key.isLoaded());
    // The message has to name the file, so that a user can tell which key was refused.
    QVERIFY(error.contains(path));
    QVERIFY(!key.load(folder.filePath("absent.pem"), &error));
}

void TestReleaseStatement::pointerHashOnlyForCanonicalPointers_data()
{
    // The one accepted form is 64 lower-case hex digits followed by ".bin", which gives the 32
    // bytes of the hash. Anything else must give an empty result instead of being trimmed or
    // repaired.
    const QByteArray hex = sha256Hex("catalogue").toLatin1();
    QTest::addColumn<QByteArray>("pointer");
    QTest::addColumn<QByteArray>("hash");
    QTest::newRow("canonical") << hex + ".bin" << QByteArray::fromHex(hex);
    QTest::newRow("line end") << hex + ".bin\r\n" << QByteArray();
    QTest::newRow("upper case") << hex.toUpper() + ".bin" << QByteArray();
    QTest::newRow("doubled suffix") << hex + ".bin.bin" << QByteArray();
    QTest::newRow("short") << hex.left(63) + ".bin" << QByteArray();
}

void TestReleaseStatement::pointerHashOnlyForCanonicalPointers()
{
    QFETCH(QByteArray, pointer);
    // QTEST compares with the row's "hash" column itself, which is why that column is not fetched.
    QTEST(cataloguePointerHash(pointer), "hash");
}

void TestReleaseStatement::trustedKeysText()
{
    const QString a = signer.publicKey.toBase64(), b = other.publicKey.toBase64();
    QStringList rejected;
    // Spaces, commas, semicolons and line ends all separate keys. The second a is dropped as a
    // duplicate without being listed as rejected.
    const QList<QByteArray> keys = parseTrustedKeys(" " + a + ",\n" + b + "; " + a + " bm90IGEga2V5 " + a.left(43) + "!", &rejected);
    QCOMPARE(keys, (QList<QByteArray>{signer.publicKey, other.publicKey}));
    // The first text has 12 Base64 characters and so at most 9 bytes, not the 32 of a key. The
    // second is a real key whose final padding sign is replaced by "!"; Qt's default decoding
    // skips such characters, so the parser has to be stricter than that.
    QCOMPARE(rejected, (QStringList{"bm90IGEga2V5", a.left(43) + "!"}));
    QVERIFY(parseTrustedKeys(QString()).isEmpty());
}

QTEST_GUILESS_MAIN(TestReleaseStatement)
#include "tst_releasestatement.moc"
