/*
 * Turns the text of a key list into a KeyList, signs that list with root keys and writes the
 * companion files of a statement. The functions share no state: a caller passes the parsed list on
 * to signing, and the signatures of several root key holders gather in the file at path, run after
 * run. writeStatementCompanions reads such a signed file back and checks it against the signing
 * key before it copies it. The three public functions stop at the first problem and return false.
 */
#include "builder/keylistsigning.h"

#include "core/regularfile.h"
#include "packages/statementextension.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

bool writeWhole(const QString& path, const QByteArray& bytes, QString* errorText)
{
    // Replaced as a whole: a reader never sees half a file.
    QSaveFile file(path);
    // Until commit() succeeds the old file at path stays untouched. A short write returns before
    // commit(), and the destructor of QSaveFile then discards the temporary file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *errorText = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// A revoked key by its public key or by the id that statements carry.
bool revokedKeyId(const QByteArray& value, QByteArray* id)
{
    // \A and \z hold the pattern to the whole value. Sixteen hex digits make an id of 8 bytes; any
    // other value is tried as a public key below.
    static const QRegularExpression hexId(QStringLiteral("\\A[0-9a-fA-F]{16}\\z"));
    if (hexId.match(QString::fromLatin1(value)).hasMatch()) {
        *id = QByteArray::fromHex(value);
        return true;
    }
    const QList<QByteArray> keys = parseTrustedKeys(QString::fromLatin1(value));
    if (keys.size() != 1)
        return false;
    *id = releaseKeyId(keys.first());
    return true;
}

bool sameContent(const KeyList& a, const KeyList& b)
{
    // Compares the encoded bytes that the root keys sign, so signatures made for one list also fit
    // the other when this is true.
    return keyListSignedPart(a) == keyListSignedPart(b);
}

QString keyIdHex(const QByteArray& id)
{
    return QString::fromLatin1(id.toHex());
}

} // namespace

// Entries collect in a local list that is handed over at the very end, so a refused text leaves
// the caller's *list as it was.
bool parseKeyListText(const QByteArray& text, KeyList* list, QString* errorText)
{
    KeyList parsed;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // Neither base64 nor hex uses "#", so the cut cannot shorten a value.
        const int comment = line.indexOf('#');
        if (comment >= 0)
            line.truncate(comment);
        // simplified() turns tabs, a trailing carriage return and runs of spaces into single
        // spaces, so "valid   KEY\r" splits into two fields. A blank or comment line gives one
        // empty field.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 1 && fields.first().isEmpty())
            continue;
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        // Carries the verdict through the branches: with a wrong number of fields no keyword
        // branch is entered and the last else refuses the line.
        bool ok = fields.size() == 2;
        const QByteArray word = fields.first();
        const QByteArray value = ok ? fields.at(1) : QByteArray();
        if (ok && word == "version") {
            // toULongLong clears ok for text that is no number or does not fit. Zero is refused
            // because a version of 0 after the loop means that no version line was read.
            parsed.version = value.toULongLong(&ok);
            ok = ok && parsed.version > 0;
        } else if (ok && word == "valid") {
            const QList<QByteArray> keys = parseTrustedKeys(QString::fromLatin1(value));
            ok = keys.size() == 1;
            if (ok)
                parsed.validKeys.append(keys.first());
        } else if (ok && word == "revoked") {
            QByteArray id;
            ok = revokedKeyId(value, &id);
            if (ok)
                parsed.revokedKeyIds.append(id);
        } else {
            ok = false;
        }
        if (!ok) {
            *errorText = where + QStringLiteral("expected \"version N\", \"valid KEY\" or \"revoked KEY\": ")
                + QString::fromUtf8(lines.at(i).trimmed());
            return false;
        }
    }
    if (parsed.version == 0) {
        *errorText = QStringLiteral("the list has no \"version N\" line");
        return false;
    }
    // Tested before the round trip below, so that too many entries get a message of their own.
    if (parsed.validKeys.size() > maxKeyListEntries || parsed.revokedKeyIds.size() > maxKeyListEntries) {
        *errorText = QStringLiteral("a list holds at most %1 valid and %1 revoked keys").arg(maxKeyListEntries);
        return false;
    }
    // What the updater refuses as damaged, the builder refuses to write.
    KeyList check;
    if (!decodeKeyList(encodeKeyList(parsed), &check)) {
        *errorText = QStringLiteral("a key is named twice, or both valid and revoked");
        return false;
    }
    *list = parsed;
    return true;
}

// Example: over a file with other content of version 5, a list of version 5 is refused and one of
// version 6 starts without signatures. With the same content, a file signed by A and now signed
// with B ends up with both. The file is written only after every root key has signed.
bool signKeyListFile(const KeyList& content, const QList<const ReleaseSigningKey*>& rootKeys, const QString& path,
                     QStringList* summary, QString* errorText)
{
    KeyList list = content;
    // Signatures that came with content are dropped; the file at path is the one source of earlier
    // ones.
    list.signatures.clear();
    QByteArray existingBytes;
    KeyList existing;
    if (readRegularFile(path, maxKeyListSize + 1, &existingBytes) == RegularFileStatus::Opened
        && decodeKeyList(existingBytes, &existing)) {
        if (sameContent(existing, list)) {
            list.signatures = existing.signatures;
        } else if (existing.version >= list.version) {
            *errorText = QStringLiteral("%1 holds another list of version %2; a new list needs a higher version")
                             .arg(path)
                             .arg(existing.version);
            return false;
        }
    }
    const QByteArray message = keyListSignedPart(list);
    for (const ReleaseSigningKey* root : rootKeys) {
        KeyListSignature signature;
        signature.rootKeyId = releaseKeyId(root->publicKey());
        if (!root->signBytes(message, &signature.signature, errorText))
            return false;
        // A second signature by the same key replaces the first: each root key counts once.
        for (int i = list.signatures.size() - 1; i >= 0; --i) {
            // The loop runs from the end, so removeAt() shifts only elements it has already looked
            // at.
            if (list.signatures.at(i).rootKeyId == signature.rootKeyId)
                list.signatures.removeAt(i);
        }
        list.signatures.append(signature);
    }
    // Counted after replacement, so signing again with a key already in the list does not use up
    // another place.
    if (list.signatures.size() > maxKeyListEntries) {
        *errorText = QStringLiteral("a list holds at most %1 signatures").arg(maxKeyListEntries);
        return false;
    }
    if (!writeWhole(path, encodeKeyList(list), errorText))
        return false;
    summary->append(QStringLiteral("key list version %1 in %2").arg(list.version).arg(path));
    for (const QByteArray& key : qAsConst(list.validKeys))
        summary->append(QStringLiteral("valid release key %1 (id %2)")
                            .arg(QString::fromLatin1(key.toBase64()), keyIdHex(releaseKeyId(key))));
    for (const QByteArray& id : qAsConst(list.revokedKeyIds))
        summary->append(QStringLiteral("revoked release key id %1").arg(keyIdHex(id)));
    for (const KeyListSignature& signature : qAsConst(list.signatures))
        summary->append(QStringLiteral("signed by the root key id %1").arg(keyIdHex(signature.rootKeyId)));
    return true;
}

bool writeStatementCompanions(const ReleaseSigning& signing, const QByteArray& statementBytes,
                              const QString& statementPath, const QString& keyListCopy, QString* errorText)
{
    // Zero stands for the present moment. The one value serves both the limit of the release
    // number and the extension, so the two agree.
    const qint64 signedAt = signing.signedAt ? signing.signedAt : QDateTime::currentSecsSinceEpoch();
    if (!signing.keyListPath.isEmpty()) {
        QByteArray listBytes;
        KeyList list;
        if (readRegularFile(signing.keyListPath, maxKeyListSize + 1, &listBytes) != RegularFileStatus::Opened
            || !decodeKeyList(listBytes, &list)) {
            *errorText = QStringLiteral("%1 is not a signed key list").arg(signing.keyListPath);
            return false;
        }
        if (!list.validKeys.contains(signing.key->publicKey())) {
            *errorText = QStringLiteral("the key list %1 does not name the signing key as valid").arg(signing.keyListPath);
            return false;
        }
        if (signing.releaseNumber > releaseNumberLimit(signedAt)) {
            *errorText = QStringLiteral("the release number %1 lies beyond its signing time plus %2 days (at most %3)")
                             .arg(signing.releaseNumber)
                             .arg(releaseNumberMarginSeconds / 86400)
                             .arg(releaseNumberLimit(signedAt));
            return false;
        }
        // When the list already lies where the copy belongs, nothing is written. Otherwise the
        // copy gets the very bytes that were decoded and checked above, not a second reading of
        // the file.
        if (QFileInfo(keyListCopy).absoluteFilePath() != QFileInfo(signing.keyListPath).absoluteFilePath()
            && !writeWhole(keyListCopy, listBytes, errorText))
            return false;
    }
    QByteArray extension;
    if (!signStatementExtension(*signing.key, statementBytes, signedAt, &extension, errorText))
        return false;
    return writeWhole(statementExtensionPath(statementPath), extension, errorText);
}
