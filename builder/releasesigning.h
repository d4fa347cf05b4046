#pragma once
#include "packages/releasestatement.h"

#include <QString>

#include <optional>

// How the builder signs a release: the key and the two numbers every statement of the release carries.
struct ReleaseSigning {
    const ReleaseSigningKey* key = nullptr;
    quint64 releaseNumber = 0;
    qint64 expiresAt = 0;   // seconds since 1970-01-01 UTC
    qint64 archiveExpiresAt = 0; // of the offline archive's statement; 0: expiresAt
    qint64 signedAt = 0;    // the signing time the statement extensions carry; 0: the time of writing
    QString keyListPath = QString(); // a signed key list published with the release (docs/release-keys.md); empty: none
};

// The default release number: the UTC time as the digits yyyyMMddhhmmss, so later builds are larger.
quint64 defaultReleaseNumber();

// How long a statement stays valid unless the builder is told otherwise.
constexpr int defaultExpiryDays = 60;
// An archive handed to an air-gapped customer is used long after a server's statement would be stale.
constexpr int defaultArchiveExpiryDays = 400;

// The signing that KV_SIGN_KEY asks for (the PEM file of the release key): the default release
// number and expiry. Unset or empty: *signing stays empty. False with a text when the key named
// cannot be read, so that a build meant to be signed never goes out unsigned.
bool signingFromEnvironment(ReleaseSigningKey& key, std::optional<ReleaseSigning>* signing, QString* errorText);

// Both write the statement extension ("<statement>x") beside the statement, and with a key list
// its copy ("keys_v2.bin" in the target folder, "<archive>.keys" beside the archive).
// Writes "info_v2.sig" into targetFolder (ending with "/") for the catalogue named by catalogueHash
// (64 hex digits). False with a text on failure.
bool writeCatalogueStatement(const ReleaseSigning& signing, const QString& targetFolder,
                             const QString& catalogueHash, qint32 catalogueYear, QString* errorText);
// Writes "<archive>.sig" beside the finished offline archive, over the archive file's hash.
bool writeArchiveStatement(const ReleaseSigning& signing, const QString& archivePath, qint32 catalogueYear,
                           QString* errorText);
