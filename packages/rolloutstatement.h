#pragma once
#include "packages/releasestatement.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// A staged rollout: while a release reaches only a share of the machines, "info_v2.bin" and
// "info_v2.sig" keep naming the release before, which is all an older updater reads. The release
// being rolled out is named by "info_v2_next.bin" and its statement "info_v2_next.sig" (the formats
// of the two), and the share by the rollout statement "info_v2_rollout.sig", signed with the release
// key: it binds the release's catalogue, year and number to the share, a sequence number that only
// grows and an expiry. Byte layout: docs/release-statement.md, "Staged rollout".

inline QString nextPointerFileName() { return QStringLiteral("info_v2_next.bin"); }
inline QString nextStatementFileName() { return QStringLiteral("info_v2_next.sig"); }
inline QString rolloutStatementFileName() { return QStringLiteral("info_v2_rollout.sig"); }

constexpr int rolloutStatementSize = 143;
// The share in hundredths of a percent: 10000 is every machine, 0 halts the release.
constexpr int fullRolloutShare = 10000;

struct RolloutStatement {
    QByteArray keyId;         // releaseKeyIdSize bytes
    QByteArray contentHash;   // SHA-256 of the uncompressed catalogue, as in a catalogue statement
    qint32 catalogueYear = 0;
    quint64 releaseNumber = 0;
    quint16 share = 0;        // 0 to fullRolloutShare
    quint64 sequence = 0;     // grows with every share signed for the release
    qint64 expiresAt = 0;     // seconds since 1970-01-01 UTC; invalid from this second on
};

enum class RolloutCheck {
    Valid,
    Missing,        // no rollout file: no rollout is in progress
    Malformed,      // wrong size, magic, format version, or a share above 100 %
    UnknownKey,
    BadSignature,
    OtherYear,
    Expired,
    Replayed,       // its sequence number is lower than one this machine has seen for the release
};

struct RolloutExpectation {
    qint32 catalogueYear = 0;
    qint64 now = 0;
    QMap<quint64, quint64> sequencesSeen;   // release number -> the highest sequence this machine has seen
};

// Fills in the key id and returns the statement's bytes; false with a text on failure.
bool signRolloutStatement(const ReleaseSigningKey& key, RolloutStatement statement, QByteArray* bytes,
                          QString* errorText);

// The fields of well-formed bytes, without any check of the signature: for the builder, which
// re-signs a share it finds in its own target folder. False for bytes that are not well formed.
bool decodeRolloutStatement(const QByteArray& bytes, RolloutStatement* statement);

// Checks the bytes as the updater does, in the order of RolloutCheck. True only for Valid; *statement
// holds the decoded fields once the signature verified.
bool verifyRolloutStatement(const QByteArray& bytes, const QList<QByteArray>& trustedKeys,
                            const RolloutExpectation& expected, RolloutCheck* reason,
                            RolloutStatement* statement = nullptr);

// The German text of a refusal, for the log line.
QString rolloutCheckText(RolloutCheck reason);

// The share as people write it: "10 %", "2,5 %".
QString rolloutShareText(quint16 share);

// This machine's place in the rollout of one release: 0 to 9999. The machine is in while its
// place is below the share. SHA-256 over the machine identity's bytes followed by the release
// number as 8 bytes big-endian; the first 8 bytes of the digest, big-endian, modulo 10000. The same
// machine keeps its place as the share grows; another release shuffles the machines anew.
int rolloutPlace(const QByteArray& machineIdentity, quint64 releaseNumber);
