#include "cli/unattendedrun.h"

#include "flow/componentdefaults.h"
#include "flow/policyrules.h"
#include "flow/updatesearch.h"
#include "cli/bitchoice.h"
#include "cli/downloadprogress.h"
#include "cli/heldprograms.h"
#include "cli/jsonreport.h"
#include "transfer/proxysetting.h"
#include "cli/runoutput.h"
#include "cli/runsummary.h"
#include "cli/unattendedui.h"
#include "cli/waitforclose.h"
#include "cli/watchednetwork.h"
#include "core/editions.h"
#include "core/pathutil.h"
#include "install/currentrelease.h"
#include "install/installationrun.h"
#include "install/installresult.h"
#include "install/startup.h"
#include "install/undostore.h"
#include "install/versionrecord.h"
#include "install/winhelpers.h"
#include "transfer/downloader.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocale>
#include <QSysInfo>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

class Run
{
    Q_DECLARE_TR_FUNCTIONS(Unattended)

public:
    Run(const UnattendedOptions& options, const RunContext& context, RunOutput& output)
        : options(options), output(output), lockWaitMs(context.lockWaitMs)
    {
        state.executableFolder = context.executableFolder;
        state.serverHost = context.serverHost;
        state.helpHost = context.helpHost;
        state.offlineArchivePath = options.offlineArchivePath;
        state.callerProcessId = options.callerProcessId;
        state.policy = context.policy;
        state.allOrNothing = options.allOrNothing;
        state.installUndone = options.installUndone;
        state.network = sharedAccessManager(QCoreApplication::instance());
        useProxySetting();
        useEarlyRollout();
    }

    RunOutcome run()
    {
        RunOutcome outcome = runSteps();
        outcome.release = releaseOf(state);
        if (outcome.happened == Happened::CatalogueRefused)
            output.errorLine(tr("Die Infodatei wurde abgelehnt (Signatur)."));
        writeRunSummary(outcome, state.installationFolder());
        return outcome;
    }

    // What the run found and did, for its JSON document.
    RunFacts facts() const
    {
        RunFacts all = found;
        all.checkOnly = options.checkOnly;
        if (const auto* network = qobject_cast<const WatchedNetwork*>(state.network.data()))
            all.bytesFetched = network->bytesReceived();
        all.errors = output.errorLines();
        all.policyRefusals += loadingPolicyLines;
        all.servers = serverHostsToTry(state.serverHost, state.policy);
        return all;
    }

private:
    using Happened = RunOutcome::Happened;
    using Reason = RunOutcome::Reason;

    static RunOutcome ended(Happened happened, Reason reason = Reason::None)
    {
        return RunOutcome::of(happened, reason);
    }

    // A run ends at a lock it cannot take.
    static std::optional<RunOutcome> endedByLock(InstallationLockResult lock)
    {
        switch (lock) {
        case InstallationLockResult::Busy:
            return ended(Happened::AnotherRun, Reason::InstallationLocked);
        case InstallationLockResult::Refused:
            return ended(Happened::Failed, Reason::LockRefused);
        case InstallationLockResult::Locked:
        case InstallationLockResult::NotLocked:
            break;
        }
        return std::nullopt;
    }

    RunOutcome runSteps()
    {
        reportPolicy();
        // Taking the last run back is no update: it needs neither the network nor the policy's leave.
        if (options.undo)
            return undoLastRun();
        if (state.policy.updatesOff()) {
            policyLine(updatesDisabledText());
            return ended(Happened::HeldByPolicy, Reason::UpdatesOff);
        }
        if (const std::optional<RunOutcome> locked = endedByLock(lockInstallation()))
            return *locked;
        // The catalogue is read before any choice: the loading asks nothing that a choice answers.
        UnattendedUi loadingUi(output, UserChoice(), options.migrateDataFolder);
        loadingUi.setTransferWait(downloads.get());
        const std::optional<RunOutcome> notLoaded = startUp(loadingUi);
        recordCatalogue(!notLoaded);
        if (notLoaded)
            return *notLoaded;
        UserChoice choice;
        const Reason notChosen = chooseComponents(choice);
        if (notChosen != Reason::None)
            return ended(Happened::UsageError, notChosen);
        recordChoice(choice);
        ui = std::make_unique<UnattendedUi>(output, choice, options.migrateDataFolder);
        ui->setTransferWait(downloads.get());
        const RunOutcome searched = search();
        if (searched.happened != Happened::UpdatesAvailable || options.checkOnly)
            return searched;
        if (applicationRunning())
            return ended(Happened::ApplicationRunning, Reason::ProgramRunning);
        const InstallResult written = runInstallation(state, *ui);
        forgetInstalled(state, written.installed);
        RunOutcome installed = outcomeOf(written);
        // What was installed, or was to be: the files the search found.
        installed.files = searched.files;
        installed.bytes = searched.bytes;
        installed.bytesToFetch = searched.bytesToFetch;
        return installed;
    }

    RunOutcome undoLastRun()
    {
        if (const std::optional<RunOutcome> locked = endedByLock(lockInstallation()))
            return *locked;
        const QString folder = state.installationFolder();
        if (folder.isEmpty()) {
            output.errorLine(tr("Der Installationsordner wurde nicht gefunden: %1").arg(state.executableFolder));
            return ended(Happened::Failed, Reason::InstallationMissing);
        }
        LogText log;
        const UndoResult result = ::undoLastRun(folder, log);
        output.log(log);
        switch (result) {
        case UndoResult::Undone:
            found.undo = RunFacts::Undo{true, QString()};
            return ended(Happened::Undone);
        case UndoResult::NothingToUndo:
            output.errorLine(tr("Es gibt keinen Lauf, der rückgängig gemacht werden kann."));
            return ended(Happened::Failed, Reason::NothingToUndo);
        case UndoResult::Failed:
            break;
        }
        return ended(isProcessElevated() ? Happened::Failed : Happened::RightsMissing, Reason::UndoFailed);
    }

    // The policy's proxy wins over --proxy; without either the system's settings hold.
    void useProxySetting()
    {
        const QString url = state.policy.proxy.isEmpty() ? options.proxyUrl : state.policy.proxy;
        QNetworkProxy proxy;
        QString errorText;
        if (!url.isEmpty() && parseProxyUrl(url, &proxy, &errorText)) {
            useProxy(proxy);
            found.proxy = url;
        }
        else if (!state.policy.proxy.isEmpty())
            found.policyProblems.append(QStringLiteral("Proxy: ") + errorText);
        if (!state.policy.proxy.isEmpty() && !options.proxyUrl.isEmpty())
            found.policyRefusals.append(tr("Richtlinie Proxy: --proxy wird nicht beachtet."));
    }

    // --early, unless the administrator forbids it.
    void useEarlyRollout()
    {
        if (!options.early)
            return;
        if (state.policy.earlyRolloutAllowed == false)
            found.policyRefusals.append(tr("Richtlinie AllowEarlyRollout: --early wird nicht beachtet."));
        else
            state.earlyRollout = EarlyRollout::Asked;
    }

    // Where the policy came from and what of it could not be read, before anything else.
    void reportPolicy()
    {
        found.policy = state.policy;
        found.policyProblems = state.policy.problems + found.policyProblems;
        for (const QString& problem : qAsConst(found.policyProblems))
            output.errorLine(tr("Richtlinie nicht lesbar (%1): %2").arg(state.policy.source, problem));
        const QStringList refusals = found.policyRefusals;
        found.policyRefusals.clear();
        for (const QString& line : refusals)
            policyLine(line);
    }

    // What a policy refused: one line, and the same line in the JSON document.
    void policyLine(const QString& text)
    {
        output.line(text);
        found.policyRefusals.append(text);
    }

    // Held until the run ends; the lines of a wait or a refusal are printed.
    InstallationLockResult lockInstallation()
    {
        UnattendedUi lockUi(output, UserChoice(), false);
        const auto waiting = [this](const QString& line) { output.line(line); };
        return ::lockInstallation(installationLock, state.installationFolder(), lockWaitMs, lockUi, waiting);
    }

    // The installed-version record and the catalogue, from a named offline archive, else the server;
    // the outcome when the run ends here.
    std::optional<RunOutcome> startUp(UnattendedUi& loadingUi)
    {
        StartupOptions startup;
        startup.bitOption = options.bit64;
        startup.source = CatalogueSource::ArchiveInsteadOfServer;
        startup.recordRollouts = !options.checkOnly;
        const StartupResult result = runStartup(state, loadingUi, startup);
        record = result.record;
        loadingPolicyLines = result.policyLines;
        output.log(result.log);
        if (result.catalogueMissing && result.heldByPolicy)
            return ended(Happened::HeldByPolicy, Reason::ReleaseHeld);
        // Any refused year counts: the one after it may just not be published.
        if (result.statementRefused && (result.catalogueMissing || result.archiveRead))
            return ended(Happened::CatalogueRefused, Reason::StatementRefused);
        if (result.catalogueMissing)
            return ended(Happened::Failed, result.archiveDamaged ? Reason::ArchiveDamaged : Reason::CatalogueMissing);
        if (result.archiveDamaged)
            return ended(Happened::Failed, Reason::ArchiveDamaged);
        if (result.stagingFailed)
            return ended(Happened::Failed, Reason::ArchiveNotStaged);
        output.line(tr("Infodatei geladen: Version %1").arg(state.catalogueYear));
        return std::nullopt;
    }

    // None, or why the options ask for a choice the catalogue or installation does not offer.
    Reason chooseComponents(UserChoice& choice)
    {
        const ComponentDefaults defaults = componentDefaults(state.catalogue.components(), record.certificateFlag, QString());
        choice.execOsMap = defaults.execOsMap;
        if (!selectComponents(defaults, choice.components))
            return Reason::UnknownComponent;
        const SettingDefaults settings = settingDefaults(defaults, record.betaFlag, record.bit64, state.policy.betaAllowed);
        choice.beta = settings.betaOffered && (settings.betaChecked || (options.beta && settings.betaEnabled));
        choice.betaLocked = settings.betaOffered && !settings.betaEnabled;
        if (options.beta && !settings.betaOffered)
            return notOffered(tr("Die Infodatei enthält keine Beta-Version."));
        if (options.beta && state.policy.betaAllowed == false)
            policyLine(tr("Richtlinie AllowBeta: Beta-Versionen sind nicht erlaubt; --beta wird nicht beachtet."));
        if (options.bit64 && !settings.bit64Enabled && !settings.bit64Checked)
            return notOffered(tr("Die Infodatei enthält keine 64-Bit-Version."));
        if (options.bit32 && !settings.bit64Enabled && settings.bit64Checked)
            return notOffered(tr("Die Infodatei enthält keine 32-Bit-Version."));
        choice.bit64 = settings.bit64Enabled ? chooseBit64() : settings.bit64Checked;
        return chooseEdition(choice.edition) ? Reason::None : Reason::ChoiceNotOffered;
    }

    // The catalogue has both: an option decides, else the installation's record, else the machine,
    // as an installation without a record has not been told which one it is.
    bool chooseBit64()
    {
        // The parser lets only one of the two through, so bit64 alone gives the answer: with
        // --bit32 it is false.
        if (options.bit64 || options.bit32)
            return options.bit64;
        if (recordNamesBitness(state.installationFolder()))
            return record.bit64;
        const QString architecture = QSysInfo::currentCpuArchitecture();
        const bool machine64 = is64BitArchitecture(architecture);
        // Neither an option nor the record made this choice, so the output names it together with
        // its reason.
        output.line((machine64 ? tr("64-Bit-Version gewählt (Rechner: %1).") : tr("32-Bit-Version gewählt (Rechner: %1)."))
                        .arg(architecture));
        return machine64;
    }

    bool selectComponents(const ComponentDefaults& defaults, QList<int>& selected)
    {
        // Starts with all the names given; each component strikes out its own, repeats included.
        // What is left at the end matches nothing in the catalogue.
        QStringList unknown = options.componentNames;
        for (const ComponentDefault& entry : defaults.components) {
            const QString name = state.catalogue.component(entry.index).name;
            // Done for hidden and locked components too: naming one of them is no error, but does
            // not change its state either.
            const bool named = unknown.removeAll(name) > 0;
            // Hidden and locked components keep their state, as the window's boxes do.
            const bool choosable = entry.visible && entry.enabled && !options.componentNames.isEmpty();
            // With "--components A", a choosable B is left out even if it is preset, while a
            // locked C that is preset stays in. Without the option the presets decide for all.
            if (choosable ? named : entry.checked)
                selected.append(entry.index);
        }
        // Puts the indexes in ascending order, whatever order the defaults came in.
        std::sort(selected.begin(), selected.end());
        if (unknown.isEmpty())
            return true;
        QStringList available;
        for (const ComponentDefault& entry : defaults.components) {
            if (entry.visible && entry.enabled)
                available.append(state.catalogue.component(entry.index).name);
        }
        return usage(tr("Unbekannte Komponente: %1 (wählbar: %2)")
                         .arg(unknown.join(QLatin1String(", ")), available.join(QLatin1String(", "))));
    }

    // The edition list's choice: the record's edition, or the one named, among those it offers.
    bool chooseEdition(int& edition)
    {
        const QList<int> offered = editionChoices(record.editionKnown, record.preselectedEdition);
        const int wanted = options.edition != 0 ? options.edition : record.preselectedEdition;
        if (offered.contains(wanted)) {
            edition = wanted;
            return true;
        }
        // An edition from the record that is not on offer becomes 0 without an error, as nobody
        // asked for it. One named by the option is refused below instead.
        if (options.edition == 0) {
            edition = 0;
            return true;
        }
        return usage(tr("Die Version %1 kann für diese Installation nicht gewählt werden.").arg(options.edition));
    }

    // Returns false so that a caller can report and give up in a single return statement.
    bool usage(const QString& text)
    {
        output.errorLine(text);
        return false;
    }

    Reason notOffered(const QString& text)
    {
        usage(text);
        return Reason::ChoiceNotOffered;
    }

    RunOutcome search()
    {
        // A check fetches nothing: the catalogue's sizes say what an update would fetch.
        SearchOptions searchOptions;
        CurrentReleaseRecord releaseRecord = CurrentReleaseRecord::AlreadyRecorded;
        if (options.checkOnly)
            searchOptions.bodies = SearchOptions::Bodies::ComparedOnly;
        else
            searchOptions.whenCurrent = [this, &releaseRecord](LogText& log) { releaseRecord = recordCurrentRelease(state, log); };
        SearchReport report;
        const SearchResult result = runSearchOnServers(state, *ui, searchOptions, &report);
        const RunOutcome outcome = outcomeOf(result);
        if (result.outcome != SearchResult::Outcome::Finished)
            return outcome;
        found.files = report.files;
        if (result.heldAsUndone) {
            found.undo = RunFacts::Undo{false, result.heldRelease};
            output.line(tr("Mit --install-undone wird es dennoch installiert."));
            return outcome;
        }
        // The record is part of the installation: without the rights to write it, they are what is missing.
        if (releaseRecord == CurrentReleaseRecord::Failed)
            return ended(isProcessElevated() ? Happened::Failed : Happened::RightsMissing, Reason::ReleaseRecordFailed);
        if (outcome.happened == Happened::UpdatesAvailable && options.checkOnly)
            listDifferingFiles(report.files);
        return outcome;
    }

    void listDifferingFiles(const QList<DifferingFile>& files)
    {
        const QLocale german(QLocale::German, QLocale::Germany);
        int toFetch = 0;
        qint64 full = 0;
        qint64 withDeltas = 0;
        for (const DifferingFile& file : files) {
            output.line(tr("Zu aktualisieren: %1").arg(file.targetPath));
            if (file.inHand || file.timesOnly)
                continue;
            ++toFetch;
            full += file.bodyBytes;
            withDeltas += file.deltaBytes >= 0 ? file.deltaBytes : file.bodyBytes;
        }
        output.line(tr("Zu laden: %1 Datei(en), %2 Bytes vollständig, %3 Bytes mit Deltas.")
                        .arg(toFetch).arg(german.toString(full), german.toString(withDeltas)));
    }

    void recordCatalogue(bool loaded)
    {
        RunFacts::Catalogue catalogue;
        catalogue.loaded = loaded;
        catalogue.year = state.catalogueYear;
        catalogue.offline = !state.offlineArchivePath.isEmpty();
        catalogue.signatureChecked = trustedKeysSetting().configured;
        catalogue.verified = loaded && state.verifiedRelease != 0;
        catalogue.release = catalogue.verified ? state.verifiedRelease : 0;
        if (loaded && state.rollout.present && !catalogue.offline)
            catalogue.rollout = state.rollout;
        found.catalogue = catalogue;
        if (loaded && downloads)
            downloads->setCatalogue(state.catalogue);
    }

    void recordChoice(const UserChoice& choice)
    {
        RunFacts::Choice chosen;
        chosen.edition = choice.edition;
        chosen.bit64 = choice.bit64;
        chosen.beta = choice.beta;
        // Indexes mean something only together with this catalogue, so names and versions are
        // copied out for the report.
        for (int index : choice.components) {
            const CatalogueComponent& component = state.catalogue.component(index);
            chosen.components.append(RunFacts::Component{component.name, component.version});
        }
        found.choice = chosen;
    }

    // Program files are not replaced under a running Kontovia; without a person to close it the
    // run ends instead of asking, or first waits as long as it was told to.
    bool applicationRunning()
    {
        QStringList running = runningApplications();
        if (!running.isEmpty() && options.waitForCloseSeconds > 0) {
            output.line(tr("Kontovia läuft noch; es wird bis zu %1 Sekunden gewartet, bis es beendet ist.")
                            .arg(options.waitForCloseSeconds));
            // The callback refreshes running each time it is called and returns true while
            // something still runs. The lines below therefore judge by the latest look, not by the
            // list from before the wait.
            if (waitForClose(options.waitForCloseSeconds, [this, &running] {
                    running = runningApplications();
                    return !running.isEmpty();
                }))
                output.line(tr("Kontovia wurde beendet."));
        }
        const QString conflict = tr("Konflikt: Vor dem Start des Updates muss Kontovia beendet werden.");
        // One error line for each process. An empty list writes nothing and returns false, which
        // lets the installation start.
        for (const QString& process : running)
            output.errorLine(conflict + QLatin1Char(' ') + tr("Prozess: %1").arg(process));
        return !running.isEmpty();
    }

    // The calling Kontovia while program files are updated, else every process that runs a
    // program from the installation.
    QStringList runningApplications() const
    {
        // All three conditions are needed: a caller was named, program files are affected, and the
        // caller has a window. Then only the caller is reported and the folder is not searched.
        if (state.callerProcessId != 0 && state.exeOrDllFlag && processHasWindow(state.callerProcessId))
            return {QString::number(state.callerProcessId)};
        const QString ownFolder = normalizedPath(QFileInfo(state.executableFolder).canonicalFilePath());
        return heldPrograms(state.installationFolder(), ownFolder);
    }

    const UnattendedOptions& options;
    RunOutput& output;
    const int lockWaitMs;
    FileLock installationLock;
    UpdaterState state;
    VersionRecordValues record;
    QStringList loadingPolicyLines; // what the policy held back while the catalogue was loaded
    std::unique_ptr<UnattendedUi> ui;
    RunFacts found;
    // Made once the network is the run's own (see main).
    std::unique_ptr<DownloadProgress> downloads = makeDownloadProgress();

    // Called from a member initializer, before the constructor's body. It may use output because
    // that member is declared earlier and so already set.
    std::unique_ptr<DownloadProgress> makeDownloadProgress()
    {
        const auto* network = qobject_cast<const WatchedNetwork*>(sharedAccessManager(QCoreApplication::instance()));
        // Null for another kind of network manager; the run then goes on without a download
        // display.
        return network ? std::make_unique<DownloadProgress>(output, *network) : nullptr;
    }
};

} // namespace

RunOutcome runUnattended(const UnattendedOptions& options, const RunContext& context, RunOutput& output,
                         RunFacts* facts)
{
    Run run(options, context, output);
    const RunOutcome outcome = run.run();
    if (facts)
        *facts = run.facts();
    return outcome;
}
