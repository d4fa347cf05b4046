/*
 * Writes, parses and verifies the binary key list. Encoding puts the signature count and
 * signatures after the signed part; decoding walks the same fixed order through a bounds-checked
 * reader and then applies rules on the whole list. Verification decodes first, rebuilds the signed
 * part from the decoded fields and counts the root keys whose signature holds over it. The field
 * order therefore has to stay the same in the encoder, the decoder and the signed part, and
 * callers get a list only once it has passed.
 */
#include "packages/keylist.h"

#include "packages/packagetexts.h"
#include "packages/releasestatement.h"

#include <QSet>
#include <QtEndian>

namespace {

const char magic[] = "KVKEYLST";
constexpr int magicSize = 8;
constexpr quint8 formatVersion = 1;
constexpr int signatureSize = 64;

// Reads the fields in order; any read past the end marks the reader as failed.
class Reader
{
public:
    // Keeps a reference rather than a copy, so the byte array has to outlive the reader.
    explicit Reader(const QByteArray& bytes) : bytes(bytes) {}
    bool failed() const { return broken; }
    int position() const { return offset; }
    bool atEnd() const { return offset == bytes.size(); }

    QByteArray take(int size)
    {
        // Compares against the bytes left instead of adding offset and size, which cannot
        // overflow. With 10 bytes and offset 8, take(8) finds 2 left and fails; the offset stays
        // put and each later read fails too.
        if (broken || size < 0 || bytes.size() - offset < size) {
            broken = true;
            return QByteArray();
        }
        const QByteArray part = bytes.mid(offset, size);
        offset += size;
        return part;
    }
    quint8 byte()
    {
        const QByteArray part = take(1);
        // A failed read gives 0, the same as a real zero byte, so callers must ask failed() before
        // they rely on the value.
        return part.isEmpty() ? 0 : quint8(part.at(0));
    }
    quint64 number()
    {
        const QByteArray part = take(8);
        return part.size() == 8 ? qFromBigEndian<quint64>(part.constData()) : 0;
    }

private:
    const QByteArray& bytes;
    int offset = 0;
    bool broken = false;
};

void appendNumber(QByteArray& bytes, quint64 value)
{
    uchar buffer[8];
    qToBigEndian(value, buffer);
    bytes.append(reinterpret_cast<const char*>(buffer), 8);
}

bool hasDuplicates(const QList<QByteArray>& values)
{
    QSet<QByteArray> seen;
    for (const QByteArray& value : values) {
        if (seen.contains(value))
            return true;
        seen.insert(value);
    }
    return false;
}

// A list that says a key is both valid and revoked, or names one twice, is not one the builder writes.
bool consistent(const KeyList& list)
{
    if (hasDuplicates(list.validKeys) || hasDuplicates(list.revokedKeyIds))
        return false;
    for (const QByteArray& key : list.validKeys) {
        // Valid keys are stored raw but revoked ones by id, so each key is turned into its id
        // before the two lists can be compared.
        if (list.revokedKeyIds.contains(releaseKeyId(key)))
            return false;
    }
    return true;
}

} // namespace

QByteArray keyListSignedPart(const KeyList& list)
{
    QByteArray bytes(magic, magicSize);
    bytes.append(char(formatVersion));
    appendNumber(bytes, list.version);
    // Each count is a single byte, so a list may hold at most maxKeyListEntries of a kind. Entries
    // follow without a length of their own, so each must have exactly its fixed size or the fields
    // after it shift. A list with no entries gives 8 + 1 + 8 + 1 + 1 = 19 bytes.
    bytes.append(char(quint8(list.validKeys.size())));
    for (const QByteArray& key : list.validKeys)
        bytes.append(key);
    bytes.append(char(quint8(list.revokedKeyIds.size())));
    for (const QByteArray& id : list.revokedKeyIds)
        bytes.append(id);
    return bytes;
}

QByteArray encodeKeyList(const KeyList& list)
{
    QByteArray bytes = keyListSignedPart(list);
    bytes.append(char(quint8(list.signatures.size())));
    for (const KeyListSignature& signature : list.signatures)
        bytes.append(signature.rootKeyId + signature.signature);
    return bytes;
}

bool decodeKeyList(const QByteArray& bytes, KeyList* list)
{
    if (bytes.size() > maxKeyListSize)
        return false;
    Reader reader(bytes);
    if (reader.take(magicSize) != QByteArray(magic, magicSize) || reader.byte() != formatVersion)
        return false;
    KeyList decoded;
    decoded.version = reader.number();
    // A count that could not be read is 0 and skips the loop; an entry cut short ends it. The
    // empty entry that this leaves behind goes no further, because decoded is dropped below when
    // the reader has failed.
    for (int count = reader.byte(); count > 0 && !reader.failed(); --count)
        decoded.validKeys.append(reader.take(releasePublicKeySize));
    for (int count = reader.byte(); count > 0 && !reader.failed(); --count)
        decoded.revokedKeyIds.append(reader.take(releaseKeyIdSize));
    for (int count = reader.byte(); count > 0 && !reader.failed(); --count) {
        KeyListSignature signature;
        signature.rootKeyId = reader.take(releaseKeyIdSize);
        signature.signature = reader.take(signatureSize);
        decoded.signatures.append(signature);
    }
    // Bytes left over after the last signature are refused as well, so a list has just one
    // encoding. Version 0, the default of an unset KeyList, is never accepted. The caller's list
    // is untouched on failure.
    if (reader.failed() || !reader.atEnd() || decoded.version == 0 || !consistent(decoded))
        return false;
    *list = decoded;
    return true;
}

KeyListCheck verifyKeyList(const QByteArray& bytes, const QList<QByteArray>& rootKeys, int threshold,
                           KeyList* list)
{
    if (bytes.isEmpty())
        return KeyListCheck::Missing;
    KeyList decoded;
    if (!decodeKeyList(bytes, &decoded))
        return KeyListCheck::Malformed;
    // Decoding accepts only the exact layout, so encoding the fields again gives the very bytes
    // that preceded the signature count in the file.
    const QByteArray message = keyListSignedPart(decoded);
    // Each root key counts once, however often its signature is repeated.
    QSet<QByteArray> signers;
    for (const KeyListSignature& signature : qAsConst(decoded.signatures)) {
        for (const QByteArray& root : rootKeys) {
            // The id picks out the root key, and the costly signature check runs only on a match.
            // The set holds the keys themselves: with threshold 2, signatures by A, A and B give
            // two signers and pass, while A and A give one and fail. A signature by an unknown
            // root is simply not counted.
            if (releaseKeyId(root) == signature.rootKeyId && ed25519Verifies(root, message, signature.signature))
                signers.insert(root);
        }
    }
    if (signers.size() < qMax(threshold, 1))
        return KeyListCheck::TooFewSignatures;
    if (list)
        *list = decoded;
    return KeyListCheck::Valid;
}

QString keyListCheckText(KeyListCheck reason)
{
    // The literals are only marked for translation here and looked up in the return below, so each
    // must stay inside QT_TRANSLATE_NOOP with the same context to be found by the translation
    // tools.
    const char* text = "";
    switch (reason) {
    case KeyListCheck::Valid:
        text = QT_TRANSLATE_NOOP("Packages", "Die Schlüsselliste ist gültig.");
        break;
    case KeyListCheck::Missing:
        text = QT_TRANSLATE_NOOP("Packages", "Keine Schlüsselliste gefunden.");
        break;
    case KeyListCheck::Malformed:
        text = QT_TRANSLATE_NOOP("Packages", "Die Schlüsselliste ist beschädigt.");
        break;
    case KeyListCheck::TooFewSignatures:
        text = QT_TRANSLATE_NOOP("Packages", "Die Schlüsselliste ist nicht von genug Stammschlüsseln signiert.");
        break;
    }
    return PackageTexts::tr(text);
}
