#pragma once
#include "packages/releasestatement.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The statement extension: a small file beside a release statement ("info_v2.sigx" beside
// "info_v2.sig", "<archive>.sigx" beside "<archive>.sig") that the same release key signs. It binds
// the statement, byte for byte, to the time it was signed, so that an updater can refuse a release
// number far beyond that time. Older updaters never read it; the statement keeps its format.
// Byte layout: docs/release-keys.md.

inline QString statementExtensionPath(const QString& statementPath) { return statementPath + QStringLiteral("x"); }

constexpr int statementExtensionSize = 121;

// How far a release number may lie beyond its signing time: the yyyyMMddhhmmss of the signing time
// plus this margin (builds a few days apart, a number set a little ahead by hand).
constexpr qint64 releaseNumberMarginSeconds = 7 * 86400;
// How far the signing time may lie ahead of the updater's clock (a PC's clock that runs behind).
constexpr qint64 signingTimeToleranceSeconds = 86400;

struct StatementExtension {
    QByteArray keyId;          // releaseKeyIdSize bytes, the statement's key id
    QByteArray statementHash;  // SHA-256 of the statement's releaseStatementSize bytes
    qint64 signedAt = 0;       // seconds since 1970-01-01 UTC
};

enum class ExtensionCheck {
    Valid,
    Missing,
    Malformed,
    OtherStatement,   // signed, but for another statement or by another key than the statement's
    BadSignature,
    SignedInFuture,   // the signing time lies more than the tolerance ahead of the clock
    NumberTooHigh,    // the release number lies beyond the signing time plus the margin
};

// The highest release number a statement signed at signedAt may carry.
quint64 releaseNumberLimit(qint64 signedAt);

// The extension's bytes for the statement's bytes, signed with its key.
bool signStatementExtension(const ReleaseSigningKey& key, const QByteArray& statementBytes, qint64 signedAt,
                            QByteArray* bytes, QString* errorText);

// Checks the extension against the statement (already verified with signerKey) and the clock.
ExtensionCheck verifyStatementExtension(const QByteArray& bytes, const QByteArray& statementBytes,
                                        const QByteArray& signerKey, quint64 releaseNumber, qint64 now,
                                        StatementExtension* extension = nullptr);

QString extensionCheckText(ExtensionCheck reason, quint64 releaseNumber, qint64 signedAt);
