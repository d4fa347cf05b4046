// A key list ("keys_v2.bin", "<archive>.keys") as the updater verifies it against its root keys.
// The root key is the throw-away key (fuzzkey.h), so the lists tools/fuzz signs with it reach the
// checks behind the signatures; a second root key is one nobody holds.
#include "fuzzkey.h"
#include "fuzzsupport.h"
#include "packages/keylist.h"

#include <QSet>

#include <algorithm>

namespace {

constexpr int signatureEntrySize = releaseKeyIdSize + 64;

bool sameList(const KeyList& a, const KeyList& b)
{
    if (a.version != b.version || a.validKeys != b.validKeys || a.revokedKeyIds != b.revokedKeyIds
        || a.signatures.size() != b.signatures.size())
        return false;
    for (int i = 0; i < a.signatures.size(); ++i) {
        if (a.signatures.at(i).rootKeyId != b.signatures.at(i).rootKeyId
            || a.signatures.at(i).signature != b.signatures.at(i).signature)
            return false;
    }
    return true;
}

// The list's own rules, checked here on the decoded fields: no key named twice, none both valid
// and revoked, every field of its size.
void checkDecoded(const QByteArray& bytes, const KeyList& list)
{
    if (encodeKeyList(list) != bytes)
        fuzz::fail("a well-formed list does not encode to its own bytes");
    if (list.version == 0)
        fuzz::fail("decoded a list of version 0");
    const QSet<QByteArray> revoked(list.revokedKeyIds.begin(), list.revokedKeyIds.end());
    const QSet<QByteArray> valid(list.validKeys.begin(), list.validKeys.end());
    if (revoked.size() != list.revokedKeyIds.size() || valid.size() != list.validKeys.size())
        fuzz::fail("decoded a list that names a key twice");
    for (const QByteArray& key : list.validKeys) {
        if (key.size() != releasePublicKeySize)
            fuzz::fail("decoded a valid key of another size");
        if (revoked.contains(releaseKeyId(key)))
            fuzz::fail("decoded a key both valid and revoked");
    }
    for (const QByteArray& id : list.revokedKeyIds) {
        if (id.size() != releaseKeyIdSize)
            fuzz::fail("decoded a revoked key id of another size");
    }
}

// Whether one of the list's signatures is the root key's over the bytes before the signature count,
// taken from the input itself rather than from the list's encoding.
bool signedBy(const QByteArray& bytes, const KeyList& list, const QByteArray& root)
{
    const QByteArray message = bytes.left(bytes.size() - 1 - signatureEntrySize * list.signatures.size());
    return std::any_of(list.signatures.begin(), list.signatures.end(), [&](const KeyListSignature& signature) {
        return signature.rootKeyId == releaseKeyId(root) && ed25519Verifies(root, message, signature.signature);
    });
}

struct Trust {
    QList<QByteArray> rootKeys;
    int threshold;
};

} // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const QByteArray root = fuzz::releaseKey().publicKey();
    const QByteArray nobodys(releasePublicKeySize, '\x5a');
    KeyList decoded;
    const bool wellFormed = decodeKeyList(bytes, &decoded);
    if (wellFormed)
        checkDecoded(bytes, decoded);
    const bool rootSigned = wellFormed && signedBy(bytes, decoded, root);
    // Only one root key can sign here, however often its signature is repeated: a threshold of 2
    // is never met, one of 1 (or below, which counts as 1) exactly when the root key signed.
    const QList<Trust> trusts = {{{root}, 1}, {{root}, 0}, {{root}, -3}, {{nobodys, root, root}, 2},
                                 {{nobodys}, 1}, {{}, 1}};
    for (const Trust& trust : trusts) {
        KeyList verified;
        const KeyListCheck check = verifyKeyList(bytes, trust.rootKeys, trust.threshold, &verified);
        const int distinct = rootSigned && trust.rootKeys.contains(root) ? 1 : 0;
        KeyListCheck expected = KeyListCheck::Valid;
        if (bytes.isEmpty())
            expected = KeyListCheck::Missing;
        else if (!wellFormed)
            expected = KeyListCheck::Malformed;
        else if (distinct < std::max(trust.threshold, 1))
            expected = KeyListCheck::TooFewSignatures;
        if (check != expected)
            fuzz::fail("the list's answer is not the one its form and its distinct signers give");
        if (check == KeyListCheck::Valid && !sameList(verified, decoded))
            fuzz::fail("the verified list differs from the decoded one");
    }
    return 0;
}
