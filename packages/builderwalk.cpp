#include "builderwalk.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>

bool CBuilderWalk::walk(const QString& folder, const Visitor& visit)
{
    QStringList ancestors{QFileInfo(folder).canonicalFilePath()};
    return walkFolder(folder, ancestors, visit);
}

bool CBuilderWalk::walkFolder(const QString& folder, QStringList& ancestors, const Visitor& visit)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QString path = folder + it.fileName();
        const QFileInfo info(path);
        if (!visit(path, info))
            return false;
        if (!info.isDir())
            continue;
        const QString canonical = info.canonicalFilePath();
        if (ancestors.contains(canonical)) {
            qDebug() << "link loop not followed:" << path;
            continue;
        }
        ancestors.append(canonical);
        const bool goOn = walkFolder(path + QLatin1Char('/'), ancestors, visit);
        ancestors.removeLast();
        if (!goOn)
            return false;
    }
    return true;
}
