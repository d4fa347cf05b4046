#include "flow/targetpath.h"

#include "core/pathutil.h"

#include <QStringList>

namespace {
bool startsWithDriveLetter(const QString& path)
{
    return path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter();
}
}

bool isSafeTargetPath(const QString& targetPath)
{
    if (targetPath.isEmpty() || targetPath.contains(QLatin1Char('\\')) || startsWithDriveLetter(targetPath))
        return false;
    // A leading or trailing "/" and "//" show up as empty segments. (Views: the search checks every
    // entry, so no segment is copied.)
    for (const QStringRef& segment : targetPath.splitRef(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
        // The writer's temporary names; an entry of such a name would be taken for one.
        if (hasTemporaryFileSuffix(QStringView(segment)))
            return false;
    }
    return true;
}

bool fullTargetPath(const QString& installationFolder, const QString& targetPath, QString* fullPath)
{
    if (installationFolder.isEmpty() || !isSafeTargetPath(targetPath))
        return false;
    *fullPath = installationFolder + targetPath;
    return true;
}
