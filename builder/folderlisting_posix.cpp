/*
 * Opens the folder with opendir and closes it at once; only whether the opening succeeds counts.
 */
#include "builder/folderlisting.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>

bool canListFolder(const QString& folder, QString* error)
{
    DIR* listing = opendir(QFile::encodeName(folder).constData());
    if (!listing) {
        *error = qt_error_string(errno);
        return false;
    }
    closedir(listing);
    return true;
}
