#include "targetguard.h"

#include "targetpath.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("TargetGuard", text);
}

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
bool existingPartsStayInside(const QString& folder, const QString& relativePath, QString* reason)
{
    QString path = folder;
    path.chop(1);
    for (const QString& part : relativePath.split(QLatin1Char('/'))) {
        path += QLatin1Char('/') + part;
        const QFileInfo info(path);
        if (info.isSymLink()) {
            if (!isInside(folder, info.canonicalFilePath()))
                return refuse(reason, tr("Verknüpfung nach außerhalb"));
        } else if (!info.exists()) {
            return true;
        }
    }
    return true;
}

} // namespace

bool resolveTarget(const QString& installationFolder, const QString& relativePath,
                   QString* target, QString* reason)
{
    target->clear();
    if (installationFolder.isEmpty() || !installationFolder.endsWith(QLatin1Char('/')))
        return refuse(reason, tr("kein Installationsordner"));
    if (!isSafeTargetPath(relativePath))
        return refuse(reason, tr("unzulässiger Pfad"));
    if (!existingPartsStayInside(installationFolder, relativePath, reason))
        return false;
    *target = installationFolder + relativePath;
    return true;
}
