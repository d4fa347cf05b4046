#pragma once
#include "core/commandline.h"
#include "core/editions.h"
#include "core/filelock.h"
#include "core/updatepolicy.h"
#include "flow/componentdefaults.h"
#include "flow/installationlock.h"
#include "flow/updaterstate.h"
#include "flow/updatesearch.h"
#include "install/currentrelease.h"
#include "install/installwriter.h"
#include "install/startup.h"
#include "scriptedui.h"
#include "transfer/downloader.h"

#include <QDir>
#include <QObject>
#include <QTemporaryDir>
#include <memory>

// The updater started on an installation as the window starts it, without the window: the command
// line read, the installation locked, the start-up run and the user's choice as the window's boxes
// start out. Suites of the layers below the window run their steps on its state and scripted user
// (header only: a suite that uses it links kv_install and kv_scriptedui).
struct UpdaterWithoutWindow {
    QObject owner; // of the network access
    UpdaterState state;
    ScriptedUi ui;
    FileLock lock;
    InstallationLockResult locked = InstallationLockResult::NotLocked;
    StartupResult started;
    // What the start-up asked or told, before ui forgot it.
    QList<ScriptedUi::Seen> startupMessages;
    int startupUnexpected = 0;
    // The window's own question whether to read an offline archive, once for each time it was
    // asked: true when the server's release was refused, false when there was no connection.
    // This user declines it.
    QList<bool> archiveQuestions;
    // The components the window would give a box, shown or hidden; none without a catalogue.
    int listedComponents = 0;

    QStringList startupTitles() const
    {
        QStringList titles;
        for (const ScriptedUi::Seen& seen : startupMessages)
            titles << seen.title;
        return titles;
    }
    QStringList startupTexts() const
    {
        QStringList texts;
        for (const ScriptedUi::Seen& seen : startupMessages)
            texts << seen.text;
        return texts;
    }

    // Runs the start-up; the answers already given to ui are for its messages. Afterwards ui keeps
    // the start-up's log, the window's button states and choice, and no answers or messages.
    void start(const QStringList& arguments, const QString& executableFolder, const QString& serverHost,
               int lockWaitMs, const UpdatePolicy& policy)
    {
        state.network = sharedAccessManager(&owner);
        state.executableFolder = executableFolder;
        state.serverHost = serverHost;
        state.helpHost = QStringLiteral("help.example.test");
        state.policy = policy;
        const CommandLineValues values = parseCommandLine(arguments);
        state.mode = values.mode;
        state.offlineArchivePath = values.offlineArchivePath;
        state.callerProcessId = values.callerProcessId;
        locked = lockInstallation(lock, state.installationFolder(), lockWaitMs, ui);
        if (locked == InstallationLockResult::Locked || locked == InstallationLockResult::NotLocked) {
            StartupOptions options;
            options.bitOption = values.bit64;
            options.productValue = values.productValue;
            // The window asks whether to read an offline archive; this user declines.
            options.chooseArchive = [this](bool refused) {
                archiveQuestions.append(refused);
                return QString();
            };
            started = runStartup(state, ui, options);
            takeDefaults(values.simulatedOs);
        }
        startupMessages = ui.seen();
        startupUnexpected = ui.unexpected();
        ui.forgetMessages();
    }

private:
    // As the window's component list, edition list and settings row start out.
    void takeDefaults(const QString& simulatedOs)
    {
        const VersionRecordValues& record = started.record;
        const ComponentDefaults components = componentDefaults(state.catalogue.components(), record.certificateFlag,
                                                               simulatedOs);
        ui.userChoice.execOsMap = components.execOsMap;
        for (const ComponentDefault& entry : components.components) {
            if (entry.checked)
                ui.userChoice.components.append(entry.index);
        }
        listedComponents = started.catalogueMissing ? 0 : components.components.size();
        const SettingDefaults settings = settingDefaults(components, record.betaFlag, record.bit64,
                                                         state.policy.betaAllowed);
        ui.userChoice.beta = settings.betaOffered && settings.betaChecked;
        ui.userChoice.betaLocked = settings.betaOffered && !settings.betaEnabled;
        ui.userChoice.bit64 = settings.bit64Checked;
        const int preselected = record.preselectedEdition;
        ui.userChoice.edition = editionChoices(record.editionKnown, preselected).contains(preselected) ? preselected : 0;
        ui.log = started.log;
        ui.logVisible = started.catalogueMissing || started.stagingFailed;
        ui.searchEnabled = !started.catalogueMissing;
        ui.updateEnabled = false;
    }
};

// A folder layout as installed: <root>/install/ holds the installation, <root>/install/updater/ the
// updater (and <root>/install/updater/new/ a new updater for mode 3).
struct InstallationLayout {
    QTemporaryDir root;
    // How long a run waits for another run on its installation.
    int lockWaitMs = installationLockWaitSeconds * 1000;
    // The administrator's policy the updater starts with.
    UpdatePolicy policy;
    QString installFolder() const { return root.path() + "/install/"; }
    QString updaterFolder() const { return root.path() + "/install/updater"; }

    InstallationLayout() { QDir().mkpath(updaterFolder() + "/new"); }

    // Closed port: every server download fails at once with "connection refused".
    static QString unreachableHost() { return QStringLiteral("127.0.0.1:1"); }

    // The updater started with options, as a window opened with them would start it; answers are
    // the user's to the start-up's messages.
    std::unique_ptr<UpdaterWithoutWindow> open(const QStringList& options, const QString& serverHost = unreachableHost(),
                                               const QList<UpdateUi::Answer>& answers = {},
                                               const QString& exeFolder = QString()) const
    {
        auto updater = std::make_unique<UpdaterWithoutWindow>();
        for (const UpdateUi::Answer answer : answers) {
            if (answer == UpdateUi::Answer::Yes)
                updater->ui.yes();
            else if (answer == UpdateUi::Answer::No)
                updater->ui.no();
            else
                updater->ui.ok();
        }
        updater->start(QStringList{QStringLiteral("kv_updater_2")} + options,
                       exeFolder.isEmpty() ? updaterFolder() : exeFolder, serverHost, lockWaitMs, policy);
        return updater;
    }
};

// Writes the installation as "Update starten" does after its confirmations: the user's 64-bit
// choice, no beta, the certificate flag set.
inline InstallResult writeAsAfterConfirmations(UpdaterWithoutWindow& updater, int edition)
{
    InstallSettings settings;
    settings.edition = edition;
    settings.bit64 = updater.ui.choice().bit64;
    const InstallResult result = writeInstallation(updater.state, updater.ui, settings);
    forgetInstalled(updater.state, result.installed); // as the window does with the result
    return result;
}

// "Nach Updates suchen" as the window's button runs it: a current release gets its record mended.
inline SearchResult searchAsTheWindow(UpdaterWithoutWindow& updater)
{
    SearchOptions options;
    UpdaterState& state = updater.state;
    options.whenCurrent = [&state](LogText& log) { recordCurrentRelease(state, log); };
    return runSearchOnServers(state, updater.ui, options, nullptr);
}
