#pragma once
#include "core/logline.h"

#include <QSet>
#include <QString>

// The folders of the installation (relative, link free; "" the installation folder itself) whose
// entries a run changed or relies on, made durable together.
class TouchedFolders
{
public:
    // Records the folder and those on its way, the installation folder included.
    void touch(const QString& linkFreeFolder);
    // Only the installation folder is left.
    void keepOnlyTheInstallationFolder();
    // Syncs each, deepest first and the installation folder last; on the first failure appends
    // its red line to log and returns false.
    bool sync(const QString& installationFolder, LogText& log) const;

private:
    QSet<QString> folders;
};
