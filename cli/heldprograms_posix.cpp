/*
 * Finds running programs by walking the numeric folders of /proc and comparing the target of each
 * exe link with the two folders. The test is a plain prefix match, so the trailing "/" matters:
 * "/opt/app/" does not match "/opt/app2/run".
 */
#include "cli/heldprograms.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

QStringList heldPrograms(const QString& installationFolder, const QString& excludedFolder)
{
    QStringList held;
    const QString own = QString::number(getpid());
    // /proc/<pid>/exe names the program each process runs; others' links may be unreadable.
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        bool numeric = false;
        pid.toUInt(&numeric);
        if (!numeric || pid == own)
            continue;
        const QString program = QFileInfo(QStringLiteral("/proc/") + pid + QStringLiteral("/exe")).symLinkTarget();
        // A process whose link gives no target is left out, so the list may be incomplete.
        if (program.isEmpty() || !program.startsWith(installationFolder) || program.startsWith(excludedFolder))
            continue;
        held.append(pid + QLatin1Char(' ') + program);
    }
    return held;
}
