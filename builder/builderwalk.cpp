/*
 * Recurses through a folder tree, handing each entry to the visitor before any descent into it.
 * The visitor's answer, the folder test and the chain of canonical ancestors decide whether the
 * descent happens. A false from any depth passes straight up and ends the whole walk.
 */
#include "builder/builderwalk.h"

#include "builder/builderlogging.h"
#include "builder/folderlisting.h"

#include <QDir>
#include <QDirIterator>

bool CBuilderWalk::walk(const QString& folder, const Visitor& visit, Failure* failure)
{
    if (!QFileInfo(folder).isDir())
        return true;
    QStringList ancestors{QFileInfo(folder).canonicalFilePath()};
    return walkFolder(folder, ancestors, visit, failure);
}

bool CBuilderWalk::walkFolder(const QString& folder, QStringList& ancestors, const Visitor& visit, Failure* failure)
{
    QString error;
    // QDirIterator reports no errors, so an unreadable folder would look empty.
    if (!canListFolder(folder, &error)) {
        failure->folder = folder.endsWith(QLatin1Char('/')) ? folder.chopped(1) : folder;
        failure->error = error;
        return false;
    }
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QString path = folder + it.fileName();
        const QFileInfo info(path);
        const Next next = visit(path, info);
        if (next == Next::Stop)
            return false;
        if (next == Next::DoNotEnter || !isFolder(info))
            continue;
        const QString canonical = info.canonicalFilePath();
        // Only the current chain is compared, so a folder reached through two sibling links is
        // walked under both paths.
        if (ancestors.contains(canonical)) {
            qCDebug(kvBuilder) << "link loop not followed:" << path;
            continue;
        }
        ancestors.append(canonical);
        const bool goOn = walkFolder(path + QLatin1Char('/'), ancestors, visit, failure);
        ancestors.removeLast();
        if (!goOn)
            return false;
    }
    return true;
}
