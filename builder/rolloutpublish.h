#pragma once
#include "builder/releasesigning.h"
#include "packages/rolloutstatement.h"

#include <QString>

// The builder's side of a staged rollout (packages/rolloutstatement.h): publishing a release to a
// share of the machines, and changing the share later without a rebuild.

// How long a rollout file stays valid unless the builder is told otherwise: an older share that
// a mirror plays back goes stale this soon, so a rollout is re-signed at least this often.
constexpr int defaultRolloutExpiryDays = 14;

// A build's share: below fullRolloutShare the build publishes to that share only.
struct RolloutOptions {
    quint16 share = fullRolloutShare;
    qint64 expiresAt = 0;   // of the rollout file; seconds since 1970-01-01 UTC
};

// The share as the command line gives it, in percent: "10", "2.5" or "2,5", 0 to 100 in steps of
// 0.01; false for anything else.
bool parseRolloutPercent(const QString& text, quint16* share);

// Writes "info_v2_next.sig", "info_v2_next.bin" and last "info_v2_rollout.sig" into targetFolder
// (ending with "/") for the catalogue catalogueHash (64 hex digits) that pointer names, in place of
// "info_v2.sig" and "info_v2.bin", which keep naming the release before. Refuses a target that has
// no "info_v2.bin": without a release before, the machines outside the share would get nothing.
bool publishRollout(const ReleaseSigning& signing, const RolloutOptions& rollout, const QString& targetFolder,
                    const QString& catalogueHash, qint32 catalogueYear, const QByteArray& pointer,
                    QString* errorText);

// After "info_v2.bin" of a build to every machine was written: the files of an earlier rollout go,
// so that the folder says what it did before any rollout.
bool removeRolloutFiles(const QString& targetFolder, QString* errorText);

// What a change of the share did.
struct ShareChange {
    quint64 release = 0;
    quint16 previousShare = 0;
    quint16 share = 0;
    quint64 sequence = 0;
    qint64 expiresAt = 0;
    bool completed = false;   // 100 %: "info_v2.bin" names the release now, the rollout files are gone
};

// Re-signs the share of the release being rolled out in targetFolder. Below 100 % only
// "info_v2_rollout.sig" is replaced, with a higher sequence number and the rollout's expiry;
// at 100 % "info_v2.sig" (signed afresh, valid until statementExpiresAt) and "info_v2.bin" name the
// release, and the three rollout files are removed. Nothing of the release is rebuilt.
bool changeRolloutShare(const ReleaseSigningKey& key, const QString& targetFolder, quint16 share,
                        qint64 rolloutExpiresAt, qint64 statementExpiresAt, ShareChange* change,
                        QString* errorText);
