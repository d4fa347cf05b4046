/*
 * Checks a release along a chain of signatures: the root keys vouch for the key list, the list's
 * valid keys for the statement, and the statement's signer for the extension. verifyRootedRelease
 * follows that order because each link needs what the one before yielded, and then compares the
 * release number with what the installation holds or has seen. The first failure ends the check
 * with a text and the source of the file it concerns.
 */
#include "flow/rootedverification.h"

#include "flow/searchtexts.h"
#include "packages/keylist.h"
#include "packages/statementextension.h"
#include "transfer/serversettings.h"

#include <QDebug>

namespace {

// valid keeps its default false, and nothing of a statement already read goes into the verdict.
RootedVerdict refused(const QString& refusal, const ReleaseFile& file)
{
    RootedVerdict verdict;
    verdict.refusal = refusal;
    verdict.source = file.source;
    return verdict;
}

// The key id a statement names, read before its signature is checked: to say "revoked" rather
// than "unknown" for a key the list took back.
QByteArray namedKeyId(const QByteArray& statementBytes)
{
    constexpr int keyIdOffset = 10;
    // Any other size gives an empty id, so that no id is cut from a file of the wrong length.
    return statementBytes.size() == releaseStatementSize ? statementBytes.mid(keyIdOffset, releaseKeyIdSize)
                                                         : QByteArray();
}

// The pointer leads into the list passed in and holds only while that list lives unchanged; null
// when no key has the id.
const QByteArray* keyWithId(const QList<QByteArray>& keys, const QByteArray& id)
{
    for (const QByteArray& key : keys) {
        if (releaseKeyId(key) == id)
            return &key;
    }
    return nullptr;
}

} // namespace

RootKeys rootKeys()
{
    const RootKeysSetting setting = rootKeysSetting();
    RootKeys roots;
    // Taken from the setting, not from the number of keys parsed: entries that cannot be read are
    // warned about and left out, but do not clear it.
    roots.configured = setting.configured;
    roots.threshold = setting.threshold;
    QStringList rejected;
    roots.keys = parseTrustedKeys(setting.text, &rejected);
    for (const QString& entry : qAsConst(rejected))
        qWarning().noquote() << "KV_ROOT_KEYS: not a base64 Ed25519 public key:" << entry;
    return roots;
}

RootedVerdict verifyRootedRelease(const RootKeys& roots, const RootedFiles& files, const StatementExpectation& expected,
                                  const QString& installationFolder)
{
    KeyList list;
    const KeyListCheck listCheck = verifyKeyList(files.keyList.bytes, roots.keys, roots.threshold, &list);
    if (listCheck != KeyListCheck::Valid)
        return refused(keyListCheckText(listCheck), files.keyList);
    const ReleaseState known = knownReleaseState(installationFolder);
    // Tested before the list's keys are used, so that an old list cannot bring back a key revoked
    // since. An equal version passes: with 5 recorded, 5 goes on and 4 is refused.
    if (list.version < known.keyListVersion())
        return refused(SearchTexts::tr("Die Schlüsselliste (Version %1) ist älter als eine bereits gesehene (Version %2).")
                           .arg(list.version)
                           .arg(known.keyListVersion()),
                       files.keyList);

    StatementCheck reason = StatementCheck::Missing;
    RootedVerdict verdict;
    if (!verifyReleaseStatement(files.statement.bytes, list.validKeys, expected, &reason, &verdict.statement)) {
        // The id comes from bytes that did not verify, so it only chooses the wording; the
        // statement is refused either way.
        if (reason == StatementCheck::UnknownKey && list.revokedKeyIds.contains(namedKeyId(files.statement.bytes)))
            return refused(SearchTexts::tr("Der Signaturschlüssel wurde widerrufen."), files.statement);
        return refused(statementCheckText(reason), files.statement);
    }
    // The dereference relies on the check above having succeeded against list.validKeys, so that
    // the statement's key id is found there.
    const QByteArray& signerKey = *keyWithId(list.validKeys, verdict.statement.keyId);
    StatementExtension extension;
    const ExtensionCheck extensionCheck = verifyStatementExtension(files.extension.bytes, files.statement.bytes,
        signerKey, verdict.statement.releaseNumber, expected.now, &extension);
    if (extensionCheck != ExtensionCheck::Valid)
        return refused(extensionCheckText(extensionCheck, verdict.statement.releaseNumber, extension.signedAt),
                       files.extension);

    // Both comparisons below are strict, so a release can be loaded again: if floor and highest
    // seen are 12, 12 passes and 11 is refused.
    const quint64 release = verdict.statement.releaseNumber;
    if (release < holdingFloor(installationFolder, known, list.revokedKeyIds, expected.now))
        return refused(SearchTexts::tr("Das Release ist älter als das installierte."), files.statement);
    const quint64 seen = known.highestSeen(verdict.statement.catalogueYear, list.revokedKeyIds);
    if (release < seen)
        return refused(SearchTexts::tr("Der Server liefert ein älteres Release (%1) als eines, das dieser Rechner "
                                       "schon gesehen hat (%2).")
                           .arg(release)
                           .arg(seen),
                       files.statement);
    verdict.valid = true;
    verdict.signedAt = extension.signedAt;
    verdict.source = files.statement.source;
    verdict.signer.rooted = true;
    verdict.signer.keyId = verdict.statement.keyId;
    verdict.signer.keyListVersion = list.version;
    verdict.signer.revokedKeyIds = list.revokedKeyIds;
    return verdict;
}
