/*
 * Checks the signed key list and the signed statement extension at the level of single bytes, and
 * the checks that accept or refuse them. Three key pairs are made once, before the tests: two act
 * as roots that sign lists, and the third is the release key that lists name and that signs
 * extensions. Most list tests start from one sample list, signed into a file in a shared temporary
 * folder and read back. The damage tables change one field at a time, so each expected result
 * points to one check. The last tables cover how a signing time limits the release number,
 * including times far outside the calendar.
 */
#include "core/sha256.h"
#include "packages/keylist.h"
#include "builder/keylistsigning.h"
#include "packages/statementextension.h"
#include "releasekeys.h"
#include "testsupport.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

// QFETCH and addColumn need the enum known to the meta-type system; with it, the tables can hold
// the check results themselves instead of integers.
Q_DECLARE_METATYPE(KeyListCheck)
Q_DECLARE_METATYPE(ExtensionCheck)

// The key list and the statement extension, byte by byte as docs/release-keys.md gives them, and
// the builder's side of the list: its text and the signatures of several holders.
class TestKeyList : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this before the first test and its data function, so the tables can already use
    // the keys. If it fails, the tests are not run.
    void initTestCase();
    void layoutIsByteExact();
    void damagedLists_data();
    void damagedLists();
    void listText_data();
    void listText();
    void holdersSignOneAfterTheOther();
    void extensionLayout();
    void extensionChecks_data();
    void extensionChecks();
    void numberLimit_data();
    void numberLimit();

private:
    KeyList sample() const;
    // Returns the bytes of the sample list signed by the given roots, starting from no file each
    // time.
    QByteArray signedSample(const QList<const ReleaseSigningKey*>& roots);

    // The folder lasts as long as the test object, so files written by one test are still there
    // for the next. Tests that write should use a path of their own or remove the old file first.
    QTemporaryDir folder;
    ReleaseKeyPair rootPair, otherRootPair, releasePair;
    ReleaseSigningKey root, otherRoot, release;
};

void TestKeyList::initTestCase()
{
    QString error;
    // The first element spells out std::tuple so that the type of the whole list can be deduced;
    // the braced ones after it follow that type. The tuples hold pointers, so the loop fills the
    // members themselves.
    for (auto [pair, key, name] : {std::tuple{&rootPair, &root, "root"}, {&otherRootPair, &otherRoot, "other"},
                                   {&releasePair, &release, "release"}}) {
        QVERIFY2(makeReleaseKeyPair(folder.filePath(QString::fromLatin1(name) + ".pem"), pair, &error), qPrintable(error));
        // The signing key is loaded from the file just written, so the tests also cover the way
        // from a stored private key to a usable one.
        QVERIFY2(key->load(pair->privateKeyPath, &error), qPrintable(error));
    }
}

// Returns a fresh copy on each call, so a test can alter its own list. Version 3 leaves room for a
// higher one in the signing rounds, and the two revoked ids belong to none of the generated keys.
KeyList TestKeyList::sample() const
{
    KeyList list;
    list.version = 3;
    list.validKeys = {releasePair.publicKey};
    list.revokedKeyIds = {QByteArray::fromHex("0011223344556677"), QByteArray::fromHex("8899aabbccddeeff")};
    return list;
}

QByteArray TestKeyList::signedSample(const QList<const ReleaseSigningKey*>& roots)
{
    const QString path = folder.filePath("signed.bin");
    // signKeyListFile() adds to a list already at the path, as holdersSignOneAfterTheOther()
    // shows. Without the removal, signatures from an earlier call could stay in the result.
    QFile::remove(path);
    QStringList summary;
    QString error;
    // QVERIFY returns without a value and so cannot be used in a function that returns bytes. The
    // error is logged, and the caller's comparisons have to fail.
    if (!signKeyListFile(sample(), roots, path, &summary, &error))
        qWarning().noquote() << error;
    return readFile(path);
}

void TestKeyList::layoutIsByteExact()
{
    const QByteArray bytes = signedSample({&root});
    // Magic, format byte, version, key count, one key, id count, two ids, signature count and one
    // signature entry: 140 bytes. An entry is 72 bytes, an 8-byte key id and a 64-byte signature.
    QCOMPARE(bytes.size(), 8 + 1 + 8 + 1 + 32 + 1 + 2 * 8 + 1 + 72);
    QCOMPARE(bytes.left(8), QByteArray("KVKEYLST"));
    QCOMPARE(int(bytes.at(8)), 1);
    QCOMPARE(qFromBigEndian<quint64>(bytes.constData() + 9), quint64(3));
    QCOMPARE(int(bytes.at(17)), 1);
    QCOMPARE(bytes.mid(18, 32), releasePair.publicKey);
    QCOMPARE(int(bytes.at(50)), 2);
    QCOMPARE(bytes.mid(51, 16), QByteArray::fromHex("00112233445566778899aabbccddeeff"));
    QCOMPARE(int(bytes.at(67)), 1);
    QCOMPARE(bytes.mid(68, 8), releaseKeyId(rootPair.publicKey));
    // The signature covers bytes 0 to 66, which is everything before the signature count at 67.
    // Another holder can therefore add an entry and raise the count without making the earlier
    // signatures invalid.
    QVERIFY(ed25519Verifies(rootPair.publicKey, bytes.left(67), bytes.mid(76, 64)));
    KeyList list;
    // The third argument is the number of signatures required; the signing rounds below ask for 2.
    QCOMPARE(verifyKeyList(bytes, {rootPair.publicKey}, 1, &list), KeyListCheck::Valid);
    QCOMPARE(list.version, quint64(3));
    QCOMPARE(list.validKeys, sample().validKeys);
    QCOMPARE(list.revokedKeyIds, sample().revokedKeyIds);
}

// Offsets follow layoutIsByteExact(). Damage that breaks the structure or the content rules must
// give Malformed, while a list that still reads well but is no longer covered by its signature
// must give TooFewSignatures.
void TestKeyList::damagedLists_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<KeyListCheck>("expected");
    const QByteArray good = signedSample({&root});
    QTest::newRow("empty") << QByteArray() << KeyListCheck::Missing;
    QTest::newRow("truncated") << good.left(good.size() - 1) << KeyListCheck::Malformed;
    QTest::newRow("a byte more") << good + "x" << KeyListCheck::Malformed;
    QTest::newRow("other magic") << withChange(good, 0, "X") << KeyListCheck::Malformed;
    QTest::newRow("format version 2") << withChange(good, 8, QByteArray(1, '\2')) << KeyListCheck::Malformed;
    QTest::newRow("version 0") << withChange(good, 9, QByteArray(8, '\0')) << KeyListCheck::Malformed;
    // Byte 20 lies inside the valid key, which fills bytes 18 to 49. Any 32 bytes have the right
    // shape there, so it is left to the signature to notice the change.
    QTest::newRow("a valid key changed") << withChange(good, 20, "!") << KeyListCheck::TooFewSignatures;
    // Byte 16 is the lowest byte of the big-endian version at 9 to 16, so version 3 becomes 7,
    // still a legal number.
    QTest::newRow("the version changed") << withChange(good, 16, QByteArray(1, '\7')) << KeyListCheck::TooFewSignatures;
    // Byte 100 is within the signature itself, at 76 to 139.
    QTest::newRow("signature changed") << withChange(good, 100, "!") << KeyListCheck::TooFewSignatures;
    QTest::newRow("larger than 32 KiB") << good + QByteArray(maxKeyListSize, '\0') << KeyListCheck::Malformed;
    KeyList both = sample();
    both.revokedKeyIds.append(releaseKeyId(releasePair.publicKey));
    // This list and the one with a repeated key carry no signature, yet Malformed is expected
    // rather than TooFewSignatures. The content rules are thus applied before signatures are
    // counted.
    QTest::newRow("a key valid and revoked") << encodeKeyList(both) << KeyListCheck::Malformed;
    KeyList twice = sample();
    twice.validKeys.append(releasePair.publicKey);
    QTest::newRow("a key named twice") << encodeKeyList(twice) << KeyListCheck::Malformed;
    KeyList unsignedList = sample();
    QTest::newRow("no signature") << encodeKeyList(unsignedList) << KeyListCheck::TooFewSignatures;
}

void TestKeyList::damagedLists()
{
    QFETCH(QByteArray, bytes);
    QFETCH(KeyListCheck, expected);
    QCOMPARE(verifyKeyList(bytes, {rootPair.publicKey}, 1), expected);
}

// The rows with an error give just a fragment of the message, such as the line number, so the rest
// of the wording can change freely.
void TestKeyList::listText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // empty: parsed
    const QByteArray key = releasePair.publicKey.toBase64();
    // Covers comments on their own line and after a value, a blank line, and both forms of
    // revoking: by the full key in base64 and by the 16 hex digits of its id.
    QTest::newRow("keys and ids") << QByteArray("# rotation 2027\nversion 7\nvalid " + key + "  # new\n\nrevoked "
                                                + otherRootPair.publicKey.toBase64() + "\nrevoked 0011223344556677\n")
                                  << QString();
    QTest::newRow("no version") << QByteArray("valid " + key + "\n") << QString("no \"version N\" line");
    QTest::newRow("version 0") << QByteArray("version 0\n") << QString("line 1:");
    QTest::newRow("unknown word") << QByteArray("version 1\ntrusted " + key + "\n") << QString("line 2:");
    QTest::newRow("not a key") << QByteArray("version 1\nvalid abc\n") << QString("line 2:");
    QTest::newRow("a short id") << QByteArray("version 1\nrevoked 00112233\n") << QString("line 2:");
    QTest::newRow("valid and revoked") << QByteArray("version 1\nvalid " + key + "\nrevoked " + key + "\n")
                                       << QString("both valid and revoked");
}

void TestKeyList::listText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    KeyList list;
    QString errorText;
    // Parsing must succeed exactly when the row names no error.
    QCOMPARE(parseKeyListText(text, &list, &errorText), error.isEmpty());
    if (!error.isEmpty()) {
        QVERIFY2(errorText.contains(error), qPrintable(errorText));
        return;
    }
    // These values belong to the one row that parses. Another good row with different content
    // would need its expectations in the table.
    QCOMPARE(list.version, quint64(7));
    QCOMPARE(list.validKeys, QList<QByteArray>{releasePair.publicKey});
    // A key revoked in full is stored as its id, and the ids keep the order of the lines.
    QCOMPARE(list.revokedKeyIds, (QList<QByteArray>{releaseKeyId(otherRootPair.publicKey),
                                                    QByteArray::fromHex("0011223344556677")}));
}

// Each round signs the same content into the same file, so the signatures of separate holders
// gather there. The checks ask for two signatures: the first round falls short, and the second
// meets the number.
void TestKeyList::holdersSignOneAfterTheOther()
{
    const QString path = folder.filePath("rounds/keys_v2.bin");
    QDir().mkpath(folder.filePath("rounds"));
    QStringList summary;
    QString error;
    QVERIFY2(signKeyListFile(sample(), {&root}, path, &summary, &error), qPrintable(error));
    QCOMPARE(verifyKeyList(readFile(path), {rootPair.publicKey, otherRootPair.publicKey}, 2), KeyListCheck::TooFewSignatures);
    QVERIFY2(signKeyListFile(sample(), {&otherRoot}, path, &summary, &error), qPrintable(error));
    QCOMPARE(verifyKeyList(readFile(path), {rootPair.publicKey, otherRootPair.publicKey}, 2), KeyListCheck::Valid);
    // Signing again with the same key changes nothing of the count.
    QVERIFY2(signKeyListFile(sample(), {&otherRoot}, path, &summary, &error), qPrintable(error));
    KeyList list;
    QVERIFY(decodeKeyList(readFile(path), &list));
    QCOMPARE(list.signatures.size(), 2);

    // Other content of the same version is refused; a higher version starts over.
    KeyList changed = sample();
    // The version is still 3 here, so the file and the new list would be two different lists under
    // one number.
    changed.revokedKeyIds.removeLast();
    QVERIFY(!signKeyListFile(changed, {&root}, path, &summary, &error));
    QVERIFY2(error.contains("higher version"), qPrintable(error));
    changed.version = 4;
    QVERIFY2(signKeyListFile(changed, {&root}, path, &summary, &error), qPrintable(error));
    QVERIFY(decodeKeyList(readFile(path), &list));
    QCOMPARE(list.version, quint64(4));
    // The signatures on version 3 cover other bytes and cannot be carried over, so the new version
    // begins with the one just made.
    QCOMPARE(list.signatures.size(), 1);
}

// The 121 bytes are 8 of magic, 1 of format, 8 of key id, 32 of statement hash, 8 of signing time
// and 64 of signature. The signature starts at 57 and covers all the bytes before it.
void TestKeyList::extensionLayout()
{
    const QByteArray statement(releaseStatementSize, 'S');
    QByteArray bytes;
    QString error;
    QVERIFY2(signStatementExtension(release, statement, 1800000000, &bytes, &error), qPrintable(error));
    QCOMPARE(bytes.size(), 121);
    QCOMPARE(bytes.left(8), QByteArray("KVRELEXT"));
    QCOMPARE(int(bytes.at(8)), 1);
    QCOMPARE(bytes.mid(9, 8), releaseKeyId(releasePair.publicKey));
    // The extension holds the raw SHA-256 of the statement, not the statement; both sides are
    // compared as hex because sha256Hex() gives text.
    QCOMPARE(bytes.mid(17, 32).toHex(), sha256Hex(statement).toLatin1());
    QCOMPARE(qFromBigEndian<qint64>(bytes.constData() + 49), qint64(1800000000));
    QVERIFY(ed25519Verifies(releasePair.publicKey, bytes.left(57), bytes.mid(57)));
}

void TestKeyList::extensionChecks_data()
{
    QTest::addColumn<QByteArray>("extension");
    QTest::addColumn<QByteArray>("statement");
    QTest::addColumn<QByteArray>("signer");
    QTest::addColumn<quint64>("number");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<ExtensionCheck>("expected");
    const QByteArray statement(releaseStatementSize, 'S');
    const qint64 now = 1800000000; // 2027-01-15 08:00:00 UTC
    // A release number is a UTC time written as the digits of year, month, day, hour, minute and
    // second, so this is the same moment as now.
    const quint64 atNow = 20270115080000ull;
    // Signs the same statement at a chosen time, so the rows about the clock carry a genuine
    // signature and can fail on the time alone.
    const auto sign = [this, &statement](qint64 at) {
        QByteArray bytes;
        QString error;
        signStatementExtension(release, statement, at, &bytes, &error);
        return bytes;
    };
    const QByteArray good = sign(now);
    const QByteArray key = releasePair.publicKey;
    QTest::newRow("valid") << good << statement << key << atNow << now << ExtensionCheck::Valid;
    QTest::newRow("missing") << QByteArray() << statement << key << atNow << now << ExtensionCheck::Missing;
    QTest::newRow("short") << good.left(120) << statement << key << atNow << now << ExtensionCheck::Malformed;
    QTest::newRow("other magic") << withChange(good, 2, "X") << statement << key << atNow << now << ExtensionCheck::Malformed;
    QTest::newRow("another statement") << good << QByteArray(releaseStatementSize, 'T') << key << atNow
                                       << now << ExtensionCheck::OtherStatement;
    // The key id in the extension does not match the expected signer, and this is reported as
    // OtherStatement, not as a bad signature.
    QTest::newRow("another key") << good << statement << otherRootPair.publicKey << atNow << now << ExtensionCheck::OtherStatement;
    // Byte 56 is the last of the signing time. 1800000000 is 0x6B49D200, so the change moves the
    // time by a single second, which stays plausible and leaves the signature as the check that
    // fails.
    QTest::newRow("time changed") << withChange(good, 56, "\x01") << statement << key << atNow << now << ExtensionCheck::BadSignature;
    QTest::newRow("seven days beyond") << good << statement << key << 20270122080000ull << now << ExtensionCheck::Valid;
    // The limit is the signing time plus seven days, with the end included: 20270122080000 passes
    // in the row above, and one more is too high.
    QTest::newRow("a second more") << good << statement << key << 20270122080001ull << now << ExtensionCheck::NumberTooHigh;
    QTest::newRow("a day ahead of the clock") << sign(now + 86400) << statement << key << atNow << now << ExtensionCheck::Valid;
    // The signer's clock may be ahead by 86400 seconds, the end included; 86401 is refused.
    QTest::newRow("more than a day ahead") << sign(now + 86401) << statement << key << atNow << now << ExtensionCheck::SignedInFuture;
    // The time ahead of the clock was a difference that overflowed for a clock far behind.
    QTest::newRow("the latest time, the earliest clock") << sign(std::numeric_limits<qint64>::max()) << statement
        << key << atNow << std::numeric_limits<qint64>::min() << ExtensionCheck::SignedInFuture;
    // Signed "long ago", at a time whose milliseconds wrap round to 2100: not a limit for the number.
    QTest::newRow("signed long before year 1") << sign(-18446739971264751) << statement << key << 21000101000000ull
                                               << now << ExtensionCheck::NumberTooHigh;
}

void TestKeyList::extensionChecks()
{
    QFETCH(QByteArray, extension);
    QFETCH(QByteArray, statement);
    QFETCH(QByteArray, signer);
    QFETCH(quint64, number);
    QFETCH(qint64, now);
    QFETCH(ExtensionCheck, expected);
    QCOMPARE(verifyStatementExtension(extension, statement, signer, number, now), expected);
}

// The limit is the signing time plus the margin, written as a release number. Past year 9999 the
// 14 digits no longer suffice, so the highest quint64 stands for no limit; before year 1 the
// result is 0, which admits no real number. For the wrapping row, -18446739971264751 times 1000,
// taken modulo 2 to the 64th, is 4102444800616 milliseconds, the start of 2100.
void TestKeyList::numberLimit_data()
{
    QTest::addColumn<qint64>("signedAt");
    QTest::addColumn<quint64>("limit");
    QTest::newRow("2027-01-15 08:00:00") << qint64(1800000000) << 20270122080000ull;
    QTest::newRow("across a year") << QDateTime(QDate(2026, 12, 30), QTime(23, 59, 59), Qt::UTC).toSecsSinceEpoch()
                                   << 20270106235959ull;
    // Seven days after this falls in year 10000, although the signing time itself is still within
    // the calendar.
    QTest::newRow("year 9999") << QDateTime(QDate(9999, 12, 30), QTime(0, 0), Qt::UTC).toSecsSinceEpoch()
                               << std::numeric_limits<quint64>::max();
    // The seconds were taken as milliseconds without a check: far beyond the calendar they wrapped
    // round to some year, and a signing time this far back (never in the future) set the limit to
    // 2100-01-08, which a leaked key could have used to hold PCs for decades.
    QTest::newRow("long before year 1, wrapping to 2100") << qint64(-18446739971264751) << 0ull;
    QTest::newRow("the earliest time") << std::numeric_limits<qint64>::min() << 0ull;
    // Times 1000 this is about 1.01e19, above the qint64 maximum of about 9.22e18, so the range
    // has to be judged before any conversion to milliseconds.
    QTest::newRow("long after year 9999") << qint64(10133100960550026) << std::numeric_limits<quint64>::max();
    QTest::newRow("the latest time") << std::numeric_limits<qint64>::max() << std::numeric_limits<quint64>::max();
    const qint64 yearOne = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    // The margin brings this time exactly to the first second of year 1, whose number is
    // 10101000000 because leading zeros of the year vanish. One second earlier, in the next row,
    // gives 0.
    QTest::newRow("year 1 after the margin") << yearOne - releaseNumberMarginSeconds << 10101000000ull;
    QTest::newRow("before year 1 after the margin") << yearOne - releaseNumberMarginSeconds - 1 << 0ull;
}

void TestKeyList::numberLimit()
{
    QFETCH(qint64, signedAt);
    QFETCH(quint64, limit);
    QCOMPARE(releaseNumberLimit(signedAt), limit);
}

QTEST_GUILESS_MAIN(TestKeyList)
#include "tst_keylist.moc"
