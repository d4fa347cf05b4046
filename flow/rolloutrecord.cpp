/*
 * Reads the rollout sequence numbers recorded in an installation folder and builds the record's
 * next content from recorded and newly seen ones. Nothing here writes to disk: rolloutRecordWith
 * only returns the bytes. Reading and merging both keep the higher sequence when a release occurs
 * twice.
 */
#include "flow/rolloutrecord.h"

#include "core/regularfile.h"

namespace {
constexpr int maxRecordSize = 64 * 1024;
}

QString rolloutRecordPath(const QString& installationFolder)
{
    // The name is appended directly, so the folder must end with a separator.
    return installationFolder + QStringLiteral("rolloutinfo.dat");
}

QMap<quint64, quint64> readRolloutRecord(const QString& installationFolder)
{
    QMap<quint64, quint64> sequences;
    if (installationFolder.isEmpty())
        return sequences;
    QByteArray bytes;
    // Asking for one byte over the limit lets an oversized file show by its size; it is then
    // ignored whole, not used in part.
    if (readRegularFile(rolloutRecordPath(installationFolder), maxRecordSize + 1, &bytes) != RegularFileStatus::Opened
        || bytes.size() > maxRecordSize)
        return sequences;
    for (const QByteArray& line : bytes.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        bool releaseOk = false, sequenceOk = false;
        // Without exactly two fields both flags stay false, which also skips the empty piece after
        // the last LF.
        const quint64 release = fields.size() == 2 ? fields.at(0).toULongLong(&releaseOk) : 0;
        const quint64 sequence = fields.size() == 2 ? fields.at(1).toULongLong(&sequenceOk) : 0;
        if (releaseOk && sequenceOk)
            sequences.insert(release, qMax(sequence, sequences.value(release, 0)));
    }
    return sequences;
}

QByteArray rolloutRecordWith(const QMap<quint64, quint64>& recorded, const QMap<quint64, quint64>& seen)
{
    // QMap sorts by key, so begin() is the lowest release number: of 33 releases the lowest goes
    // and 32 stay.
    QMap<quint64, quint64> merged = recorded;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        merged.insert(it.key(), qMax(it.value(), merged.value(it.key(), 0)));
    // Only the newest releases are rolled out still; an old one's share no longer matters.
    while (merged.size() > rolloutRecordReleases)
        merged.erase(merged.begin());
    QByteArray bytes;
    for (auto it = merged.cbegin(); it != merged.cend(); ++it)
        bytes += QByteArray::number(it.key()) + ' ' + QByteArray::number(it.value()) + '\n';
    return bytes;
}
