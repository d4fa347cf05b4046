// A statement extension ("info_v2.sigx", "<archive>.sigx") as the updater checks it after the
// statement. The input: the release number, the clock and a signing time (8 bytes each,
// big-endian), then the statement's 134 bytes, then the extension. The signer is the throw-away
// key (fuzzkey.h), which tools/fuzz signs its seeds with. Since the signing time lies behind the
// signature, the target also signs an extension of its own at the input's signing time, which a
// leaked release key could do too.
#include "core/sha256.h"
#include "fuzzkey.h"
#include "fuzzsupport.h"
#include "packages/statementextension.h"

#include <QtEndian>

#include <limits>

namespace {

constexpr int headerSize = 24;

QByteArray hashOf(const QByteArray& bytes)
{
    Sha256 hash;
    hash.addData(bytes);
    return hash.result();
}

// The yyyyMMddhhmmss of signedAt plus the margin in UTC, on the proleptic Gregorian calendar,
// computed here without QDateTime: the largest number for years past 9999, 0 before year 1.
quint64 expectedLimit(qint64 signedAt)
{
    const __int128 seconds = __int128(signedAt) + releaseNumberMarginSeconds;
    __int128 days = seconds / 86400;
    __int128 second = seconds % 86400;
    if (second < 0) {
        second += 86400;
        --days;
    }
    // Days since 1970-01-01 to year, month, day (H. Hinnant's civil_from_days).
    const __int128 z = days + 719468;
    const __int128 era = (z >= 0 ? z : z - 146096) / 146097;
    const __int128 dayOfEra = z - era * 146097;
    const __int128 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const __int128 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const __int128 shifted = (5 * dayOfYear + 2) / 153;
    const __int128 day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const __int128 month = shifted < 10 ? shifted + 3 : shifted - 9;
    const __int128 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year > 9999)
        return std::numeric_limits<quint64>::max();
    if (year < 1)
        return 0;
    return quint64(year) * 10000000000ULL + quint64(month) * 100000000ULL + quint64(day) * 1000000ULL
        + quint64(second / 3600) * 10000ULL + quint64(second % 3600 / 60) * 100ULL + quint64(second % 60);
}

// What the checks behind the signature must answer.
ExtensionCheck expectedCheck(qint64 signedAt, quint64 releaseNumber, qint64 now)
{
    if (__int128(signedAt) - now > signingTimeToleranceSeconds)
        return ExtensionCheck::SignedInFuture;
    if (releaseNumber > expectedLimit(signedAt))
        return ExtensionCheck::NumberTooHigh;
    return ExtensionCheck::Valid;
}

void checkOne(const QByteArray& bytes, const QByteArray& statement, quint64 releaseNumber, qint64 now)
{
    const ReleaseSigningKey& key = fuzz::releaseKey();
    StatementExtension extension;
    const ExtensionCheck check = verifyStatementExtension(bytes, statement, key.publicKey(), releaseNumber, now,
                                                          &extension);
    if (bytes.isEmpty() != (check == ExtensionCheck::Missing))
        fuzz::fail("missing is exactly the empty extension");
    if (!bytes.isEmpty() && bytes.size() != statementExtensionSize && check != ExtensionCheck::Malformed)
        fuzz::fail("an extension of another size is not malformed");
    const bool signatureVerified = check == ExtensionCheck::Valid || check == ExtensionCheck::SignedInFuture
        || check == ExtensionCheck::NumberTooHigh;
    if (!signatureVerified)
        return;
    // Bound to exactly this statement and its key, at the offsets of docs/release-keys.md.
    if (extension.keyId != releaseKeyId(key.publicKey()) || bytes.mid(9, releaseKeyIdSize) != extension.keyId
        || extension.statementHash != hashOf(statement) || bytes.mid(17, 32) != extension.statementHash
        || qFromBigEndian<qint64>(bytes.constData() + 49) != extension.signedAt)
        fuzz::fail("an extension passed that binds another statement, key or time than its bytes");
    if (releaseNumberLimit(extension.signedAt) != expectedLimit(extension.signedAt))
        fuzz::fail("the release number limit is not the signing time's digits plus the margin");
    if (check != expectedCheck(extension.signedAt, releaseNumber, now))
        fuzz::fail("the answer is not the one the signing time, the clock and the number give");
    // Ed25519 signs deterministically: what verified must be exactly what the key writes.
    QByteArray again;
    QString error;
    if (!signStatementExtension(key, statement, extension.signedAt, &again, &error) || again != bytes)
        fuzz::fail("a verified extension differs from its own signing");
    // Neither another statement nor another signer's key takes it.
    QByteArray otherStatement = statement;
    otherStatement.append('\0');
    if (verifyStatementExtension(bytes, otherStatement, key.publicKey(), releaseNumber, now)
            != ExtensionCheck::OtherStatement
        || verifyStatementExtension(bytes, statement, QByteArray(releasePublicKeySize, '\x5a'), releaseNumber, now)
            != ExtensionCheck::OtherStatement)
        fuzz::fail("an extension passed for another statement or another key");
}

} // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    if (size < size_t(headerSize))
        return 0;
    const quint64 releaseNumber = qFromBigEndian<quint64>(data);
    const qint64 now = qFromBigEndian<qint64>(data + 8);
    const qint64 signedAt = qFromBigEndian<qint64>(data + 16);
    const QByteArray rest(reinterpret_cast<const char*>(data) + headerSize, int(size - headerSize));
    const QByteArray statement = rest.left(releaseStatementSize);
    checkOne(rest.mid(releaseStatementSize), statement, releaseNumber, now);
    QByteArray own;
    QString error;
    if (!signStatementExtension(fuzz::releaseKey(), statement, signedAt, &own, &error))
        fuzz::fail("the fuzz key does not sign an extension");
    if (verifyStatementExtension(own, statement, fuzz::releaseKey().publicKey(), releaseNumber, now)
        != expectedCheck(signedAt, releaseNumber, now))
        fuzz::fail("an extension signed here got another answer than its time, the clock and the number give");
    checkOne(own, statement, releaseNumber, now);
    return 0;
}
