/*
 * Renames a folder with the kernel refusing an existing target, and falls back to a separate look
 * and rename(2) where that flag is not supported.
 */
#include "install/folderrename.h"

#include "install/winhelpers.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <sys/stat.h>

bool renameFolder(const QString& from, const QString& to, QString* reason)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without the no-replace flag: rename(2) would replace an empty target folder.
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat status;
        // lstat also finds a dangling link at the target. Its success leaves errno alone, so
        // EEXIST is set to replace the earlier EINVAL or ENOSYS.
        if (lstat(target.constData(), &status) == 0)
            errno = EEXIST;
        else if (std::rename(source.constData(), target.constData()) == 0)
            return true;
    }
    *reason = lastErrorText();
    return false;
}
