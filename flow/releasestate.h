#pragma once
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// With root keys (docs/release-keys.md) the updater remembers, per installation, the highest key
// list version and, per catalogue year and release key, the highest release installed and the
// highest one verified. It keeps this twice: in "releasestate.dat" beside "releaseinfo.dat", and
// in the system's state (systemstate.h), which the installation's users cannot write; the higher of
// both counts. Knowing the key of each number is what lets a revocation take back the floors that
// a leaked key set (fast-forward).

// The signer of the release last verified, as the installation records it.
struct VerifiedSigner {
    bool rooted = false;              // verified under root keys; false: nothing of this is recorded
    QByteArray keyId;                 // the release key's id
    quint64 keyListVersion = 0;       // the version of the key list it was valid in
    QList<QByteArray> revokedKeyIds;  // that list's revoked keys
};

enum class StateKind { Installed, Seen };

struct StateEntry {
    StateKind kind = StateKind::Seen;
    int year = 0;
    quint64 release = 0;
    QByteArray keyId;
};

class ReleaseState
{
public:
    quint64 keyListVersion() const { return listVersion; }
    const QList<StateEntry>& entries() const { return list; }
    bool isEmpty() const { return listVersion == 0 && list.isEmpty(); }

    void noteKeyListVersion(quint64 version);
    // Keeps the highest release per kind, year and key.
    void note(StateKind kind, int year, quint64 release, const QByteArray& keyId);
    void merge(const ReleaseState& other);
    // Entries of revoked keys count no more; they are not written again either.
    void dropKeys(const QList<QByteArray>& revokedKeyIds);

    // The highest release of the year verified or installed, by keys that are not revoked.
    quint64 highestSeen(int year, const QList<QByteArray>& revokedKeyIds) const;

    // Text: "keys V", "installed Y R ID", "seen Y R ID" lines; "#" lines are comments.
    QByteArray toText(const QString& comment) const;
    static ReleaseState fromText(const QByteArray& text);

    bool operator==(const ReleaseState& other) const { return toText(QString()) == other.toText(QString()); }
    bool operator!=(const ReleaseState& other) const { return !(*this == other); }

private:
    quint64 listVersion = 0;
    QList<StateEntry> list;
};

QString releaseStatePath(const QString& installationFolder);

// The installation's copy (a file that is not a regular one, or one larger than 64 KiB, is none).
ReleaseState readInstallationState(const QString& installationFolder);
// Both copies, merged.
ReleaseState knownReleaseState(const QString& installationFolder);

// The lines of "releaseinfo.dat" that still hold: a line recorded for a release of a revoked key
// does not, nor a line of unknown signer (an older updater wrote it) whose number lies beyond any
// number a statement may carry now (releaseNumberLimit of the clock plus its tolerance).
QMap<int, quint64> holdingRecordLines(const QString& installationFolder, const ReleaseState& state,
                                      const QList<QByteArray>& revokedKeyIds, qint64 now);

// The floor under root keys: the highest of the holding lines and of the installed entries of keys
// that are not revoked.
quint64 holdingFloor(const QString& installationFolder, const ReleaseState& state,
                     const QList<QByteArray>& revokedKeyIds, qint64 now);

// The release recorded for the year that still holds for this signer's key list (as
// recordedRelease without root keys).
quint64 holdingRecordedRelease(const QString& installationFolder, int year, const VerifiedSigner& signer);

// Adds a verified release and its list's version to the system's copy, when this run may write it.
void noteVerifiedInSystemState(const QString& installationFolder, int year, quint64 release,
                               const VerifiedSigner& signer);
