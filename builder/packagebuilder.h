#pragma once
#include "builder/releasesigning.h"
#include "builder/rolloutpublish.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// How a build runs. The defaults are those of mode 1 in the updater.
struct BuildOptions {
    int workerCount = 0;                   // hashing and compressing threads; 0 = one per core
    qint64 byteBudget = 512ll << 20;       // bytes in flight between the walk and the writer
    std::optional<QString> targetFolder;   // replaces "trgdir" when set
    std::optional<QString> archivePath;    // replaces "trgfile" when set (empty = no archive)
    // Signs the release: "info_v2.sig" beside "info_v2.bin", "<archive>.sig" beside the archive.
    std::optional<ReleaseSigning> signing;
    // With signing: a share below 100 % publishes the release to that share only (packages/rolloutpublish.h).
    std::optional<RolloutOptions> rollout;
    // Target folders of earlier releases: a file whose target path had another body there also
    // gets a delta payload "<new sha>.from.<old sha>.bin" against it, listed under "deltas".
    QStringList previousFolders;
    // Every failure as one line, also the ones the debug output does not report.
    std::function<void(const QString& message)> failureSink;
    // What does not stop the build but may be a mistake: a "srcdir" that is not found.
    std::function<void(const QString& message)> warningSink;
    // Progress lines: one per component and one at the end.
    std::function<void(const QString& message)> progressSink;
};

// Mode 1: turns the release folders named by the builder configuration into payload files, the
// catalogue body file, "info_v2.bin", optionally an offline archive, and the build log "log.txt".
// When the configuration names an archive, offlineArchivePath is set to it as soon as it is read.
// Failures are written to the debug output; nothing is thrown.
bool buildUpdateFiles(const QString& configurationPath, QString& offlineArchivePath,
                      const BuildOptions& options = {});
