/*
 * Compares the accepted sequences with those on record and rewrites the record only when at least
 * one of them is higher.
 */
#include "install/rolloutseen.h"

#include "flow/rolloutrecord.h"
#include "install/targetwrite.h"

#include <QDebug>

bool recordRolloutsSeen(const QString& folder, const QMap<quint64, quint64>& sequences)
{
    if (folder.isEmpty() || sequences.isEmpty())
        return true;
    const QMap<quint64, quint64> recorded = readRolloutRecord(folder);
    bool higher = false;
    // A release not yet on record counts as 0, so sequence 5 for it is higher, while sequence 0
    // alone causes no write.
    for (auto it = sequences.cbegin(); it != sequences.cend(); ++it)
        higher = higher || it.value() > recorded.value(it.key(), 0);
    if (!higher)
        return true;
    const QString name = QStringLiteral("rolloutinfo.dat");
    const TargetWriteResult result = writeTargetFile(folder, name, rolloutRecordWith(recorded, sequences),
                                                     TargetTimes());
    if (result.failed == TargetStep::None)
        return true;
    qWarning().noquote() << "cannot record the rollout seen:" << folder + name << result.errorText;
    return false;
}
