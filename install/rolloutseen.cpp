#include "install/rolloutseen.h"

#include "flow/rolloutrecord.h"
#include "install/targetwrite.h"

#include <QDebug>

bool recordRolloutsSeen(const UpdaterState& state)
{
    const QString folder = state.installationFolder();
    if (folder.isEmpty() || state.rolloutSequences.isEmpty())
        return true;
    const QMap<quint64, quint64> recorded = readRolloutRecord(folder);
    bool higher = false;
    for (auto it = state.rolloutSequences.cbegin(); it != state.rolloutSequences.cend(); ++it)
        higher = higher || it.value() > recorded.value(it.key(), 0);
    if (!higher)
        return true;
    const QString name = QStringLiteral("rolloutinfo.dat");
    const TargetWriteResult result = writeTargetFile(folder, name, rolloutRecordWith(recorded, state.rolloutSequences),
                                                     TargetTimes());
    if (result.failed == TargetStep::None)
        return true;
    qWarning().noquote() << "cannot record the rollout seen:" << folder + name << result.errorText;
    return false;
}
