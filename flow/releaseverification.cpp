/*
 * Decides whether a catalogue pointer from the server or an offline archive is covered by a signed
 * release statement. Both checks tie the statement to the content by its hash and then go one of
 * two ways: configured root keys lead to verifyRootedRelease, with the key list and extension that
 * lie beside the statement; otherwise verify uses the plain trusted keys and the highest installed
 * release as floor. Either way ends in a Verdict, and accept stores a valid one in the
 * UpdaterState. With neither kind of key configured, the content is accepted unchecked.
 */
#include "flow/releaseverification.h"

#include "flow/flowlogging.h"
#include "flow/releaserecord.h"
#include "flow/releasestate.h"
#include "flow/rootedverification.h"
#include "flow/searchtexts.h"
#include "flow/serverfetch.h"
#include "flow/updateui.h"
#include "flow/stagingfile.h"
#include "core/logline.h"
#include "core/regularfile.h"
#include "core/sha256.h"
#include "packages/keylist.h"
#include "packages/releasestatement.h"
#include "packages/statementextension.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

namespace {

QString label()
{
    return SearchTexts::tr("Fehler beim Prüfen der Signatur:");
}

struct TrustedKeys {
    bool configured = false;   // a configured text without a usable key refuses every statement
    QList<QByteArray> keys;
};

TrustedKeys trustedKeys()
{
    TrustedKeys trusted;
    const TrustedKeysSetting setting = trustedKeysSetting();
    // Taken from the setting, not from the number of usable keys: a text with nothing but bad
    // entries must still count as configured, or the checks below would be skipped altogether.
    trusted.configured = setting.configured;
    QStringList rejected;
    trusted.keys = parseTrustedKeys(setting.text, &rejected);
    for (const QString& entry : qAsConst(rejected))
        qCWarning(kvFlow).noquote() << "KV_TRUSTED_KEYS: not a base64 Ed25519 public key:" << entry;
    return trusted;
}

// The verified statement, or the text of why it is refused.
struct Verdict {
    bool valid = false;
    ReleaseStatement statement;
    VerifiedSigner signer;
    QString refusal;
    QString source;     // under root keys: the file the refusal is about
    qint64 signedAt = 0; // from the statement's extension; 0: not known
};

Verdict fromRooted(const RootedVerdict& rooted)
{
    // Filled by position, so the order must follow the members of Verdict. refusal and source are
    // both strings, and swapping them would still compile.
    return Verdict{rooted.valid, rooted.statement, rooted.signer, rooted.refusal, rooted.source, rooted.signedAt};
}

// Without root keys the extension is read only when a policy defers releases by their signing time.
qint64 signingTimeOf(const QByteArray& statementBytes, const ReleaseStatement& statement, const TrustedKeys& trusted,
                     const QByteArray& extensionBytes, qint64 now)
{
    // Only a key whose id the statement names is tried. A missing or invalid extension ends in 0,
    // which deferredReleaseRefusal takes as a reason to hold the release back.
    for (const QByteArray& key : trusted.keys) {
        if (releaseKeyId(key) != statement.keyId)
            continue;
        StatementExtension extension;
        if (verifyStatementExtension(extensionBytes, statementBytes, key, statement.releaseNumber, now, &extension)
            == ExtensionCheck::Valid)
            return extension.signedAt;
    }
    return 0;
}

// Notes what was verified; under root keys also in the system's state, so that a later run
// refuses an older release or key list even when the installation's records are gone.
void accept(UpdaterState& state, const Verdict& verdict)
{
    state.verifiedRelease = verdict.statement.releaseNumber;
    state.verifiedSigner = verdict.signer;
    // verify leaves the signer at its default, so a release checked with plain trusted keys is not
    // noted in the system's state.
    if (verdict.signer.rooted)
        noteVerifiedInSystemState(state.installationFolder(), verdict.statement.catalogueYear,
                                  verdict.statement.releaseNumber, verdict.signer);
}

Verdict verify(const QByteArray& bytes, const TrustedKeys& trusted, const StatementExpectation& expected,
               const QString& installationFolder)
{
    Verdict verdict;
    StatementCheck reason = StatementCheck::Missing;
    if (!verifyReleaseStatement(bytes, trusted.keys, expected, &reason, &verdict.statement)) {
        verdict.refusal = statementCheckText(reason);
        return verdict;
    }
    // The floor is the highest number of any year, not just the statement's. An equal number
    // passes, so the installed release can be installed again: with 42 recorded, 41 is refused and
    // 42 is not.
    if (verdict.statement.releaseNumber < highestInstalledRelease(installationFolder)) {
        verdict.refusal = SearchTexts::tr("Das Release ist älter als das installierte.");
        return verdict;
    }
    verdict.valid = true;
    return verdict;
}

// The sidecars of an offline archive: its key list and statement extension, as regular files only.
RootedFiles archiveFiles(const QString& archivePath, const QByteArray& statementBytes)
{
    // A file that cannot be read gives empty bytes but keeps its path, so that a refusal can still
    // name it. One byte over the limit is read so that a file that is too large is not cut down to
    // a size that looks right.
    const auto sidecar = [](const QString& path, qint64 maxSize) {
        QByteArray bytes;
        if (readRegularFile(path, maxSize + 1, &bytes) != RegularFileStatus::Opened)
            bytes.clear();
        return ReleaseFile{bytes, path};
    };
    const QString statementPath = archiveStatementPath(archivePath);
    return RootedFiles{ReleaseFile{statementBytes, statementPath}, sidecar(archiveKeyListPath(archivePath), maxKeyListSize),
                       sidecar(statementExtensionPath(statementPath), statementExtensionSize)};
}

enum class CopyResult { Copied, ReadFailed, WriteFailed };

// Copies the archive, as far as the size it had when opened, into a private staging file while
// hashing it: what is read afterwards is exactly what was hashed, whatever happens to the file.
CopyResult copyWhileHashing(QFile& archive, std::unique_ptr<QFile>* copy, QByteArray* hash, QString* errorText)
{
    copy->reset(openStagingFile(errorText));
    if (!*copy)
        return CopyResult::WriteFailed;
    // The caller may have read from the archive before; hash and copy must start at its first
    // byte.
    if (!archive.seek(0)) {
        *errorText = archive.errorString();
        return CopyResult::ReadFailed;
    }
    constexpr qint64 chunkSize = 1 << 20;
    QByteArray buffer(int(chunkSize), Qt::Uninitialized);
    Sha256 sha;
    // The size is taken once, so bytes appended during the copy are left out. An archive of 2.5
    // MiB is read in pieces of 1, 1 and 0.5 MiB.
    for (qint64 remaining = archive.size(); remaining > 0;) {
        const qint64 n = archive.read(buffer.data(), qMin(remaining, chunkSize));
        if (n < 0) {
            *errorText = archive.errorString();
            return CopyResult::ReadFailed;
        }
        // The file has become shorter than its size said. This is not an error here: the hash
        // covers just the bytes copied, and the statement has to match that hash.
        if (n == 0)
            break;
        sha.addData(buffer.constData(), n);
        // A short write counts as a failure, since the copy would otherwise lack bytes that are
        // already in the hash.
        if ((*copy)->write(buffer.constData(), n) != n) {
            *errorText = (*copy)->errorString();
            return CopyResult::WriteFailed;
        }
        remaining -= n;
    }
    *hash = sha.result();
    // The copy's position is now at its end, so whoever reads it has to seek back first.
    return CopyResult::Copied;
}

} // namespace

QList<QByteArray> trustedReleaseKeys(UpdaterState& state, UpdateUi& ui, bool* configured)
{
    // With root keys the release keys come from the server's key list instead of the local
    // setting. *configured then turns true only after that list has passed; each failure returns
    // no keys and false.
    const RootKeys roots = rootKeys();
    if (!roots.configured) {
        const TrustedKeys trusted = trustedKeys();
        *configured = trusted.configured;
        return trusted.keys;
    }
    *configured = false;
    const ServerFile file = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."), keyListFileName(),
                                            maxKeyListSize);
    KeyList list;
    // The version may equal the highest one known but not fall below it: with 7 known, list 6 is
    // turned down even if its signatures hold. It is only compared here, not stored.
    if (!file.ok || verifyKeyList(file.body, roots.keys, roots.threshold, &list) != KeyListCheck::Valid
        || list.version < knownReleaseState(state.installationFolder()).keyListVersion())
        return {};
    *configured = true;
    return list.validKeys;
}

ServerStatement checkServerStatement(UpdaterState& state, UpdateUi& ui, const QByteArray& pointer,
                                     LogText& logText, const QString& statementName, qint64* signedAt)
{
    // Cleared before the first return, so that a skipped or failed check does not leave the result
    // of an earlier one. pinnedReleaseRefusal reads the 0 as an unsigned release.
    state.verifiedRelease = 0;
    state.verifiedSigner = VerifiedSigner();
    if (signedAt)
        *signedAt = 0;
    const TrustedKeys trusted = trustedKeys();
    const RootKeys roots = rootKeys();
    if (!trusted.configured && !roots.configured)
        return ServerStatement::Accepted;
    // A failed download becomes empty bytes with the URL kept, which leaves it to the verification
    // to judge what a missing file means.
    const auto fetch = [&state, &ui](const QString& name, qint64 maxSize) {
        const ServerFile file = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."), name, maxSize);
        return ReleaseFile{file.ok ? file.body : QByteArray(), file.url};
    };
    // Fetched without the helper above, because the HTTP status and the error text are needed as
    // well.
    const ServerFile file = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."),
                                            statementName, releaseStatementSize);
    // A server that answered without the statement (404 and the like) has none to show; one
    // that did not answer tells nothing of the release.
    if (!file.ok && file.httpStatus == 0) {
        appendLogLine(logText, LogLine::Error, SearchTexts::tr("Fehler beim Laden der Infodatei:"), file.url,
                      file.errorText);
        return ServerStatement::NotFetched;
    }
    // Ties the statement to this very pointer and to the catalogue year being searched, so that a
    // genuine statement made for another catalogue does not fit.
    StatementExpectation expected;
    expected.subject = StatementSubject::CataloguePointer;
    expected.contentHash = cataloguePointerHash(pointer);
    expected.catalogueYear = state.catalogueYear;
    expected.now = QDateTime::currentSecsSinceEpoch();
    const QByteArray bytes = file.ok ? file.body : QByteArray();
    Verdict verdict;
    // Root keys take precedence: when both kinds are configured, the plain trusted keys are not
    // consulted.
    if (roots.configured) {
        const RootedFiles files{ReleaseFile{bytes, file.url}, fetch(keyListFileName(), maxKeyListSize),
                                fetch(statementExtensionPath(statementName), statementExtensionSize)};
        verdict = fromRooted(verifyRootedRelease(roots, files, expected, state.installationFolder()));
    } else {
        verdict = verify(bytes, trusted, expected, state.installationFolder());
        if (verdict.valid && state.policy.deferDays)
            verdict.signedAt = signingTimeOf(bytes, verdict.statement, trusted,
                fetch(statementExtensionPath(statementName), statementExtensionSize).bytes, expected.now);
    }
    if (!verdict.valid) {
        // verify names no source, so its refusals show the statement's URL; a rooted one can point
        // to the key list or the extension instead.
        appendLogLine(logText, LogLine::Error, label(), verdict.source.isEmpty() ? file.url : verdict.source,
                      verdict.refusal);
        return ServerStatement::Refused;
    }
    accept(state, verdict);
    if (signedAt)
        *signedAt = verdict.signedAt;
    return ServerStatement::Accepted;
}

ArchiveStatement checkArchiveStatement(UpdaterState& state, UpdateUi& ui, QFile& archive, const QString& archivePath,
                                       std::unique_ptr<QFile>* verifiedCopy)
{
    verifiedCopy->reset();
    state.verifiedSigner = VerifiedSigner();
    const TrustedKeys trusted = trustedKeys();
    const RootKeys roots = rootKeys();
    // Accepted without a copy: verifiedCopy stays null here, and the caller has to read the
    // archive itself.
    if (!trusted.configured && !roots.configured)
        return ArchiveStatement::Accepted;
    const MessageId id = MessageId::ArchiveStatement;
    QByteArray hash;
    QString errorText;
    // The copy comes before the statement is looked at, because its hash is what the statement
    // must confirm. Both failures end as NotChecked rather than Refused, since they say nothing
    // about the signature.
    switch (copyWhileHashing(archive, verifiedCopy, &hash, &errorText)) {
    case CopyResult::Copied:
        break;
    case CopyResult::ReadFailed:
        inform(ui, id, SearchTexts::tr("Fehler beim Lesen der Datei:"), errorText);
        return ArchiveStatement::NotChecked;
    case CopyResult::WriteFailed:
        inform(ui, id, SearchTexts::tr("Fehler beim Schreiben der temporären Datei:"),
               QDir::toNativeSeparators(QDir::tempPath()) + QLatin1Char(' ') + errorText);
        return ArchiveStatement::NotChecked;
    }
    // One byte more than a statement is enough to call a larger file malformed.
    QByteArray bytes;
    const RegularFileStatus sidecar = readRegularFile(archiveStatementPath(archivePath),
                                                      releaseStatementSize + 1, &bytes);
    StatementExpectation expected;
    // Another subject than in the server check, so that a statement for a catalogue pointer cannot
    // stand in for one about an archive. No catalogue year is set, as none is expected here.
    expected.subject = StatementSubject::OfflineArchive;
    expected.contentHash = hash;
    expected.now = QDateTime::currentSecsSinceEpoch();
    Verdict verdict;
    if (sidecar == RegularFileStatus::NotRegular)
        verdict.refusal = statementCheckText(StatementCheck::Malformed); // a FIFO or a device is no statement
    else if (roots.configured)
        verdict = fromRooted(verifyRootedRelease(roots, archiveFiles(archivePath, bytes), expected,
                                                 state.installationFolder()));
    else
        verdict = verify(bytes, trusted, expected, state.installationFolder());
    if (!verdict.valid) {
        // The copy was made before the verdict was known, so a refusal has to discard it; the
        // caller would otherwise be left holding an archive that no statement covers.
        verifiedCopy->reset();
        inform(ui, id, label(), verdict.refusal);
        return ArchiveStatement::Refused;
    }
    accept(state, verdict);
    // verifiedCopy now holds exactly the bytes that were hashed. Later steps should read from it
    // and not from the archive, which may have changed since.
    return ArchiveStatement::Accepted;
}
