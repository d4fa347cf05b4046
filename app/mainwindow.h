#pragma once
#include "app/startupcontext.h"
#include "app/startupexit.h"
#include "app/startupvalues.h"
#include "app/windowcontrols.h"
#include "app/windowui.h"
#include "flow/runoutcome.h"
#include "flow/updaterstate.h"
#include "install/startup.h"
#include "core/filelock.h"

#include <QMainWindow>


class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(const StartupContext& context = StartupContext::fromProcess(),
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    // The start-up may decide during construction that the process ends at once (mode 1, or
    // another run on the installation), with this status.
    bool endsProcess() const { return processEnds; }
    int exitStatus() const { return int(startupExit); }
    QString installationFolder() const { return state.installationFolder(); }
    // The state the update check and the installation work on; tests read it too.
    UpdaterState& updaterState() { return state; }
    // The controls the flow reads and drives; tests operate them as a user would.
    WindowControls& controls() { return windowControls; }
    // The flow's user side in this window; tests run flow steps through it with real boxes.
    UpdateUi& updateUi() { return ui; }
    // What the start-up found: the record, the catalogue's loading, the offline archive.
    const StartupResult& startup() const { return startupFound; }
    // How the last search or installation came out; its result boxes were made from it.
    const RunOutcome& outcome() const { return lastOutcome; }

private slots:
    void accept();
    void reject();
    void search();
    void help();

private:
    void buildForm();
    void installTranslations();
    void setIdentity();
    bool buildSignedAsConfigured(const QString& configurationPath);
    bool startUp(const QString& configurationPath, const QString& productValue, StartupValues& values);
    bool buildUpdateFilesStep(const QString& configurationPath);
    QString askForOfflineArchive(bool refused);
    void buildWindow(const StartupValues& values);

    UpdaterState state;
    WindowControls windowControls;
    WindowUi ui{this, windowControls};
    bool processEnds = false;
    StartupExit startupExit = StartupExit::None;
    StartupResult startupFound;
    RunOutcome lastOutcome;
    const int lockWaitMs;
    // Held as long as the window: one run per installation.
    FileLock installationLock;
};
