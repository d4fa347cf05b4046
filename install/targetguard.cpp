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

// Qt 5 takes a Windows shortcut for a link as well (isSymLink) and resolves it in canonicalFilePath:
// only symbolic links and junctions are links of the file system.
bool isFileSystemLink(const QFileInfo& info)
{
    return info.isSymbolicLink() || info.isJunction();
}

// Every existing folder on the way must stay inside once links are resolved: a write through a
// linked folder would land outside. The last part of a file is left as it is, since the write
// replaces whatever is there. resolved receives the full path with every link on the way replaced
// by its canonical target.
bool existingPartsStayInside(const QString& folder, const QString& relativePath, TargetKind kind,
                             QString* resolved, QString* reason)
{
    QString path = folder;
    path.chop(1);
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    const int resolvedParts = kind == TargetKind::File ? parts.size() - 1 : parts.size();
    for (int i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        if (i == resolvedParts)
            break;
        const QFileInfo info(path);
        if (isFileSystemLink(info)) {
            // Not the link's own canonicalFilePath: on Windows it also resolves shortcuts, not junctions.
            path = QFileInfo(info.symLinkTarget()).canonicalFilePath();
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

bool resolveTarget(const QString& installationFolder, const QString& relativePath, TargetKind kind,
                   QString* target, QString* reason, QString* linkFreePath)
{
    target->clear();
    if (installationFolder.isEmpty() || !installationFolder.endsWith(QLatin1Char('/')))
        return refuse(reason, InstallTexts::tr("kein Installationsordner"));
    if (!isSafeTargetPath(relativePath))
        return refuse(reason, InstallTexts::tr("unzulässiger Pfad"));
    QString resolved;
    if (!existingPartsStayInside(installationFolder, relativePath, kind, &resolved, reason))
        return false;
    *target = installationFolder + relativePath;
    if (linkFreePath)
        *linkFreePath = resolved.mid(installationFolder.size());
    return true;
}
