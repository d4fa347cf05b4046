/*
 * Gathers folder paths in a set as they are touched and later flushes each through
 * syncTargetFolder, stopping at the first failure. Duplicates vanish in the set, and sync leaves
 * it unchanged, so a later call flushes the same folders again.
 */
#include "install/touchedfolders.h"

#include "install/installtexts.h"
#include "install/targetwrite.h"

#include <QStringList>

#include <algorithm>

void TouchedFolders::touch(const QString& linkFreeFolder)
{
    QString prefix;
    folders.insert(prefix);
    // For "a/b" the set gains "a" and "a/b", beside the empty path put in before the loop.
    for (const QString& part : linkFreeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('/') + part;
        folders.insert(prefix);
    }
}

void TouchedFolders::keepOnlyTheInstallationFolder()
{
    folders = {QString()};
}

bool TouchedFolders::sync(const QString& installationFolder, LogText& log) const
{
    QStringList ordered = folders.values();
    // The empty path gets depth 0; at depth 1 it would tie with "a" and sort before it. The order
    // is "a/b", "a", "".
    std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) {
        const int depthA = a.isEmpty() ? 0 : a.count(QLatin1Char('/')) + 1;
        const int depthB = b.isEmpty() ? 0 : b.count(QLatin1Char('/')) + 1;
        return depthA != depthB ? depthA > depthB : a < b;
    });
    for (const QString& relative : qAsConst(ordered)) {
        const TargetWriteResult result = syncTargetFolder(installationFolder, relative);
        if (result.failed != TargetStep::None) {
            appendLogLine(log, LogLine::Error, InstallTexts::tr("Fehler beim Schreiben des Ordners auf den Datenträger:"),
                          relative.isEmpty() ? installationFolder : installationFolder + relative + QLatin1Char('/'),
                          result.errorText);
            return false;
        }
    }
    return true;
}
