#include "flow/releaseverification.h"

#include "flow/flowlogging.h"
#include "flow/releaserecord.h"
#include "flow/searchtexts.h"
#include "flow/serverfetch.h"
#include "flow/updateui.h"
#include "flow/stagingfile.h"
#include "core/logline.h"
#include "core/regularfile.h"
#include "core/sha256.h"
#include "packages/releasestatement.h"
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
    QString refusal;
};

Verdict verify(const QByteArray& bytes, const TrustedKeys& trusted, const StatementExpectation& expected,
               const QString& installationFolder)
{
    Verdict verdict;
    StatementCheck reason = StatementCheck::Missing;
    if (!verifyReleaseStatement(bytes, trusted.keys, expected, &reason, &verdict.statement)) {
        verdict.refusal = statementCheckText(reason);
        return verdict;
    }
    if (verdict.statement.releaseNumber < highestInstalledRelease(installationFolder)) {
        verdict.refusal = SearchTexts::tr("Das Release ist älter als das installierte.");
        return verdict;
    }
    verdict.valid = true;
    return verdict;
}

enum class CopyResult { Copied, ReadFailed, WriteFailed };

// Copies the archive, as far as the size it had when opened, into a private staging file while
// hashing it: what is read afterwards is exactly what was hashed, whatever happens to the file.
CopyResult copyWhileHashing(QFile& archive, std::unique_ptr<QFile>* copy, QByteArray* hash, QString* errorText)
{
    copy->reset(openStagingFile(errorText));
    if (!*copy)
        return CopyResult::WriteFailed;
    if (!archive.seek(0)) {
        *errorText = archive.errorString();
        return CopyResult::ReadFailed;
    }
    constexpr qint64 chunkSize = 1 << 20;
    QByteArray buffer(int(chunkSize), Qt::Uninitialized);
    Sha256 sha;
    for (qint64 remaining = archive.size(); remaining > 0;) {
        const qint64 n = archive.read(buffer.data(), qMin(remaining, chunkSize));
        if (n < 0) {
            *errorText = archive.errorString();
            return CopyResult::ReadFailed;
        }
        if (n == 0)
            break;
        sha.addData(buffer.constData(), n);
        if ((*copy)->write(buffer.constData(), n) != n) {
            *errorText = (*copy)->errorString();
            return CopyResult::WriteFailed;
        }
        remaining -= n;
    }
    *hash = sha.result();
    return CopyResult::Copied;
}

} // namespace

bool checkServerStatement(UpdaterState& state, UpdateUi& ui, const QByteArray& pointer, LogText& logText)
{
    state.verifiedRelease = 0;
    const TrustedKeys trusted = trustedKeys();
    if (!trusted.configured)
        return true;
    const ServerFile file = fetchServerFile(state, ui, SearchTexts::tr("Lade Infodatei..."),
                                            cataloguePointerStatementName(), releaseStatementSize);
    StatementExpectation expected;
    expected.subject = StatementSubject::CataloguePointer;
    expected.contentHash = cataloguePointerHash(pointer);
    expected.catalogueYear = state.catalogueYear;
    expected.now = QDateTime::currentSecsSinceEpoch();
    const Verdict verdict = verify(file.ok ? file.body : QByteArray(), trusted, expected, state.installationFolder());
    if (!verdict.valid) {
        appendLogLine(logText, LogLine::Error, label(), file.url, verdict.refusal);
        state.statementRefused = true;
        return false;
    }
    state.verifiedRelease = verdict.statement.releaseNumber;
    return true;
}

bool checkArchiveStatement(UpdaterState& state, UpdateUi& ui, QFile& archive, std::unique_ptr<QFile>* verifiedCopy)
{
    verifiedCopy->reset();
    const TrustedKeys trusted = trustedKeys();
    if (!trusted.configured)
        return true;
    const MessageId id = MessageId::ArchiveStatement;
    QByteArray hash;
    QString errorText;
    switch (copyWhileHashing(archive, verifiedCopy, &hash, &errorText)) {
    case CopyResult::Copied:
        break;
    case CopyResult::ReadFailed:
        inform(ui, id, SearchTexts::tr("Fehler beim Lesen der Datei:"), errorText);
        return false;
    case CopyResult::WriteFailed:
        inform(ui, id, SearchTexts::tr("Fehler beim Schreiben der temporären Datei:"),
               QDir::toNativeSeparators(QDir::tempPath()) + QLatin1Char(' ') + errorText);
        return false;
    }
    // One byte more than a statement is enough to call a larger file malformed.
    QByteArray bytes;
    const RegularFileStatus sidecar = readRegularFile(archiveStatementPath(state.offlineArchivePath),
                                                      releaseStatementSize + 1, &bytes);
    StatementExpectation expected;
    expected.subject = StatementSubject::OfflineArchive;
    expected.contentHash = hash;
    expected.now = QDateTime::currentSecsSinceEpoch();
    Verdict verdict;
    if (sidecar == RegularFileStatus::NotRegular)
        verdict.refusal = statementCheckText(StatementCheck::Malformed); // a FIFO or a device is no statement
    else
        verdict = verify(bytes, trusted, expected, state.installationFolder());
    if (!verdict.valid) {
        verifiedCopy->reset();
        state.statementRefused = true;
        inform(ui, id, label(), verdict.refusal);
        return false;
    }
    state.verifiedRelease = verdict.statement.releaseNumber;
    return true;
}
