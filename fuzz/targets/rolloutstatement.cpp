// A rollout statement ("info_v2_rollout.sig"), as the updater verifies it and as the builder decodes
// the one in its target folder. Trusts the throw-away key (fuzzkey.h) and a key nobody holds, so
// that the statements tools/fuzz signs reach the checks behind the signature.
#include "fuzzkey.h"
#include "fuzzsupport.h"
#include "packages/rolloutstatement.h"

#include <QList>
#include <QtEndian>

#include <limits>

namespace {

bool sameFields(const RolloutStatement& a, const RolloutStatement& b)
{
    return a.keyId == b.keyId && a.contentHash == b.contentHash && a.catalogueYear == b.catalogueYear
        && a.releaseNumber == b.releaseNumber && a.share == b.share && a.sequence == b.sequence
        && a.expiresAt == b.expiresAt;
}

// What the updater must answer for a statement whose signature verified.
RolloutCheck expectedCheck(const RolloutStatement& statement, const RolloutExpectation& expected)
{
    if (statement.catalogueYear != expected.catalogueYear)
        return RolloutCheck::OtherYear;
    if (expected.now >= statement.expiresAt)
        return RolloutCheck::Expired;
    if (expected.sequencesSeen.contains(statement.releaseNumber)
        && statement.sequence < expected.sequencesSeen.value(statement.releaseNumber))
        return RolloutCheck::Replayed;
    return RolloutCheck::Valid;
}

// Expectations around the decoded fields, so that a signed statement meets each check's edge: its
// own year and sequence before its expiry (valid), a higher sequence seen (replayed), another year,
// the second of its expiry; and one that no decoded field shaped.
QList<RolloutExpectation> expectationsFor(const RolloutStatement* decoded)
{
    RolloutExpectation fixed;
    fixed.catalogueYear = 2027;
    fixed.now = 1;
    if (!decoded)
        return {fixed};
    constexpr qint64 earliest = std::numeric_limits<qint64>::min();
    constexpr quint64 highest = std::numeric_limits<quint64>::max();
    RolloutExpectation own;
    own.catalogueYear = decoded->catalogueYear;
    own.now = decoded->expiresAt == earliest ? earliest : decoded->expiresAt - 1;
    own.sequencesSeen.insert(decoded->releaseNumber, decoded->sequence);
    RolloutExpectation replayed = own;
    replayed.sequencesSeen.insert(decoded->releaseNumber,
                                  decoded->sequence == highest ? highest : decoded->sequence + 1);
    RolloutExpectation otherRelease = own;
    otherRelease.sequencesSeen.clear();
    otherRelease.sequencesSeen.insert(decoded->releaseNumber + 1, highest);
    RolloutExpectation otherYear = own;
    otherYear.catalogueYear = decoded->catalogueYear ^ 1;
    RolloutExpectation expired = own;
    expired.now = decoded->expiresAt;
    return {fixed, own, replayed, otherRelease, otherYear, expired};
}

void checkOne(const QByteArray& bytes, const RolloutStatement* decoded, const QList<QByteArray>& trusted,
              const RolloutExpectation& expected)
{
    const ReleaseSigningKey& key = fuzz::releaseKey();
    RolloutCheck reason = RolloutCheck::Valid;
    RolloutStatement verified;
    const bool accepted = verifyRolloutStatement(bytes, trusted, expected, &reason, &verified);
    if (accepted != (reason == RolloutCheck::Valid))
        fuzz::fail("accepted is not exactly Valid");
    if (bytes.isEmpty() != (reason == RolloutCheck::Missing))
        fuzz::fail("missing is exactly the empty input");
    if (!bytes.isEmpty() && (decoded == nullptr) != (reason == RolloutCheck::Malformed))
        fuzz::fail("malformed is exactly what the builder's decode refuses");
    if (decoded && !(decoded->keyId == releaseKeyId(trusted.first()) || decoded->keyId == releaseKeyId(key.publicKey()))
        && reason != RolloutCheck::UnknownKey)
        fuzz::fail("a statement by a key not trusted got past the key");
    // Nobody holds the first trusted key: no statement in its name verifies.
    if (decoded && decoded->keyId == releaseKeyId(trusted.first()) && reason != RolloutCheck::BadSignature)
        fuzz::fail("a statement in the name of a key nobody holds was not refused by its signature");
    const bool signatureVerified = reason == RolloutCheck::Valid || reason == RolloutCheck::OtherYear
        || reason == RolloutCheck::Expired || reason == RolloutCheck::Replayed;
    if (!signatureVerified)
        return;
    if (!sameFields(verified, *decoded))
        fuzz::fail("the verified fields differ from the decoded ones");
    if (verified.share > fullRolloutShare)
        fuzz::fail("a share above 100 % verified");
    if (reason != expectedCheck(verified, expected))
        fuzz::fail("a verified statement got another answer than its year, expiry and sequence give");
    // Ed25519 signs deterministically: what verified must be exactly what the key writes.
    QByteArray again;
    QString error;
    if (!signRolloutStatement(key, verified, &again, &error) || again != bytes)
        fuzz::fail("a verified statement differs from its own signing");
}

} // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    RolloutStatement statement;
    const bool wellFormed = decodeRolloutStatement(bytes, &statement);
    if (wellFormed && (bytes.size() != rolloutStatementSize || statement.share > fullRolloutShare))
        fuzz::fail("decoded a statement of another size or with a share above 100 %");
    // The share as it stands at its offset (docs/release-statement.md), read here on its own.
    if (wellFormed && qFromBigEndian<quint16>(data + 61) != statement.share)
        fuzz::fail("the decoded share is not the one at its offset");
    // The first key is one nobody holds; the second the throw-away key.
    const QList<QByteArray> trusted = {QByteArray(releasePublicKeySize, '\x5a'), fuzz::releaseKey().publicKey()};
    const RolloutStatement* decoded = wellFormed ? &statement : nullptr;
    for (const RolloutExpectation& expected : expectationsFor(decoded))
        checkOne(bytes, decoded, trusted, expected);
    return 0;
}
