#pragma once
#include "flow/installationlock.h"
#include "core/updatepolicy.h"

#include <QString>
#include <QStringList>

// What the main window reads from its process. Tests build windows for any folder layout with it.
struct StartupContext {
    QStringList arguments;     // program name first
    QString executableFolder;  // folder of the running updater
    QString serverHost;        // update server host, optionally with ":port"
    QString helpHost;          // help web site host
    int lockWaitMs = installationLockWaitSeconds * 1000; // for another run on the installation
    UpdatePolicy policy;       // the administrator's

    static StartupContext fromProcess();
};
