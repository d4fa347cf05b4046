/*
 * Publishes a release to a share of the machines and later changes that share or completes the
 * rollout. The new release lives in "next" files beside the current pointer and statement, and a
 * signed rollout statement ties them together by content hash. Completing moves the release to the
 * regular names and then removes the rollout files. The folder itself is the only state between
 * calls, so the order in which its files are written and removed matters throughout.
 */
#include "builder/rolloutpublish.h"

#include "packages/catalogue.h"
#include "packages/statementextension.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

// Replaced as a whole: a reader never sees half a file.
bool writeWhole(const QString& path, const QByteArray& bytes, QString* errorText)
{
    // A short write counts as a failure. Without a successful commit, the file that was at path
    // stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *errorText = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Reads one byte more than allowed, so that an oversized file comes back too long instead of being
// cut to a plausible size. A file that cannot be opened gives an empty array.
QByteArray readSmallFile(const QString& path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(maxBytes + 1);
}

// A sequence that only grows: the signing time, or one above the last one signed for the release
// when the clock says otherwise (two changes in one second, a clock set back).
quint64 nextSequence(const QString& targetFolder, quint64 release)
{
    // With the clock at 1000, a last sequence of 1005 for the same release gives 1006, and one of
    // 990 gives 1000. If the file is missing, does not decode or belongs to another release, the
    // clock alone decides.
    quint64 sequence = quint64(QDateTime::currentSecsSinceEpoch());
    RolloutStatement previous;
    if (decodeRolloutStatement(readSmallFile(targetFolder + rolloutStatementFileName(), rolloutStatementSize), &previous)
        && previous.releaseNumber == release && previous.sequence >= sequence)
        sequence = previous.sequence + 1;
    return sequence;
}

bool writeRolloutStatement(const ReleaseSigningKey& key, const RolloutStatement& statement,
                           const QString& targetFolder, QString* errorText)
{
    QByteArray bytes;
    return signRolloutStatement(key, statement, &bytes, errorText)
        && writeWhole(targetFolder + rolloutStatementFileName(), bytes, errorText);
}

// Both signatures are made before anything is written, so a signing failure leaves the folder
// untouched. The extension is written before its statement, so a new statement does not appear
// without it.
bool writeReleaseStatement(const ReleaseSigningKey& key, const QByteArray& contentHash, qint32 year,
                           quint64 release, qint64 expiresAt, const QString& path, QString* errorText)
{
    ReleaseStatement statement;
    statement.subject = StatementSubject::CataloguePointer;
    statement.contentHash = contentHash;
    statement.catalogueYear = year;
    statement.releaseNumber = release;
    statement.expiresAt = expiresAt;
    // With its extension, as every statement the builder signs: an updater with root keys needs
    // the signing time it carries.
    QByteArray bytes;
    QByteArray extension;
    return key.sign(statement, &bytes, errorText)
        && signStatementExtension(key, bytes, QDateTime::currentSecsSinceEpoch(), &extension, errorText)
        && writeWhole(statementExtensionPath(path), extension, errorText) && writeWhole(path, bytes, errorText);
}

// A missing file counts as removed, so a removal that stopped halfway can simply be run again.
bool removeIfThere(const QString& path, QString* errorText)
{
    QFile file(path);
    if (!file.exists() || file.remove())
        return true;
    *errorText = QStringLiteral("cannot remove %1: %2").arg(path, file.errorString());
    return false;
}

} // namespace

bool parseRolloutPercent(const QString& text, quint16* share)
{
    static const QRegularExpression pattern(QStringLiteral("\\A([0-9]{1,3})(?:[.,]([0-9]{1,2}))?\\z"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    const int whole = match.captured(1).toInt();
    // Padding on the right turns the fraction into hundredths: "2.5" gives "50" and a value of
    // 250, "2.05" gives "05" and 205. Without a fraction the empty capture becomes "00".
    const int hundredths = match.captured(2).leftJustified(2, QLatin1Char('0')).toInt();
    const int value = whole * 100 + hundredths;
    // The pattern lets through up to 999.99, which is 99999 and too large for quint16, so the
    // range is checked before the cast. On failure *share keeps its value.
    if (value > fullRolloutShare)
        return false;
    *share = quint16(value);
    return true;
}

// signing.key must not be null here, as it is dereferenced without a check.
bool publishRollout(const ReleaseSigning& signing, const RolloutOptions& rollout, const QString& targetFolder,
                    const QString& catalogueHash, qint32 catalogueYear, const QByteArray& pointer,
                    QString* errorText)
{
    // Checked before the first write, so a refusal leaves the folder as it was.
    if (!QFileInfo(targetFolder + cataloguePointerFileName()).isFile()) {
        *errorText = QStringLiteral("a rollout needs the release before it in %1 (%2 is missing): publish the first "
                                    "release to every machine")
                         .arg(targetFolder, cataloguePointerFileName());
        return false;
    }
    const QByteArray hash = QByteArray::fromHex(catalogueHash.toLatin1());
    RolloutStatement statement;
    statement.contentHash = hash;
    statement.catalogueYear = catalogueYear;
    statement.releaseNumber = signing.releaseNumber;
    statement.share = rollout.share;
    // Has to run before the rollout file is replaced, since it reads the last sequence from that
    // file.
    statement.sequence = nextSequence(targetFolder, signing.releaseNumber);
    statement.expiresAt = rollout.expiresAt;
    // The rollout file last: until it names the new release, a machine that takes a rollout finds
    // the pointer and statement of another one and refuses, rather than loading half a change.
    return writeReleaseStatement(*signing.key, hash, catalogueYear, signing.releaseNumber, signing.expiresAt,
                                 targetFolder + nextStatementFileName(), errorText)
        && writeWhole(targetFolder + nextPointerFileName(), pointer, errorText)
        && writeRolloutStatement(*signing.key, statement, targetFolder, errorText);
}

bool removeRolloutFiles(const QString& targetFolder, QString* errorText)
{
    // The rollout file first: without it nobody looks at the other two.
    return removeIfThere(targetFolder + rolloutStatementFileName(), errorText)
        && removeIfThere(targetFolder + nextStatementFileName(), errorText)
        && removeIfThere(statementExtensionPath(targetFolder + nextStatementFileName()), errorText)
        && removeIfThere(targetFolder + nextPointerFileName(), errorText);
}

// All checks on the existing files come before the first write, so a damaged or incomplete rollout
// is reported without changing anything.
bool changeRolloutShare(const ReleaseSigningKey& key, const QString& targetFolder, quint16 share,
                        qint64 rolloutExpiresAt, qint64 statementExpiresAt, ShareChange* change,
                        QString* errorText)
{
    const QString rolloutPath = targetFolder + rolloutStatementFileName();
    RolloutStatement statement;
    if (!QFileInfo::exists(rolloutPath)) {
        *errorText = QStringLiteral("no release is being rolled out in %1 (%2 is missing)")
                         .arg(targetFolder, rolloutStatementFileName());
        return false;
    }
    if (!decodeRolloutStatement(readSmallFile(rolloutPath, rolloutStatementSize), &statement)) {
        *errorText = QStringLiteral("%1 is damaged").arg(rolloutPath);
        return false;
    }
    // The rollout statement and the pointer are separate files; comparing hashes makes sure that
    // both speak of the same release before anything is signed again.
    const QByteArray pointer = readSmallFile(targetFolder + nextPointerFileName(), cataloguePointerSize);
    if (cataloguePointerHash(pointer) != statement.contentHash) {
        *errorText = QStringLiteral("%1 does not name the catalogue of %2")
                         .arg(targetFolder + nextPointerFileName(), rolloutPath);
        return false;
    }
    const QString body = targetFolder + QString::fromLatin1(pointer);
    if (!QFileInfo(body).isFile()) {
        *errorText = QStringLiteral("the catalogue of the release is missing: %1").arg(body);
        return false;
    }
    // Filled in before the writes, so after a false result these values tell what was attempted,
    // not what was done. The previous share must be taken before statement.share is overwritten
    // below.
    change->release = statement.releaseNumber;
    change->previousShare = statement.share;
    change->share = share;
    // Hash, year and release number are carried over, and only the expiry is new. No rollout
    // statement is signed here, so change->sequence is not set. If writing the statement or
    // pointer fails, the rollout files are still there and the call can be repeated.
    if (share == fullRolloutShare) {
        change->completed = true;
        change->expiresAt = statementExpiresAt;
        // The statement before the pointer, as a build writes them; the rollout files after both.
        return writeReleaseStatement(key, statement.contentHash, statement.catalogueYear, statement.releaseNumber,
                                     statementExpiresAt, targetFolder + cataloguePointerStatementName(), errorText)
            && writeWhole(targetFolder + cataloguePointerFileName(), pointer, errorText)
            && removeRolloutFiles(targetFolder, errorText);
    }
    // Everything not set here, such as the content hash and the release number, stays as decoded
    // from the current file.
    statement.share = share;
    statement.sequence = nextSequence(targetFolder, statement.releaseNumber);
    statement.expiresAt = rolloutExpiresAt;
    change->sequence = statement.sequence;
    change->expiresAt = rolloutExpiresAt;
    return writeRolloutStatement(key, statement, targetFolder, errorText);
}
