// A release statement ("info_v2.sig" or an archive's sidecar), as the start-up verifies it.
// The trusted key is the throw-away key beside this file (KV_FUZZ_RELEASE_KEY), so inputs signed
// with it (tools/fuzz seeds the signed sample) reach the checks behind the signature.
#include "fuzzkey.h"
#include "fuzzsupport.h"
#include "packages/releasestatement.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const ReleaseSigningKey& key = fuzz::releaseKey();
    // An expectation that the signed seeds do not meet, so they reach the checks behind the signature.
    StatementExpectation expected;
    expected.contentHash = QByteArray(releaseContentHashSize, '\0');
    expected.catalogueYear = 1;
    expected.now = 1;
    StatementCheck reason = StatementCheck::Valid;
    ReleaseStatement statement;
    if (verifyReleaseStatement(bytes, {key.publicKey()}, expected, &reason, &statement)
        && (statement.contentHash != expected.contentHash || statement.catalogueYear != *expected.catalogueYear
            || statement.expiresAt <= expected.now))
        fuzz::fail("accepted a statement that does not meet the expectation");
    if (bytes.isEmpty() != (reason == StatementCheck::Missing))
        fuzz::fail("missing is exactly the empty input");
    if (size != size_t(releaseStatementSize) && size != 0 && reason != StatementCheck::Malformed)
        fuzz::fail("a statement of another size is not malformed");
    const bool signatureVerified = reason == StatementCheck::Valid || reason == StatementCheck::OtherContent
        || reason == StatementCheck::OtherYear || reason == StatementCheck::Expired;
    if (signatureVerified) {
        // Ed25519 signs deterministically: what verified must be exactly what the key writes.
        QByteArray again;
        QString error;
        if (!key.sign(statement, &again, &error) || again != bytes)
            fuzz::fail("a verified statement differs from its own signing");
    }
    return 0;
}
