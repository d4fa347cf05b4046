/*
 * Builds, signs and checks release statements of a fixed 134 bytes, using OpenSSL for Ed25519.
 * Signing needs a key loaded first; the fields are then laid out by signedPart(), signed, and the
 * signature is appended. Verifying goes the other way: the form is checked before any field is
 * decoded, the key id picks the trusted key, and only after the signature holds are the fields
 * compared with what the reader expects. The offsets below and the order in signedPart() describe
 * the same layout and must change together.
 */
#include "packages/releasestatement.h"
#include "packages/bigendian.h"

#include "core/sha256.h"
#include "packages/packagetexts.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

const char magic[] = "KVRELSIG";
// Leaves out the zero byte that ends the string literal.
constexpr int magicSize = 8;
constexpr quint8 formatVersion = 1;
// 8 magic + 1 version + 1 subject + 8 key id + 32 hash + 4 year + 8 release number + 8 expiry =
// 70.
constexpr int signedSize = 70;     // everything before the signature
constexpr int signatureSize = 64;
static_assert(signedSize + signatureSize == releaseStatementSize, "layout adds up");

// Field offsets, as in docs/release-statement.md.
constexpr int versionOffset = 8;
constexpr int subjectOffset = 9;
constexpr int keyIdOffset = 10;
constexpr int hashOffset = 18;
constexpr int yearOffset = 50;
constexpr int releaseOffset = 54;
constexpr int expiryOffset = 62;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPointer = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContextPointer = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

// Appends the key id and hash at whatever length they have, so sign() must settle both first; the
// fixed offsets hold only for 8 and 32 bytes.
QByteArray signedPart(const ReleaseStatement& statement)
{
    QByteArray bytes(magic, magicSize);
    bytes.append(char(formatVersion));
    bytes.append(char(statement.subject));
    bytes.append(statement.keyId);
    bytes.append(statement.contentHash);
    appendBigEndian<qint32>(bytes, statement.catalogueYear);
    appendBigEndian<quint64>(bytes, statement.releaseNumber);
    appendBigEndian<qint64>(bytes, statement.expiresAt);
    return bytes;
}

// Tests the raw byte before decode() casts it, so a decoded subject is one of the named values.
bool isKnownSubject(quint8 value)
{
    return value == quint8(StatementSubject::CataloguePointer) || value == quint8(StatementSubject::OfflineArchive);
}

// The size test must stay first: the tests after it index into the bytes and rely on the full
// length being there.
bool wellFormed(const QByteArray& bytes)
{
    return bytes.size() == releaseStatementSize && bytes.startsWith(QByteArray(magic, magicSize))
        && quint8(bytes.at(versionOffset)) == formatVersion && isKnownSubject(quint8(bytes.at(subjectOffset)));
}

// Checks nothing itself; call it only for bytes that passed wellFormed().
ReleaseStatement decode(const QByteArray& bytes)
{
    ReleaseStatement statement;
    statement.subject = StatementSubject(quint8(bytes.at(subjectOffset)));
    statement.keyId = bytes.mid(keyIdOffset, releaseKeyIdSize);
    statement.contentHash = bytes.mid(hashOffset, releaseContentHashSize);
    statement.catalogueYear = readBigEndian<qint32>(bytes, yearOffset);
    statement.releaseNumber = readBigEndian<quint64>(bytes, releaseOffset);
    statement.expiresAt = readBigEndian<qint64>(bytes, expiryOffset);
    return statement;
}

// Bytes 0 to 69 are the message, 70 to 133 the signature. The received bytes are checked as they
// came, not re-encoded from decoded fields.
bool signatureVerifies(const QByteArray& publicKey, const QByteArray& bytes)
{
    return ed25519Verifies(publicKey, bytes.left(signedSize), bytes.mid(signedSize, signatureSize));
}

// Sets the reason and the return value together, so the two cannot disagree. It also serves the
// accepting exit: Valid gives true, every other reason false.
bool refuse(StatementCheck why, StatementCheck* reason)
{
    if (reason)
        *reason = why;
    return why == StatementCheck::Valid;
}

} // namespace

QByteArray releaseKeyId(const QByteArray& rawPublicKey)
{
    Sha256 hash;
    hash.addData(rawPublicKey);
    return hash.result().left(releaseKeyIdSize);
}

QByteArray cataloguePointerHash(const QByteArray& pointerBytes)
{
    // \z matches only at the very end, whereas $ would also let a trailing line break through.
    static const QRegularExpression canonical(QStringLiteral("\\A[0-9a-f]{64}\\.bin\\z"));
    const QString text = QString::fromLatin1(pointerBytes);
    if (!canonical.match(text).hasMatch())
        return QByteArray();
    return QByteArray::fromHex(pointerBytes.left(64));
}

QList<QByteArray> parseTrustedKeys(const QString& text, QStringList* rejected)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    QList<QByteArray> keys;
    for (const QString& entry : text.split(separators, Qt::SkipEmptyParts)) {
        const QByteArray encoded = entry.toLatin1();
        const QByteArray key = QByteArray::fromBase64(encoded);
        // Re-encoding catches the characters fromBase64 silently skips.
        if (key.size() == releasePublicKeySize && key.toBase64() == encoded) {
            // A repeated key is dropped silently; it does not count as rejected.
            if (!keys.contains(key))
                keys.append(key);
        } else if (rejected) {
            rejected->append(entry);
        }
    }
    return keys;
}

// Defined here so that the header needs no OpenSSL types.
struct ReleaseSigningKey::Key {
    PkeyPointer key;
};

ReleaseSigningKey::ReleaseSigningKey() : d(std::make_unique<Key>()) {}
// Must stand after the definition of Key: destroying the unique_ptr needs the complete type.
ReleaseSigningKey::~ReleaseSigningKey() = default;

// errorText must point to a string. A file that cannot be opened leaves an earlier key in place;
// one without a usable key clears it.
bool ReleaseSigningKey::load(const QString& pemPath, QString* errorText)
{
    QFile file(pemPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("cannot read the signing key %1: %2").arg(pemPath, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    // The BIO reads straight from pem's memory without copying it, so pem has to outlive it; being
    // declared first, it is destroyed last.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), BIO_free);
    d->key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!d->key) {
        *errorText = QStringLiteral("no PEM private key in %1").arg(pemPath);
        return false;
    }
    if (EVP_PKEY_id(d->key.get()) != EVP_PKEY_ED25519) {
        d->key.reset();
        *errorText = QStringLiteral("the signing key %1 is not an Ed25519 key").arg(pemPath);
        return false;
    }
    return true;
}

bool ReleaseSigningKey::isLoaded() const
{
    return bool(d->key);
}

QByteArray ReleaseSigningKey::publicKey() const
{
    QByteArray raw(releasePublicKeySize, '\0');
    // Passed in as the room in the buffer and set by OpenSSL to the length written, hence the
    // comparison afterwards.
    size_t size = size_t(raw.size());
    if (!d->key || EVP_PKEY_get_raw_public_key(d->key.get(), reinterpret_cast<uchar*>(raw.data()), &size) != 1
        || size != size_t(releasePublicKeySize))
        return QByteArray();
    return raw;
}

// The statement is taken by value, so setting the key id leaves the caller's copy alone. *bytes is
// written only on success.
bool ReleaseSigningKey::sign(ReleaseStatement statement, QByteArray* bytes, QString* errorText) const
{
    // A hash of another length would shift the fields behind it: with 31 bytes the year would
    // begin at 49 instead of 50.
    if (statement.contentHash.size() != releaseContentHashSize) {
        *errorText = QStringLiteral("the content hash must have %1 bytes").arg(releaseContentHashSize);
        return false;
    }
    // Any key id the caller set is replaced. Without a loaded key this is the id of empty input,
    // but signBytes() then fails and no statement results.
    statement.keyId = releaseKeyId(publicKey());
    const QByteArray message = signedPart(statement);
    QByteArray signature;
    if (!signBytes(message, &signature, errorText)) {
        *errorText = QStringLiteral("signing the release statement failed");
        return false;
    }
    *bytes = message + signature;
    return true;
}

bool ReleaseSigningKey::signBytes(const QByteArray& message, QByteArray* signature, QString* errorText) const
{
    signature->fill('\0', signatureSize);
    size_t size = size_t(signature->size());
    MdContextPointer context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so OpenSSL wants no digest named and the whole message in one
    // call. On failure the contents of *signature are not a signature.
    if (!d->key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, d->key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<uchar*>(signature->data()), &size, bytesOf(message),
                          size_t(message.size())) != 1
        || size != size_t(signatureSize)) {
        *errorText = QStringLiteral("signing failed");
        return false;
    }
    return true;
}

bool ed25519Verifies(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    if (publicKey.size() != releasePublicKeySize || signature.size() != signatureSize)
        return false;
    PkeyPointer key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey), size_t(publicKey.size())));
    MdContextPointer context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so a plain truth test would accept those errors.
    return EVP_DigestVerify(context.get(), bytesOf(signature), size_t(signature.size()), bytesOf(message),
                            size_t(message.size())) == 1;
}

bool verifyReleaseStatement(const QByteArray& bytes, const QList<QByteArray>& trustedKeys,
                            const StatementExpectation& expected, StatementCheck* reason,
                            ReleaseStatement* statement)
{
    if (bytes.isEmpty())
        return refuse(StatementCheck::Missing, reason);
    if (!wellFormed(bytes))
        return refuse(StatementCheck::Malformed, reason);
    const ReleaseStatement decoded = decode(bytes);
    const QByteArray* key = nullptr;
    // The reference points into the caller's list, so the pointer stays valid after the loop. If
    // two keys shared an id, the later one would be used.
    for (const QByteArray& trusted : trustedKeys) {
        if (releaseKeyId(trusted) == decoded.keyId)
            key = &trusted;
    }
    if (!key)
        return refuse(StatementCheck::UnknownKey, reason);
    // Must come before the comparisons below, so that their reasons and *statement rest on signed
    // fields only.
    if (!signatureVerifies(*key, bytes))
        return refuse(StatementCheck::BadSignature, reason);
    if (statement)
        *statement = decoded;
    // The decoded hash has 32 bytes, so an empty expected hash, as cataloguePointerHash() gives
    // for a refused pointer, ends here.
    if (decoded.subject != expected.subject || decoded.contentHash != expected.contentHash)
        return refuse(StatementCheck::OtherContent, reason);
    // Tests whether a year was set, not its value: an expected year of 0 is compared like any
    // other.
    if (expected.catalogueYear && decoded.catalogueYear != *expected.catalogueYear)
        return refuse(StatementCheck::OtherYear, reason);
    // With an expiry of 1000 the statement holds at 999 and is refused at 1000.
    if (expected.now >= decoded.expiresAt)
        return refuse(StatementCheck::Expired, reason);
    return refuse(StatementCheck::Valid, reason);
}

// The macro only marks the literals for lupdate; the lookup happens in tr() at the end. Its
// context "Packages" must match the one PackageTexts declares, or the translations are not found.
QString statementCheckText(StatementCheck reason)
{
    const char* text = "";
    switch (reason) {
    case StatementCheck::Valid:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist gültig.");
        break;
    case StatementCheck::Missing:
        text = QT_TRANSLATE_NOOP("Packages", "Keine Signatur gefunden.");
        break;
    case StatementCheck::Malformed:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist beschädigt.");
        break;
    case StatementCheck::UnknownKey:
        text = QT_TRANSLATE_NOOP("Packages", "Unbekannter Signaturschlüssel.");
        break;
    case StatementCheck::BadSignature:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist ungültig.");
        break;
    case StatementCheck::OtherContent:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur gehört zu einer anderen Datei.");
        break;
    case StatementCheck::OtherYear:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur gehört zu einem anderen Jahrgang.");
        break;
    case StatementCheck::Expired:
        text = QT_TRANSLATE_NOOP("Packages", "Die Signatur ist abgelaufen.");
        break;
    }
    return PackageTexts::tr(text);
}
