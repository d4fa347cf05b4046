#pragma once
#include "packages/releasestatement.h"

#include <QString>

// How the builder signs a release: the key and the two numbers every statement of the release carries.
struct ReleaseSigning {
    const ReleaseSigningKey* key = nullptr;
    quint64 releaseNumber = 0;
    qint64 expiresAt = 0;   // seconds since 1970-01-01 UTC
};

// The default release number: the UTC time as the digits yyyyMMddhhmmss, so later builds are larger.
quint64 defaultReleaseNumber();

// Writes "info_v2.sig" into targetFolder (ending with "/") for the catalogue named by catalogueHash
// (64 hex digits). False with a text on failure.
bool writeCatalogueStatement(const ReleaseSigning& signing, const QString& targetFolder,
                             const QString& catalogueHash, qint32 catalogueYear, QString* errorText);
// Writes "<archive>.sig" beside the finished offline archive, over the archive file's hash.
bool writeArchiveStatement(const ReleaseSigning& signing, const QString& archivePath, qint32 catalogueYear,
                           QString* errorText);
