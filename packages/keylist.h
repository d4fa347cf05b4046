#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

// The key list: which release keys are valid and which are revoked, with a version that only
// grows, signed by k of the n root keys built into the updater. The root keys stay offline; a new
// list revokes a leaked release key and names its successor. Byte layout: docs/release-keys.md.

inline QString keyListFileName() { return QStringLiteral("keys_v2.bin"); }
inline QString archiveKeyListPath(const QString& archivePath) { return archivePath + QStringLiteral(".keys"); }

// The largest list: 255 valid keys, 255 revoked ids and 255 signatures fit.
constexpr int maxKeyListSize = 32 * 1024;
constexpr int maxKeyListEntries = 255;

struct KeyListSignature {
    QByteArray rootKeyId;   // releaseKeyIdSize bytes: the id of the root key that made it
    QByteArray signature;   // 64 bytes, over the list's signed part
};

struct KeyList {
    quint64 version = 0;
    QList<QByteArray> validKeys;     // raw 32-byte Ed25519 public keys of the release keys
    QList<QByteArray> revokedKeyIds; // key ids (releaseKeyId) of release keys that are revoked
    QList<KeyListSignature> signatures;
};

enum class KeyListCheck {
    Valid,
    Missing,       // no list, or an empty file
    Malformed,     // wrong magic, format version or size; a key both valid and revoked, or twice
    TooFewSignatures, // fewer distinct root keys than the threshold signed it
};

// The bytes the root keys sign: everything before the signature count.
QByteArray keyListSignedPart(const KeyList& list);
// The whole file.
QByteArray encodeKeyList(const KeyList& list);
// Decodes without checking any signature; false for a file that is not a well-formed list.
bool decodeKeyList(const QByteArray& bytes, KeyList* list);

// Decodes the list and counts the distinct root keys whose signature verifies; Valid when at
// least threshold did (a threshold below 1 counts as 1).
KeyListCheck verifyKeyList(const QByteArray& bytes, const QList<QByteArray>& rootKeys, int threshold,
                           KeyList* list = nullptr);

QString keyListCheckText(KeyListCheck reason);
