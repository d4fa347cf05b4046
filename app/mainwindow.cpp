#include "app/mainwindow.h"

#include "app/applogging.h"
#include "app/componentlist.h"
#include "flow/installationlock.h"
#include "flow/policyrules.h"
#include "flow/runoutcome.h"
#include "flow/updatesearch.h"
#include "core/commandline.h"
#include "core/standardtext.h"
#include "install/currentrelease.h"
#include "install/installationrun.h"
#include "install/installresult.h"
#include "install/startup.h"
#include "builder/packagebuilder.h"
#include "builder/releasesigning.h"
#include "transfer/downloader.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>


namespace {

// Mode 1 runs from build scripts: what ends it early goes to standard error, as with the builder tool.
void errorLine(const QString& text)
{
    writeStandardText(StandardStream::Error, text + QLatin1Char('\n'));
}

} // namespace

MainWindow::MainWindow(const StartupContext& context, QWidget* parent)
    : QMainWindow(parent), lockWaitMs(context.lockWaitMs)
{
    state.network = sharedAccessManager(this);
    state.executableFolder = context.executableFolder;
    state.serverHost = context.serverHost;
    state.helpHost = context.helpHost;
    state.policy = context.policy;
    QString proxyError;
    if (!usePolicyProxy(state.policy, &proxyError))
        qCWarning(kvApp).noquote() << "Proxy:" << proxyError;

    buildForm();
    installTranslations();
    setIdentity();
    const CommandLineValues options = parseCommandLine(context.arguments);
    state.mode = options.mode;
    state.offlineArchivePath = options.offlineArchivePath;
    state.callerProcessId = options.callerProcessId;

    StartupValues values;
    values.bit64 = options.bit64;
    values.simulatedKey = options.simulatedOs;
    if (!startUp(options.configurationPath, options.productValue, values)) {
        processEnds = true;
        return;
    }
    buildWindow(values);
    if (state.mode == 3)
        search();
}

MainWindow::~MainWindow() = default;

// Sets up the bare frame. Its title is replaced by setIdentity, and its central widget and size by
// buildWindow when the start-up succeeds.
void MainWindow::buildForm()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MainWindow"));
    resize(400, 300);
    auto* menu = new QMenuBar(this);
    menu->setObjectName(QStringLiteral("menuBar"));
    setMenuBar(menu);
    auto* toolBar = new QToolBar(this);
    toolBar->setObjectName(QStringLiteral("mainToolBar"));
    addToolBar(toolBar);
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    setCentralWidget(central);
    auto* status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("statusBar"));
    setStatusBar(status);
    setWindowTitle(tr("MainWindow"));
    QMetaObject::connectSlotsByName(this);
}

// Cuts the system locale down to its language, so that de_DE becomes de and the first file looked
// for is :translations/qtall_de.qm. A name without an underscore, such as C, is used whole. A file
// that does not load is skipped and its texts stay in the source language.
void MainWindow::installTranslations()
{
    QString language = QLocale::system().name();
    const int underscore = language.indexOf(QLatin1Char('_'));
    if (underscore >= 0)
        language = language.left(underscore);
    for (const char* catalogue : {":translations/qtall_", ":translations/qtpropeditor_"}) {
        // Owned by the application: the translations outlive any one window.
        auto* translator = new QTranslator(qApp);
        if (translator->load(QLatin1String(catalogue) + language + QLatin1String(".qm")))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
}

void MainWindow::setIdentity()
{
    setWindowIcon(QIcon(QStringLiteral(":/icons/kontovia.ico")));
    const QString name = tr("Kontovia Aktualisierung Version 2.0");
    QGuiApplication::setApplicationDisplayName(name);
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1"));
    // Read back from the application so that the window title and the display name stay the same
    // text.
    setWindowTitle(QGuiApplication::applicationDisplayName());
}

// Mode 1's build, signed when KV_SIGN_KEY names the release key, so that an updater that trusts
// the key accepts the archive just built; a key that cannot be read fails the build.
bool MainWindow::buildSignedAsConfigured(const QString& configurationPath)
{
    ReleaseSigningKey signingKey;
    BuildOptions options;
    QString error;
    if (!signingFromEnvironment(signingKey, &options.signing, &error)) {
        qCWarning(kvApp).noquote() << "KV_SIGN_KEY:" << error;
        return false;
    }
    return buildUpdateFiles(configurationPath, state.offlineArchivePath, options);
}

// The start-up sequence up to the component list; false when the process is to end (mode 1, or
// another run on the installation).
bool MainWindow::startUp(const QString& configurationPath, const QString& productValue, StartupValues& values)
{
    if (state.mode == 1 && !buildUpdateFilesStep(configurationPath))
        return false;
    if (state.policy.updatesOff()) {
        inform(ui, MessageId::ManagedByPolicy, tr("Updates"), updatesDisabledText());
        startupExit = StartupExit::HeldByPolicy;
        return false;
    }
    switch (lockInstallation(installationLock, state.installationFolder(), lockWaitMs, ui)) {
    case InstallationLockResult::Busy:
        startupExit = StartupExit::AnotherRun;
        return false;
    case InstallationLockResult::Refused:
        startupExit = StartupExit::LockRefused;
        return false;
    case InstallationLockResult::Locked:
    case InstallationLockResult::NotLocked:
        break;
    }

    windowControls.componentBoxMap.clear();
    StartupOptions options;
    options.bitOption = values.bit64;
    options.productValue = productValue;
    options.chooseArchive = [this](bool refused) { return askForOfflineArchive(refused); };
    startupFound = runStartup(state, ui, options);
    const StartupResult& result = startupFound;
    // The archive chosen stands for the one named: an elevated restart reads it again.
    state.offlineArchivePath = result.archivePath;
    values.editionKnown = result.record.editionKnown;
    values.preselectedEdition = result.record.preselectedEdition;
    values.certificateFlag = result.record.certificateFlag;
    values.betaFlag = result.record.betaFlag;
    values.bit64 = result.record.bit64;
    values.catalogueMissing = result.catalogueMissing;
    values.log = result.log;
    values.stagingFailed = result.stagingFailed;
    return true;
}

// Mode 1's build; false, with a line on standard error and the exit status set, when the
// process is to end.
bool MainWindow::buildUpdateFilesStep(const QString& configurationPath)
{
    // Checked ahead of the build so that a missing configuration file gets its own message and
    // exit status instead of the general build failure.
    if (!QFile::exists(configurationPath)) {
        errorLine(tr("Die Konfigurationsdatei wurde nicht gefunden: %1").arg(configurationPath));
        startupExit = StartupExit::ConfigurationMissing;
        return false;
    }
    if (!buildSignedAsConfigured(configurationPath)) {
        errorLine(tr("Die Updatedateien konnten nicht erstellt werden: %1").arg(configurationPath));
        startupExit = StartupExit::BuildFailed;
        return false;
    }
    // Modal, so a successful build waits here until the box is dismissed. It has no parent because
    // the window is not shown yet.
    QMessageBox::information(nullptr, tr("Ergebnis:"), tr("Die Updatedateien wurden erfolgreich erstellt."));
    return true;
}

// Returns the chosen path, or a null string when the user answers No or cancels the file dialog;
// the caller cannot tell these two apart.
QString MainWindow::askForOfflineArchive(bool refused)
{
    // A server that answered with a release the updater refused is no missing connection.
    const auto answer = refused
        ? QMessageBox::question(this, tr("Release abgelehnt:"),
              tr("Der Server hat geantwortet, aber sein Release wurde abgelehnt (siehe Protokoll), "
                 "wollen Sie ein Offline-Update einlesen?"),
              QMessageBox::Yes | QMessageBox::No)
        : QMessageBox::question(this, tr("Keine Internetverbindung:"),
              tr("Es konnte keine Verbindung zum Server hergestellt werden, wollen Sie ein Offline-Update einlesen?"),
              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return QString();
    return QFileDialog::getOpenFileName(this, tr("Datei öffnen"), QString(), tr("Offline-Update-Datei (*.dat)"));
}

// Puts a new central widget in place of the one from buildForm, which QMainWindow then deletes.
// The layout is created on that widget first, so widgets added to it get their parent at once.
void MainWindow::buildWindow(const StartupValues& values)
{
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    // A local object: the lambdas hold only this, and addButton copies them into its connections,
    // so they may outlive it.
    ButtonActions actions;
    actions.receiver = this;
    actions.search = [this] { search(); };
    actions.accept = [this] { accept(); };
    actions.close = [this] { close(); };
    actions.help = [this] { help(); };
    buildComponentList(state, windowControls, layout, values, actions);
    setCentralWidget(central);
    updateGeometry();
    resize(800, 600);
    activateWindow();
    raise();
}

void MainWindow::accept()
{
    const InstallResult installed = runInstallation(state, ui);
    forgetInstalled(state, installed.installed);
    lastOutcome = outcomeOf(installed);
    lastOutcome.release = releaseOf(state);
}

void MainWindow::reject()
{
    close();
}

void MainWindow::search()
{
    SearchOptions options;
    options.whenCurrent = [this](LogText& log) { recordCurrentRelease(state, log); };
    lastOutcome = outcomeOf(runSearchOnServers(state, ui, options, nullptr));
    lastOutcome.release = releaseOf(state);
}

void MainWindow::help()
{
    QDesktopServices::openUrl(QUrl(QLatin1String("https://") + state.helpHost
                                   + QLatin1String("/HTML/nachupdatessuchen.htm")));
}
