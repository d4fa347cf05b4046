/*
 * Decides whether a catalogue pointer from the server or an offline archive may be used, by
 * checking a signed release statement that accompanies it. Both entry points read the configured
 * keys, gather the statement and what it has to match, and leave the decision to verify, which
 * also refuses a release older than the recorded one. With no keys configured, both accept without
 * looking for a statement. An accepted statement leaves its release number in the state; a refused
 * one sets statementRefused.
 */
#include "check/releaseverification.h"

#include "check/releaserecord.h"
#include "check/searchtexts.h"
#include "check/serverfetch.h"
#include "check/updateui.h"
#include "core/logline.h"
#include "core/sha256.h"
#include "packages/releasestatement.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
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
    const QString text = trustedKeysText();
    trusted.configured = !text.isEmpty();
    QStringList rejected;
    trusted.keys = parseTrustedKeys(text, &rejected);
    // An unusable entry only causes a warning; the remaining keys still count.
    for (const QString& entry : qAsConst(rejected))
        qWarning().noquote() << "KV_TRUSTED_KEYS: not a base64 Ed25519 public key:" << entry;
    return trusted;
}

// The verified statement, or the text of why it is refused.
struct Verdict {
    bool valid = false;
    ReleaseStatement statement;
    QString refusal;
};

Verdict verify(const QByteArray& bytes, const TrustedKeys& trusted, const StatementExpectation& expected,
               const QString& installationFolder)
{
    Verdict verdict;
    StatementCheck reason = StatementCheck::Missing;
    // The signature check comes first, because the release number and year compared below are only
    // meaningful once the statement holding them is verified.
    if (!verifyReleaseStatement(bytes, trusted.keys, expected, &reason, &verdict.statement)) {
        verdict.refusal = statementCheckText(reason);
        return verdict;
    }
    // Compared with the record for the statement's own year. With 41 recorded, 40 is refused while
    // 41 can be installed again; a year without a record gives 0, which refuses nothing.
    if (verdict.statement.releaseNumber < installedRelease(installationFolder, verdict.statement.catalogueYear)) {
        verdict.refusal = SearchTexts::tr("Das Release ist älter als das installierte.");
        return verdict;
    }
    verdict.valid = true;
    return verdict;
}

} // namespace

bool checkServerStatement(UpdaterState& state, UpdateUi& ui, const QByteArray& pointer, QString& logText)
{
    // Cleared first, so that a number from an earlier year's attempt does not survive a refusal or
    // an acceptance without keys.
    state.verifiedRelease = 0;
    const TrustedKeys trusted = trustedKeys();
    if (!trusted.configured)
        return true;
    const ServerFile file = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."),
                                            cataloguePointerStatementName(), releaseStatementSize);
    StatementExpectation expected;
    expected.subject = StatementSubject::CataloguePointer;
    expected.contentHash = cataloguePointerHash(pointer);
    // The year being tried, which the caller has to have set before the call; the statement is
    // fetched from that year's folder too.
    expected.catalogueYear = state.catalogueYear;
    expected.now = QDateTime::currentSecsSinceEpoch();
    // A failed download is checked as an empty statement, so with keys configured a missing
    // statement is refused instead of being passed over.
    const Verdict verdict = verify(file.ok ? file.body : QByteArray(), trusted, expected, state.installationFolder());
    if (!verdict.valid) {
        appendLogLine(logText, LogLine::Error, label(), file.url, verdict.refusal);
        state.statementRefused = true;
        return false;
    }
    state.verifiedRelease = verdict.statement.releaseNumber;
    return true;
}

bool checkArchiveStatement(UpdaterState& state, UpdateUi& ui)
{
    const TrustedKeys trusted = trustedKeys();
    if (!trusted.configured)
        return true;
    QString hashHex, errorText;
    // An archive that cannot be hashed is rejected with the read error, and statementRefused stays
    // as it was, since no statement has been judged.
    if (!sha256HexOfFile(state.offlineArchivePath, &hashHex, &errorText)) {
        inform(ui, QStringLiteral("archiveStatement"), SearchTexts::tr("Fehler beim Lesen der Datei:"), errorText);
        return false;
    }
    QFile sidecar(archiveStatementPath(state.offlineArchivePath));
    // One byte more than a statement is enough to call a larger file malformed.
    const QByteArray bytes = sidecar.open(QIODevice::ReadOnly) ? sidecar.read(releaseStatementSize + 1) : QByteArray();
    StatementExpectation expected;
    expected.subject = StatementSubject::OfflineArchive;
    // The file hash comes as hex text, while the expectation holds the raw bytes. No catalogue
    // year is set here, because the archive has not been read yet.
    expected.contentHash = QByteArray::fromHex(hashHex.toLatin1());
    expected.now = QDateTime::currentSecsSinceEpoch();
    const Verdict verdict = verify(bytes, trusted, expected, state.installationFolder());
    if (!verdict.valid) {
        state.statementRefused = true;
        inform(ui, QStringLiteral("archiveStatement"), label(), verdict.refusal);
        return false;
    }
    state.verifiedRelease = verdict.statement.releaseNumber;
    return true;
}
