#include "install/freespace.h"

#include "install/targetguard.h"
#include "install/undofiles.h"
#include "install/undostore.h"

#include <QFileInfo>

FreeSpace freeSpaceOfRun(const UpdaterState& state, const QString& installationFolder, bool keepsOldBodies)
{
    FreeSpace space;
    space.available = undoFreeBytes(installationFolder);
    if (space.available < 0)
        return space;
    space.available += undoStoreKeptBytes(installationFolder);
    const bool copies = keepsOldBodies && !undoVolumeHasHardLinks(installationFolder);
    constexpr qint64 block = 4096;
    space.needed = qint64(1) << 20; // the records and the journal
    qint64 largest = 0;
    for (auto it = state.stagedFileMap.cbegin(); it != state.stagedFileMap.cend(); ++it) {
        const CatalogueEntry& entry = state.catalogue.entry(it->componentIndex, it->fileIndex);
        if (!it->needed || entry.isFolder())
            continue;
        const qint64 size = (entry.size + block - 1) / block * block + block;
        // An estimate: the look opens nothing, the write checks the path again.
        QString target;
        const QFileInfo installed(resolveTarget(installationFolder, entry.targetPath, TargetKind::File, &target)
                                      ? target : QString());
        const qint64 old = installed.isFile() && !installed.isSymLink() ? installed.size() : 0;
        space.needed += keepsOldBodies ? size + (copies ? old : 0) : qMax<qint64>(0, size - old);
        largest = qMax(largest, size);
    }
    if (!keepsOldBodies)
        space.needed += largest;
    return space;
}
