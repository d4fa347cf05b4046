#pragma once
#include "app/mainwindow.h"
#include "install/installwriter.h"

#include <QDir>
#include <QTemporaryDir>
#include <memory>

// A folder layout as installed: <root>/install/ holds the installation, <root>/install/updater/ the
// updater (and <root>/install/updater/new/ a new updater for mode 3).
struct WindowFixture {
    QTemporaryDir root;
    // How long a window waits for another run on its installation.
    int lockWaitMs = installationLockWaitSeconds * 1000;
    // The administrator's policy the window starts with.
    UpdatePolicy policy;
    QString installFolder() const { return root.path() + "/install/"; }
    QString updaterFolder() const { return root.path() + "/install/updater"; }

    WindowFixture() { QDir().mkpath(updaterFolder() + "/new"); }

    // Closed port: every server download fails at once with "connection refused".
    static QString unreachableHost() { return QStringLiteral("127.0.0.1:1"); }

    std::unique_ptr<MainWindow> open(const QStringList& options, const QString& serverHost = unreachableHost(),
                                     const QString& exeFolder = QString()) const
    {
        StartupContext context;
        context.arguments = QStringList{QStringLiteral("kv_updater_2")} + options;
        context.executableFolder = exeFolder.isEmpty() ? updaterFolder() : exeFolder;
        context.serverHost = serverHost;
        context.helpHost = QStringLiteral("help.example.test");
        context.lockWaitMs = lockWaitMs;
        context.policy = policy;
        return std::make_unique<MainWindow>(context);
    }
};

// Writes the installation as "Update starten" does after its confirmations: the window's 64-bit
// choice, no beta, the certificate flag set.
inline InstallResult writeFromWindow(MainWindow& window, int edition)
{
    InstallSettings settings;
    settings.edition = edition;
    settings.bit64 = window.updateUi().choice().bit64;
    const InstallResult result = writeInstallation(window.updaterState(), window.updateUi(), settings);
    forgetInstalled(window.updaterState(), result.installed); // as the window does with the result
    return result;
}
