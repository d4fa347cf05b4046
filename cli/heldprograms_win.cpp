/*
 * Lists the processes whose program lies inside the installation but outside the excluded folder,
 * by comparing the start of each image's path.
 */
#include "cli/heldprograms.h"

#include "install/winapi_win.h"

#include <QCoreApplication>
#include <QDir>

QStringList heldPrograms(const QString& installationFolder, const QString& excludedFolder)
{
    QStringList held;
    const std::uint32_t own = std::uint32_t(QCoreApplication::applicationPid());
    for (const winapi::ProcessImage& image : winapi::runningProcessImages()) {
        if (image.pid == own)
            continue;
        // Both folders come with "/" separators, so a path still holding backslashes would match
        // neither of them.
        const QString program = QDir::fromNativeSeparators(QString::fromStdWString(image.path));
        // Paths on Windows differ in case only when they name the same file.
        if (!program.startsWith(installationFolder, Qt::CaseInsensitive)
            || program.startsWith(excludedFolder, Qt::CaseInsensitive))
            continue;
        held.append(QString::number(image.pid) + QLatin1Char(' ') + program);
    }
    return held;
}
