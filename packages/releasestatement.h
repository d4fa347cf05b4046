#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

// A signed release statement: a small binary file that binds one release's content (the catalogue
// that "info_v2.bin" names, or one offline archive) to its catalogue year, a release number that
// only grows and an expiry time, signed with Ed25519 by the release key. Byte layout: see
// docs/release-statement.md.

inline QString cataloguePointerStatementName() { return QStringLiteral("info_v2.sig"); }
inline QString archiveStatementPath(const QString& archivePath) { return archivePath + QStringLiteral(".sig"); }

constexpr int releaseStatementSize = 134;
constexpr int releaseKeyIdSize = 8;
constexpr int releaseContentHashSize = 32;
constexpr int releasePublicKeySize = 32;

enum class StatementSubject : quint8 {
    CataloguePointer = 1,   // content hash: SHA-256 of the uncompressed catalogue the pointer names
    OfflineArchive = 2,     // content hash: SHA-256 of the whole archive file
};

struct ReleaseStatement {
    StatementSubject subject = StatementSubject::CataloguePointer;
    QByteArray keyId;         // releaseKeyIdSize bytes
    QByteArray contentHash;   // releaseContentHashSize bytes
    qint32 catalogueYear = 0;
    quint64 releaseNumber = 0;
    qint64 expiresAt = 0;     // seconds since 1970-01-01 UTC; invalid from this second on
};

// Why a statement was refused; Valid when it was accepted.
enum class StatementCheck {
    Valid,
    Missing,        // no statement (not on the server, no sidecar, or an empty file)
    Malformed,      // wrong size, magic, format version or subject
    UnknownKey,     // no trusted key has the statement's key id
    BadSignature,   // the signature does not verify with that key
    OtherContent,   // valid, but for another pointer or archive
    OtherYear,      // valid, but for another catalogue year
    Expired,        // valid, but its expiry time has passed
};

// What the reader expects the statement to say.
struct StatementExpectation {
    StatementSubject subject = StatementSubject::CataloguePointer;
    QByteArray contentHash;
    std::optional<qint32> catalogueYear;   // unset: any year (the archive's hash binds its year)
    qint64 now = 0;                        // seconds since 1970-01-01 UTC
};

// First releaseKeyIdSize bytes of the SHA-256 of the raw 32-byte public key.
QByteArray releaseKeyId(const QByteArray& rawPublicKey);

// The 32 bytes that a canonical pointer ("<64 lowercase hex digits>.bin", nothing else) names;
// empty for any other pointer text, which no statement can then match.
QByteArray cataloguePointerHash(const QByteArray& pointerBytes);

// Trusted public keys as configured: base64 of raw 32-byte Ed25519 keys, separated by spaces,
// commas or semicolons. Entries that are not such keys are skipped and named in *rejected.
QList<QByteArray> parseTrustedKeys(const QString& text, QStringList* rejected = nullptr);

// An Ed25519 private key read from a PEM file.
class ReleaseSigningKey
{
public:
    ReleaseSigningKey();
    ~ReleaseSigningKey();
    ReleaseSigningKey(const ReleaseSigningKey&) = delete;
    ReleaseSigningKey& operator=(const ReleaseSigningKey&) = delete;

    bool load(const QString& pemPath, QString* errorText);
    bool isLoaded() const;
    QByteArray publicKey() const;   // raw 32 bytes
    // Fills in the key id and returns the statement's bytes; false with a text on failure.
    bool sign(ReleaseStatement statement, QByteArray* bytes, QString* errorText) const;
    // The 64-byte Ed25519 signature over message (for the other signed files of a release).
    bool signBytes(const QByteArray& message, QByteArray* signature, QString* errorText) const;

private:
    struct Key;
    std::unique_ptr<Key> d;
};

// Reads and verifies statement bytes against the trusted keys and the expectation. True only for
// Valid; *reason says why otherwise; *statement holds the decoded fields once the signature verified.
bool verifyReleaseStatement(const QByteArray& bytes, const QList<QByteArray>& trustedKeys,
                            const StatementExpectation& expected, StatementCheck* reason,
                            ReleaseStatement* statement = nullptr);

// Whether signature (64 bytes) is the Ed25519 signature of publicKey (32 raw bytes) over message.
bool ed25519Verifies(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

// The German text of a refusal, for log lines and boxes.
QString statementCheckText(StatementCheck reason);
