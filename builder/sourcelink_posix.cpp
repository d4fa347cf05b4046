/*
 * Leaves both questions about links to QFileInfo, whose canonical path is empty for a missing
 * target.
 */
#include "builder/sourcelink.h"

#include <QFileInfo>

bool isFileSystemLink(const QFileInfo& entry)
{
    return entry.isSymLink();
}

QString finalPathOf(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}
