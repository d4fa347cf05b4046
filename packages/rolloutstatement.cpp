/*
 * Signs, decodes and checks the 143-byte record that ties one release to a share of the machines,
 * and works out each machine's place in that share. Signing lays the fields out in a fixed order,
 * signs those 79 bytes and appends the signature; reading takes the fields back from the matching
 * offsets. Verification settles form, key and signature first, so the year, expiry and sequence
 * are judged on signed bytes only. No state is kept here: the caller brings the keys, the clock
 * and the sequences seen, and nothing here records a new one.
 */
#include "packages/rolloutstatement.h"
#include "packages/bigendian.h"

#include "core/sha256.h"
#include "packages/packagetexts.h"

#include <QLocale>
#include <QtEndian>

#include <openssl/evp.h>

#include <memory>

namespace {

const char magic[] = "KVROLOUT";
constexpr int magicSize = 8;
constexpr quint8 formatVersion = 1;
// 8 magic + 1 version + 8 key id + 32 hash + 4 year + 8 release + 2 share + 8 sequence + 8 expiry
// = 79.
constexpr int signedSize = 79;     // everything before the signature
constexpr int signatureSize = 64;
static_assert(signedSize + signatureSize == rolloutStatementSize, "layout adds up");

// Field offsets, as in docs/release-statement.md.
constexpr int versionOffset = 8;
constexpr int keyIdOffset = 9;
constexpr int hashOffset = 17;
constexpr int yearOffset = 49;
constexpr int releaseOffset = 53;
constexpr int shareOffset = 61;
constexpr int sequenceOffset = 63;
constexpr int expiryOffset = 71;

// The appends must keep the order of the offsets above, since no field carries a tag or a length.
// Key id and hash go in at whatever length they have, and a wrong one would shift every field
// behind it; the signer therefore checks the hash and sets the key id before it calls this.
QByteArray signedPart(const RolloutStatement& statement)
{
    QByteArray bytes(magic, magicSize);
    bytes.append(char(formatVersion));
    bytes.append(statement.keyId);
    bytes.append(statement.contentHash);
    appendBigEndian<qint32>(bytes, statement.catalogueYear);
    appendBigEndian<quint64>(bytes, statement.releaseNumber);
    appendBigEndian<quint16>(bytes, statement.share);
    appendBigEndian<quint64>(bytes, statement.sequence);
    appendBigEndian<qint64>(bytes, statement.expiresAt);
    return bytes;
}

// The size test stands first because the reads after it use fixed offsets. A share of 10001 makes
// the bytes malformed, whatever their signature.
bool wellFormed(const QByteArray& bytes)
{
    return bytes.size() == rolloutStatementSize && bytes.startsWith(QByteArray(magic, magicSize))
        && quint8(bytes.at(versionOffset)) == formatVersion
        && readBigEndian<quint16>(bytes, shareOffset) <= fullRolloutShare;
}

// Needs bytes that passed wellFormed(), as it checks no length itself.
RolloutStatement decode(const QByteArray& bytes)
{
    RolloutStatement statement;
    statement.keyId = bytes.mid(keyIdOffset, releaseKeyIdSize);
    statement.contentHash = bytes.mid(hashOffset, releaseContentHashSize);
    statement.catalogueYear = readBigEndian<qint32>(bytes, yearOffset);
    statement.releaseNumber = readBigEndian<quint64>(bytes, releaseOffset);
    statement.share = readBigEndian<quint16>(bytes, shareOffset);
    statement.sequence = readBigEndian<quint64>(bytes, sequenceOffset);
    statement.expiresAt = readBigEndian<qint64>(bytes, expiryOffset);
    return statement;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL gives no key for raw bytes of the wrong length, so a damaged entry among the trusted
// keys ends as a failed signature, not as an error of its own.
bool signatureVerifies(const QByteArray& publicKey, const QByteArray& bytes)
{
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), size_t(publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 hashes within the algorithm; for the same
    // reason the message goes in with one call and not in updates.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means verified: OpenSSL reports a mismatch as 0 and other errors possibly as negative
    // values, which a plain truth test would accept.
    return EVP_DigestVerify(context.get(), bytesOf(bytes) + signedSize, signatureSize, bytesOf(bytes),
                            signedSize) == 1;
}

// Lets each check store its reason and return in one statement. A null reason is allowed.
bool refuse(RolloutCheck why, RolloutCheck* reason)
{
    if (reason)
        *reason = why;
    return why == RolloutCheck::Valid;
}

} // namespace

bool signRolloutStatement(const ReleaseSigningKey& key, RolloutStatement statement, QByteArray* bytes,
                          QString* errorText)
{
    if (statement.contentHash.size() != releaseContentHashSize) {
        *errorText = QStringLiteral("the content hash must have %1 bytes").arg(releaseContentHashSize);
        return false;
    }
    // The field's 16 bits could carry up to 65535, but wellFormed() turns down anything above
    // 10000, so such a statement is not signed at all.
    if (statement.share > fullRolloutShare) {
        *errorText = QStringLiteral("a share above 100 %");
        return false;
    }
    // Overwrites whatever key id the caller set, so the id matches the key that signs. The
    // statement came by value; the caller's own stays as it was.
    statement.keyId = releaseKeyId(key.publicKey());
    const QByteArray message = signedPart(statement);
    QByteArray signature;
    // *bytes is written only after this succeeds and keeps its old content on failure.
    if (!key.signBytes(message, &signature, errorText))
        return false;
    *bytes = message + signature;
    return true;
}

bool decodeRolloutStatement(const QByteArray& bytes, RolloutStatement* statement)
{
    if (!wellFormed(bytes))
        return false;
    *statement = decode(bytes);
    return true;
}

bool verifyRolloutStatement(const QByteArray& bytes, const QList<QByteArray>& trustedKeys,
                            const RolloutExpectation& expected, RolloutCheck* reason, RolloutStatement* statement)
{
    if (bytes.isEmpty())
        return refuse(RolloutCheck::Missing, reason);
    if (!wellFormed(bytes))
        return refuse(RolloutCheck::Malformed, reason);
    const RolloutStatement decoded = decode(bytes);
    const QByteArray* key = nullptr;
    // The key id only selects the key to try; the proof is the signature check below. If several
    // trusted keys share the id, the last one is tried.
    for (const QByteArray& trusted : trustedKeys) {
        if (releaseKeyId(trusted) == decoded.keyId)
            key = &trusted;
    }
    if (!key)
        return refuse(RolloutCheck::UnknownKey, reason);
    if (!signatureVerifies(*key, bytes))
        return refuse(RolloutCheck::BadSignature, reason);
    // Filled before the remaining checks, so a caller gets the fields for an expired or replayed
    // statement too. On earlier refusals *statement is left untouched.
    if (statement)
        *statement = decoded;
    if (decoded.catalogueYear != expected.catalogueYear)
        return refuse(RolloutCheck::OtherYear, reason);
    if (expected.now >= decoded.expiresAt)
        return refuse(RolloutCheck::Expired, reason);
    // An equal sequence passes, so the same file can be checked again and again: with 5 seen, 5
    // and 6 pass and 4 is refused. A release not seen yet counts as 0, which no sequence is below.
    if (decoded.sequence < expected.sequencesSeen.value(decoded.releaseNumber, 0))
        return refuse(RolloutCheck::Replayed, reason);
    return refuse(RolloutCheck::Valid, reason);
}

QString rolloutCheckText(RolloutCheck reason)
{
    // The macro only marks the literals for translation and leaves them as they are; the lookup
    // happens once, at the end.
    const char* text = "";
    switch (reason) {
    case RolloutCheck::Valid:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist gültig.");
        break;
    case RolloutCheck::Missing:
        text = QT_TRANSLATE_NOOP("Packages", "Keine Signatur gefunden.");
        break;
    case RolloutCheck::Malformed:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist beschädigt.");
        break;
    case RolloutCheck::UnknownKey:
        text = QT_TRANSLATE_NOOP("Packages", "Unbekannter Signaturschlüssel.");
        break;
    case RolloutCheck::BadSignature:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist ungültig.");
        break;
    case RolloutCheck::OtherYear:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur gehört zu einem anderen Jahrgang.");
        break;
    case RolloutCheck::Expired:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist abgelaufen.");
        break;
    case RolloutCheck::Replayed:
        text = QT_TRANSLATE_NOOP("Packages", "Die Verteilung ist älter als eine bereits gesehene (wieder eingespielt).");
        break;
    }
    return PackageTexts::tr(text);
}

QString rolloutShareText(quint16 share)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    // Shows only the decimals needed, with the German comma whatever the system locale: 1000 gives
    // 10, 250 gives 2,5 and 1234 gives 12,34.
    const QString number = share % 100 == 0 ? QString::number(share / 100) : german.toString(share / 100.0, 'f', share % 10 == 0 ? 1 : 2);
    return number + QStringLiteral(" %");
}

int rolloutPlace(const QByteArray& machineIdentity, quint64 releaseNumber)
{
    QByteArray input = machineIdentity;
    appendBigEndian<quint64>(input, releaseNumber);
    Sha256 hash;
    hash.addData(input);
    // The remainder is at most 9999 and fits an int. With a share of 2500 the places 0 to 2499 are
    // in; 0 admits none and 10000 all.
    return int(readBigEndian<quint64>(hash.result(), 0) % quint64(fullRolloutShare));
}
