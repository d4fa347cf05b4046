#include "install/targetguard.h"

#include "flow/targetpath.h"
#include "install/installtexts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace {

bool refuse(QString* reason, const QString& why)
{
    if (reason)
        *reason = why;
    return false;
}

bool isInside(const QString& folder, const QString& canonicalPath)
{
    return !canonicalPath.isEmpty() && QString(canonicalPath + QLatin1Char('/')).startsWith(folder);
}

// Every existing part of the path, the target included, must stay inside once links are resolved:
// a write through a linked folder, or a change of mode through a linked file, would land outside.
// resolved receives the full path with every link replaced by its canonical target.
bool existingPartsStayInside(const QString& folder, const QString& relativePath, QString* resolved,
                             QString* reason)
{
    QString path = folder;
    path.chop(1);
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        const QFileInfo info(path);
        if (info.isSymLink()) {
            path = info.canonicalFilePath();
            if (!isInside(folder, path))
                return refuse(reason, InstallTexts::tr("Verknüpfung nach außerhalb"));
        } else if (!info.exists()) {
            for (int rest = i + 1; rest < parts.size(); ++rest)
                path += QLatin1Char('/') + parts.at(rest);
            break;
        }
    }
    *resolved = path;
    return true;
}

} // namespace

bool resolveTarget(const QString& installationFolder, const QString& relativePath,
                   QString* target, QString* reason, QString* linkFreePath)
{
    target->clear();
    if (installationFolder.isEmpty() || !installationFolder.endsWith(QLatin1Char('/')))
        return refuse(reason, InstallTexts::tr("kein Installationsordner"));
    if (!isSafeTargetPath(relativePath))
        return refuse(reason, InstallTexts::tr("unzulässiger Pfad"));
    QString resolved;
    if (!existingPartsStayInside(installationFolder, relativePath, &resolved, reason))
        return false;
    *target = installationFolder + relativePath;
    if (linkFreePath)
        *linkFreePath = resolved.mid(installationFolder.size());
    return true;
}
