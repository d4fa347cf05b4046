#include "install/installationrun.h"

#include "flow/updateui.h"
#include "install/datafoldermigration.h"
#include "install/installtexts.h"
#include "install/installwriter.h"
#include "install/winhelpers.h"

#include <QCoreApplication>
#include <QThread>


namespace {

// How long the user has to close the accounting application after pressing OK; the thread sleeps.
constexpr unsigned long closingWaitMs = 5000;

// What the run carries from the confirmations into the writing stage.
struct Choice {
    // The flag below stays true unless a checked "elster" component sets it. The set repeats
    // user.components so that they can be compared without regard to order.
    UserChoice user;
    bool certificateFlag = true;
    QSet<int> components;
};

bool confirmBeta(UpdateUi& ui, const UserChoice& choice)
{
    // A beta installation keeps the option checked and locked; it has agreed before.
    if (!choice.beta || choice.betaLocked)
        return true;
    return askYes(ui, MessageId::BetaConfirmation, InstallTexts::tr("Bestätigung:"),
                  InstallTexts::tr("Wenn Sie die Beta-Version aktivieren, sollten Sie Buchhaltungsdokumente bis zum "
                     "Ende des Beta-Tests nur in dieser Installation nutzen.\r\nDie Daten dürfen "
                     "sicherheitshalber nicht mit Nicht-Beta-Versionen genutzt werden.\r\n\r\n"
                     "Wollen Sie den Vorgang wirklich fortsetzen?"));
}

// Fills the two derived fields of Choice from the user's component list; matchesSnapshot needs the
// set, the writer's settings need the flag.
void readSelection(const UpdaterState& state, Choice& choice)
{
    choice.components = QSet<int>(choice.user.components.cbegin(), choice.user.components.cend());
    // In component order, so with several checked "elster" components the last one decides.
    for (int index : qAsConst(choice.user.components)) {
        const CatalogueComponent& component = state.catalogue.component(index);
        if (component.type == QLatin1String("elster"))
            choice.certificateFlag = component.cert;
    }
}

// Components, beta and edition must all equal the values stored in the state's snapshot. One
// difference, such as a single component unchecked since, ends the run and asks for a new search.
bool matchesSnapshot(const UpdaterState& state, UpdateUi& ui, const Choice& choice)
{
    if (choice.components == state.snapshotComponents && choice.user.beta == state.snapshotBeta
        && choice.user.edition == state.snapshotEdition)
        return true;
    inform(ui, MessageId::SettingsChanged, InstallTexts::tr("Info:"), InstallTexts::tr("Die Einstellungen wurden verändert, bitte suchen Sie erneut nach Updates."));
    return false;
}

// Program files must not be replaced while the caller runs: one request to close it, one wait,
// one second look.
bool callerClosedOrAccepted(const UpdaterState& state, UpdateUi& ui)
{
    // With no caller id, or with exeOrDllFlag unset, there is no conflict to settle and the user
    // is not asked.
    if (state.callerProcessId == 0 || !state.exeOrDllFlag)
        return true;
    // The test is for a window, not for the process: a caller without one counts as closed.
    if (!processHasWindow(state.callerProcessId))
        return true;
    inform(ui, MessageId::CallerRunning, InstallTexts::tr("Konflikt:"),
           InstallTexts::tr("Vor dem Start des Updates muss Kontovia beendet werden.\r\n"
              "Bitte beenden Sie Kontovia und drücken Sie dann OK"));
    QThread::msleep(closingWaitMs);
    if (!processHasWindow(state.callerProcessId))
        return true;
    // A yes continues although the window is still there; a no becomes ProgramRunning in
    // runInstallation.
    return askYes(ui, MessageId::CallerStillRunning, InstallTexts::tr("Konflikt:"),
                  InstallTexts::tr("Vor dem Start des Updates muss Kontovia beendet werden.\r\n"
                     "Wollen Sie den Vorgang wirklich fortsetzen?"));
}

bool confirmStart(const UpdaterState& state, UpdateUi& ui, int selectedEdition)
{
    // Editions 1 to 4 get the text with the catalogue year; another one, such as 5, gets the short
    // question. The same flag picks the message id below, so id and text stay paired.
    const bool yearNotice = selectedEdition >= 1 && selectedEdition <= 4;
    const QString text = yearNotice
        ? InstallTexts::tr("Das Update installiert die Daten des Jahres '%1'.\r\n\r\nSofern Sie bisher mit einer älteren "
             "Jahresversion gearbeitet haben, ist evtl. ein kostenpflichtiges Update notwendig.\r\nSie finden "
             "in diesem Dialog unter 'Info' einen Link, unter dem Sie vorab abfragen können, ob Lizenzdaten "
             "für diese Version vorliegen.\r\n\r\nWollen Sie den Vorgang fortsetzen?")
              .arg(state.catalogueYear)
        : InstallTexts::tr("Wollen Sie das Update starten?");
    return askYes(ui, yearNotice ? MessageId::ConfirmYear : MessageId::ConfirmStart,
                  InstallTexts::tr("Bestätigung:"), text);
}

InstallResult resultOf(MigrationStop stop)
{
    switch (stop) {
    case MigrationStop::Refused:
        return InstallResult::of(InstallResult::Outcome::Refused);
    case MigrationStop::RestartOffered:
        return InstallResult{InstallResult::Outcome::RightsMissing, InstallResult::FailReason::DataFolderKept, {}};
    case MigrationStop::None:
    case MigrationStop::NotRenamed:
        break;
    }
    return InstallResult::failed(InstallResult::FailReason::DataFolderKept);
}

} // namespace

InstallResult runInstallation(UpdaterState& state, UpdateUi& ui)
{
    using Outcome = InstallResult::Outcome;
    Choice choice;
    // Read only once, so every gate and the writer work on the same answers even if the dialog
    // changes in between.
    choice.user = ui.choice();
    if (!confirmBeta(ui, choice.user))
        return InstallResult::of(Outcome::Refused);
    // Must come before the comparison, which would otherwise see an empty component set.
    readSelection(state, choice);
    if (!matchesSnapshot(state, ui, choice))
        return InstallResult::failed(InstallResult::FailReason::SettingsChanged);
    // Comes after the comparison, so nobody is asked to close the program for a run that needs a
    // new search anyway.
    if (!callerClosedOrAccepted(state, ui))
        return InstallResult::of(Outcome::ProgramRunning);
    const int selectedEdition = choice.user.edition;
    if (!confirmStart(state, ui, selectedEdition))
        return InstallResult::of(Outcome::Refused);
    MigrationStop stop = MigrationStop::None;
    // Has to run before the writing: it compares the selected edition with state.installedEdition,
    // which a successful writeInstallation overwrites with the new one.
    if (!migrateDataFolder(state, ui, selectedEdition, &stop))
        return resultOf(stop);
    InstallSettings settings;
    settings.edition = selectedEdition;
    settings.beta = choice.user.beta;
    // This comes from the checked components through readSelection; the other three settings are
    // the user's direct choices.
    settings.certificate = choice.certificateFlag;
    settings.bit64 = choice.user.bit64;
    return writeInstallation(state, ui, settings);
}
