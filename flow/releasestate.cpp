/*
 * Keeps the highest release numbers seen and installed for each year and signing key, and works
 * out which recorded numbers still count once keys are revoked. fromText passes each entry it can
 * read through note, so the list stays sorted and without duplicates; toText writes it back, and
 * equality compares that text. knownReleaseState merges the installation's copy with the system's,
 * and holdingRecordLines and holdingFloor weigh such a state against the lines of the release
 * record. Only noteVerifiedInSystemState writes anything.
 */
#include "flow/releasestate.h"

#include "flow/releaserecord.h"
#include "flow/systemstate.h"
#include "core/regularfile.h"
#include "packages/releasestatement.h"
#include "packages/statementextension.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>
#include <tuple>

namespace {

constexpr qint64 maxStateSize = 64 * 1024;

QByteArray kindWord(StateKind kind)
{
    return kind == StateKind::Installed ? QByteArrayLiteral("installed") : QByteArrayLiteral("seen");
}

bool sameSlot(const StateEntry& a, const StateEntry& b)
{
    return a.kind == b.kind && a.year == b.year && a.keyId == b.keyId;
}

} // namespace

void ReleaseState::noteKeyListVersion(quint64 version)
{
    // The version only rises, so an older copy read or merged later cannot lower it.
    listVersion = qMax(listVersion, version);
}

void ReleaseState::note(StateKind kind, int year, quint64 release, const QByteArray& keyId)
{
    const StateEntry entry{kind, year, release, keyId};
    for (StateEntry& known : list) {
        if (sameSlot(known, entry)) {
            // A lower number changes nothing: after 42, noting 40 for the same kind, year and key
            // leaves 42.
            known.release = qMax(known.release, release);
            return;
        }
    }
    list.append(entry);
    // The fixed order gives equal states equal text, whatever order their entries were noted in;
    // operator== relies on that.
    std::sort(list.begin(), list.end(), [](const StateEntry& a, const StateEntry& b) {
        return std::tie(a.kind, a.year, a.keyId) < std::tie(b.kind, b.year, b.keyId);
    });
}

void ReleaseState::merge(const ReleaseState& other)
{
    noteKeyListVersion(other.listVersion);
    for (const StateEntry& entry : other.list)
        note(entry.kind, entry.year, entry.release, entry.keyId);
}

void ReleaseState::dropKeys(const QList<QByteArray>& revokedKeyIds)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const StateEntry& entry) { return revokedKeyIds.contains(entry.keyId); }),
               list.end());
}

quint64 ReleaseState::highestSeen(int year, const QList<QByteArray>& revokedKeyIds) const
{
    quint64 highest = 0;
    for (const StateEntry& entry : list) {
        if (entry.year == year && !revokedKeyIds.contains(entry.keyId))
            highest = qMax(highest, entry.release);
    }
    return highest;
}

QByteArray ReleaseState::toText(const QString& comment) const
{
    QByteArray text;
    // A line break inside the comment would start a line that fromText could take for an entry, so
    // it becomes a space.
    if (!comment.isEmpty())
        text += "# " + comment.toUtf8().replace('\n', ' ') + '\n';
    text += "keys " + QByteArray::number(listVersion) + '\n';
    for (const StateEntry& entry : list)
        text += kindWord(entry.kind) + ' ' + QByteArray::number(entry.year) + ' ' + QByteArray::number(entry.release)
            + ' ' + entry.keyId.toHex() + '\n';
    return text;
}

ReleaseState ReleaseState::fromText(const QByteArray& text)
{
    ReleaseState state;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        bool ok = false;
        if (fields.size() == 2 && fields.at(0) == "keys") {
            const quint64 version = fields.at(1).toULongLong(&ok);
            if (ok)
                state.noteKeyListVersion(version);
            continue;
        }
        // An unreadable line is skipped, as in "releaseinfo.dat".
        if (fields.size() != 4 || (fields.at(0) != "installed" && fields.at(0) != "seen"))
            continue;
        bool yearOk = false;
        const int year = fields.at(1).toInt(&yearOk);
        const quint64 release = fields.at(2).toULongLong(&ok);
        const QByteArray keyId = QByteArray::fromHex(fields.at(3));
        // fromHex skips characters that are not hex digits, so the id is turned back into hex and
        // compared with the field; otherwise a garbled id could pass as a whole one.
        if (yearOk && ok && keyId.size() == releaseKeyIdSize && keyId.toHex() == fields.at(3).toLower())
            state.note(fields.at(0) == "installed" ? StateKind::Installed : StateKind::Seen, year, release, keyId);
    }
    return state;
}

QString releaseStatePath(const QString& installationFolder)
{
    return installationFolder + QStringLiteral("releasestate.dat");
}

ReleaseState readInstallationState(const QString& installationFolder)
{
    QByteArray bytes;
    if (installationFolder.isEmpty()
        || readRegularFile(releaseStatePath(installationFolder), maxStateSize + 1, &bytes) != RegularFileStatus::Opened
        || bytes.size() > maxStateSize)
        return ReleaseState();
    return ReleaseState::fromText(bytes);
}

ReleaseState knownReleaseState(const QString& installationFolder)
{
    ReleaseState state = readInstallationState(installationFolder);
    if (!installationFolder.isEmpty())
        state.merge(ReleaseState::fromText(readSystemState(installationFolder)));
    return state;
}

QMap<int, quint64> holdingRecordLines(const QString& installationFolder, const ReleaseState& state,
                                      const QList<QByteArray>& revokedKeyIds, qint64 now)
{
    const quint64 possible = releaseNumberLimit(now + signingTimeToleranceSeconds);
    QMap<int, quint64> holding;
    if (installationFolder.isEmpty())
        return holding; // no installation: nothing recorded (a relative path would read the working folder's)
    const QMap<int, quint64> lines = recordedReleases(installationFolder);
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
        bool attributed = false;
        bool byValidKey = false;
        for (const StateEntry& entry : state.entries()) {
            // Year and number must both match for an entry to account for the line. Several keys
            // may have signed the same release, and one that is not revoked is enough to keep it.
            if (entry.kind != StateKind::Installed || entry.year != it.key() || entry.release != it.value())
                continue;
            attributed = true;
            byValidKey = byValidKey || !revokedKeyIds.contains(entry.keyId);
        }
        // A line whose signer is known stands or falls with its keys, whatever its number. If 900
        // is recorded for 2025 and the only installed entry 2025/900 is of a revoked key, the line
        // is dropped. Had that entry been removed from the state, the line would count as of
        // unknown signer and be judged by the clock's limit alone, so callers should pass a state
        // that still has its revoked entries.
        if (attributed ? byValidKey : it.value() <= possible)
            holding.insert(it.key(), it.value());
    }
    return holding;
}

quint64 holdingFloor(const QString& installationFolder, const ReleaseState& state,
                     const QList<QByteArray>& revokedKeyIds, qint64 now)
{
    quint64 floor = 0;
    for (const quint64 release : holdingRecordLines(installationFolder, state, revokedKeyIds, now))
        floor = qMax(floor, release);
    for (const StateEntry& entry : state.entries()) {
        // Entries of any year count, but those merely seen do not. With a holding line of 40,
        // installed entries of 45 (valid key) and 90 (revoked key) and a seen entry of 50, the
        // floor is 45.
        if (entry.kind == StateKind::Installed && !revokedKeyIds.contains(entry.keyId))
            floor = qMax(floor, entry.release);
    }
    return floor;
}

quint64 holdingRecordedRelease(const QString& installationFolder, int year, const VerifiedSigner& signer)
{
    // Without root keys there is no list of revoked keys to judge by, so the plain record line
    // counts.
    if (!signer.rooted)
        return recordedRelease(installationFolder, year);
    return holdingRecordLines(installationFolder, knownReleaseState(installationFolder), signer.revokedKeyIds,
                              QDateTime::currentSecsSinceEpoch())
        .value(year, 0);
}

void noteVerifiedInSystemState(const QString& installationFolder, int year, quint64 release,
                               const VerifiedSigner& signer)
{
    if (installationFolder.isEmpty() || !signer.rooted)
        return;
    // Starts from the system's copy alone, not from the merged state, so that nothing the
    // installation folder's file claims is carried over into the system's state.
    const ReleaseState known = ReleaseState::fromText(readSystemState(installationFolder));
    ReleaseState updated = known;
    updated.noteKeyListVersion(signer.keyListVersion);
    // Noted as seen, because at this point the release has been verified but not installed.
    updated.note(StateKind::Seen, year, release, signer.keyId);
    // Dropped after noting, so that no entry of a revoked key is left, not even one just added.
    updated.dropKeys(signer.revokedKeyIds);
    // Checking a known release again changes nothing and so causes no write.
    if (updated == known)
        return;
    QString errorText;
    // A run without the rights to write there (not root, not elevated) leaves it as it is.
    if (!writeSystemState(installationFolder, updated.toText(installationFolder), &errorText))
        qDebug().noquote() << "release state not noted in" << systemStateLocation(installationFolder) << errorText;
}
