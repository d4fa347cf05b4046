#pragma once
#include "core/filelock.h"

#include <QString>
#include <functional>

class UpdateUi;

// One run per installation at a time. A run holds an exclusive lock on "kv_updater_2.lock" in the
// installation folder from its start to its end; the system drops it when the process ends, so a
// killed run never blocks the next one. A second run waits a short time for the first (an
// elevated restart overlaps its predecessor for a moment), then gives up.

// How long a second run waits for the first, by default.
constexpr int installationLockWaitSeconds = 10;

QString installationLockPath(const QString& installationFolder);

enum class InstallationLockResult {
    Locked,    // this run holds the installation
    Busy,      // another run held it for the whole wait; the user has been told
    NotLocked, // no lock file can be made there (no rights, no folder): the run goes on without
    Refused,   // something at the lock's name cannot be replaced by a lock file; the user has been told
};

// Takes the installation's lock into `lock`. While another run holds it, calls `waiting` once
// with the waiting line (naming the holder where the system can tell) and tries again until
// `waitMs` have passed; then shows the notice "anotherRun" through ui. Refused: shows the notice
// "lockRefused", naming the path and the reason.
InstallationLockResult lockInstallation(FileLock& lock, const QString& installationFolder, int waitMs, UpdateUi& ui,
                                        const std::function<void(const QString& line)>& waiting = {});

// The line a run without a window prints while it waits; with the lock's holder where known.
QString installationLockWaitingText(int waitMs, const FileLockHolder& holder = FileLockHolder());
