/*
 * Signs the two things a release hands out, the catalogue and the offline archive. Each public
 * writer fills in the subject, content hash and year, then passes the statement to one shared
 * routine that adds the release number and expiry, signs it and writes the files. The signing
 * settings can come from the environment, in which case they point to a key object owned by the
 * caller.
 */
#include "builder/releasesigning.h"

#include "core/sha256.h"
#include "packages/keylist.h"
#include "builder/keylistsigning.h"

#include <QDateTime>
#include <QSaveFile>

namespace {

bool writeStatement(const ReleaseSigning& signing, ReleaseStatement statement, const QString& path,
                    const QString& keyListCopy, QString* errorText)
{
    statement.releaseNumber = signing.releaseNumber;
    statement.expiresAt = signing.expiresAt;
    QByteArray bytes;
    if (!signing.key || !signing.key->sign(statement, &bytes, errorText))
        return false;
    // The companions go first: if they fail, the function returns before it replaces the statement
    // at path.
    if (!writeStatementCompanions(signing, bytes, path, keyListCopy, errorText))
        return false;
    // Replaced as a whole: a reader never sees half a statement.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *errorText = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

quint64 defaultReleaseNumber()
{
    // Fourteen digits fit easily into 64 bits. The resolution is one second, so two builds within
    // the same second get the same number.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmss")).toULongLong();
}

bool writeCatalogueStatement(const ReleaseSigning& signing, const QString& targetFolder,
                             const QString& catalogueHash, qint32 catalogueYear, QString* errorText)
{
    ReleaseStatement statement;
    statement.subject = StatementSubject::CataloguePointer;
    statement.contentHash = QByteArray::fromHex(catalogueHash.toLatin1());
    statement.catalogueYear = catalogueYear;
    return writeStatement(signing, statement, targetFolder + cataloguePointerStatementName(),
                          targetFolder + keyListFileName(), errorText);
}

bool writeArchiveStatement(const ReleaseSigning& signing, const QString& archivePath, qint32 catalogueYear,
                           QString* errorText)
{
    QString hashHex;
    // The hash is taken from the file on disk, so the archive must be complete and closed by now.
    if (!sha256HexOfFile(archivePath, &hashHex, errorText))
        return false;
    ReleaseStatement statement;
    statement.subject = StatementSubject::OfflineArchive;
    statement.contentHash = QByteArray::fromHex(hashHex.toLatin1());
    statement.catalogueYear = catalogueYear;
    // A copy, so that the longer expiry of the archive does not reach the caller's settings; 0
    // keeps the common expiry.
    ReleaseSigning archiveSigning = signing;
    if (signing.archiveExpiresAt)
        archiveSigning.expiresAt = signing.archiveExpiresAt;
    return writeStatement(archiveSigning, statement, archiveStatementPath(archivePath),
                          archiveKeyListPath(archivePath), errorText);
}

bool signingFromEnvironment(ReleaseSigningKey& key, std::optional<ReleaseSigning>* signing, QString* errorText)
{
    const QString keyPath = qEnvironmentVariable("KV_SIGN_KEY");
    if (keyPath.isEmpty())
        return true;
    if (!key.load(keyPath, errorText))
        return false;
    ReleaseSigning result;
    // Only the address is stored: key must outlive every use of *signing.
    result.key = &key;
    result.releaseNumber = defaultReleaseNumber();
    // Days to seconds: 60 days add 5,184,000 to the current time.
    result.expiresAt = QDateTime::currentSecsSinceEpoch() + qint64(defaultExpiryDays) * 86400;
    result.archiveExpiresAt = QDateTime::currentSecsSinceEpoch() + qint64(defaultArchiveExpiryDays) * 86400;
    *signing = result;
    return true;
}
