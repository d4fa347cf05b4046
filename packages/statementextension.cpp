/*
 * Signs and checks a 121-byte record that ties the exact bytes of a release statement to a signing
 * time, and limits the release number by that time. Signing hashes the statement, packs the hash
 * with key id and time, and appends a signature over these 57 bytes. Verification matches form,
 * key and statement hash first, then the signature, and only then judges the time and the number.
 * The check and the refusal text take the limit from the same function, so the number shown is the
 * one applied.
 */
#include "packages/statementextension.h"

#include "core/sha256.h"
#include "packages/packagetexts.h"

#include <QDateTime>
#include <QtEndian>

#include <limits>

namespace {

const char magic[] = "KVRELEXT";
constexpr int magicSize = 8;
constexpr quint8 formatVersion = 1;
// 8 magic + 1 version + 8 key id + 32 hash + 8 time = 57.
constexpr int signedSize = 57;   // everything before the signature
constexpr int signatureSize = 64;
static_assert(signedSize + signatureSize == statementExtensionSize, "layout adds up");

// Field offsets, as in docs/release-keys.md.
constexpr int versionOffset = 8;
constexpr int keyIdOffset = 9;
constexpr int hashOffset = 17;
constexpr int timeOffset = 49;

QByteArray hashOf(const QByteArray& bytes)
{
    Sha256 hash;
    hash.addData(bytes);
    return hash.result();
}

// Must append in the order of the offsets above, from which the verifier reads the fields back.
QByteArray signedPart(const StatementExtension& extension)
{
    QByteArray bytes(magic, magicSize);
    bytes.append(char(formatVersion));
    bytes.append(extension.keyId);
    bytes.append(extension.statementHash);
    uchar buffer[8];
    qToBigEndian(extension.signedAt, buffer);
    bytes.append(reinterpret_cast<const char*>(buffer), 8);
    return bytes;
}

} // namespace

// Release numbers of the form yyyyMMddhhmmss sort like the times they spell, so a plain number
// comparison is enough. Signed at 2024-03-01 12:00:00 UTC, the limit is 20240308120000.
quint64 releaseNumberLimit(qint64 signedAt)
{
    // Only times whose limit lies in the years 1 to 9999 go to QDateTime, which takes the seconds
    // as milliseconds unchecked: far beyond, they wrapped round to an arbitrary year. Past 9999 the
    // digits no longer fit the form and any number is below the limit; before year 1 none is.
    static const qint64 first = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    static const qint64 pastLast = QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    // The margin is taken from the bound and not added to signedAt, where the sum could overflow
    // for times near the end of the range.
    if (signedAt >= pastLast - releaseNumberMarginSeconds)
        return std::numeric_limits<quint64>::max();
    if (signedAt < first - releaseNumberMarginSeconds)
        return 0;
    const QDateTime limit = QDateTime::fromSecsSinceEpoch(signedAt + releaseNumberMarginSeconds, Qt::UTC);
    // The year is padded to four digits, and the leading zeros vanish in the conversion: the start
    // of year 1 becomes 10101000000.
    return limit.toString(QStringLiteral("yyyyMMddhhmmss")).toULongLong();
}

bool signStatementExtension(const ReleaseSigningKey& key, const QByteArray& statementBytes, qint64 signedAt,
                            QByteArray* bytes, QString* errorText)
{
    StatementExtension extension;
    extension.keyId = releaseKeyId(key.publicKey());
    // The statement is hashed as given, without a look at its form; one changed byte later makes
    // the extension belong to another statement.
    extension.statementHash = hashOf(statementBytes);
    extension.signedAt = signedAt;
    const QByteArray message = signedPart(extension);
    QByteArray signature;
    if (!key.signBytes(message, &signature, errorText))
        return false;
    *bytes = message + signature;
    return true;
}

// Returns the first check that fails. releaseNumber is not compared with statementBytes here, so
// the caller must pass the number that this very statement carries.
ExtensionCheck verifyStatementExtension(const QByteArray& bytes, const QByteArray& statementBytes,
                                        const QByteArray& signerKey, quint64 releaseNumber, qint64 now,
                                        StatementExtension* extension)
{
    if (bytes.isEmpty())
        return ExtensionCheck::Missing;
    // The size is tested first, since the version and the fields below are read at fixed offsets.
    if (bytes.size() != statementExtensionSize || !bytes.startsWith(QByteArray(magic, magicSize))
        || quint8(bytes.at(versionOffset)) != formatVersion)
        return ExtensionCheck::Malformed;
    StatementExtension decoded;
    decoded.keyId = bytes.mid(keyIdOffset, releaseKeyIdSize);
    decoded.statementHash = bytes.mid(hashOffset, releaseContentHashSize);
    decoded.signedAt = qFromBigEndian<qint64>(bytes.constData() + timeOffset);
    // Tested before the signature, so that a file laid beside the wrong statement is reported as a
    // mix-up and not as a bad signature.
    if (decoded.keyId != releaseKeyId(signerKey) || decoded.statementHash != hashOf(statementBytes))
        return ExtensionCheck::OtherStatement;
    if (!ed25519Verifies(signerKey, bytes.left(signedSize), bytes.mid(signedSize)))
        return ExtensionCheck::BadSignature;
    // Set before the two time checks, because the texts for their refusals need the signing time.
    if (extension)
        *extension = decoded;
    // The difference of two times ahead of each other always fits unsigned; signed, it may not.
    if (decoded.signedAt > now && quint64(decoded.signedAt) - quint64(now) > quint64(signingTimeToleranceSeconds))
        return ExtensionCheck::SignedInFuture;
    // The limit itself still passes: with 20240308120000 as the limit, 20240308120001 is the first
    // number refused.
    if (releaseNumber > releaseNumberLimit(decoded.signedAt))
        return ExtensionCheck::NumberTooHigh;
    return ExtensionCheck::Valid;
}

// Number and time matter only to the last two cases. The time must be the one decoded from the
// extension, as the limit is worked out from it again.
QString extensionCheckText(ExtensionCheck reason, quint64 releaseNumber, qint64 signedAt)
{
    switch (reason) {
    case ExtensionCheck::Valid:
        return PackageTexts::tr("Die Signaturergänzung ist gültig.");
    case ExtensionCheck::Missing:
        return PackageTexts::tr("Keine Signaturergänzung gefunden.");
    case ExtensionCheck::Malformed:
        return PackageTexts::tr("Die Signaturergänzung ist beschädigt.");
    case ExtensionCheck::OtherStatement:
        return PackageTexts::tr("Die Signaturergänzung gehört zu einer anderen Signatur.");
    case ExtensionCheck::BadSignature:
        return PackageTexts::tr("Die Signaturergänzung ist ungültig.");
    case ExtensionCheck::SignedInFuture:
        return PackageTexts::tr("Der Signaturzeitpunkt %1 liegt in der Zukunft.")
            .arg(QDateTime::fromSecsSinceEpoch(signedAt, Qt::UTC).toString(Qt::ISODate));
    case ExtensionCheck::NumberTooHigh:
        return PackageTexts::tr("Die Release-Nummer %1 liegt zu weit nach dem Signaturzeitpunkt (höchstens %2).")
            .arg(releaseNumber)
            .arg(releaseNumberLimit(signedAt));
    }
    // Reached only for a value outside the enumeration; without a default case, compilers can warn
    // when a new reason has no text.
    return QString();
}
