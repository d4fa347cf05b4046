/*
 * Finds the program's folder through the /proc/self/exe link; a failed read gives an empty string.
 */
#include "core/executablefolder.h"

#include <QFileInfo>
#include <climits>
#include <unistd.h>

QString executableFolder()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return QString();
    // readlink writes no terminating null, so n limits the text.
    return QFileInfo(QString::fromLocal8Bit(buffer, int(n))).absolutePath();
}
