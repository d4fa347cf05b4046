#include "flow/updaterstate.h"

#include "core/pathutil.h"

#include <QFileInfo>

QString UpdaterState::installationFolder() const
{
    QString folder = normalizedPath(executableFolder) + QLatin1String("../");
    if (mode == 3)
        folder += QLatin1String("../");
    // Canonical form: ".." and links resolved; empty when the folder does not exist.
    return normalizedPath(QFileInfo(folder).canonicalFilePath());
}
