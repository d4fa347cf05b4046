#include "installationrun.h"

#include "datafoldermigration.h"
#include "editions.h"
#include "installwriter.h"
#include "winhelpers.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QMessageBox>
#include <QThread>

#include <algorithm>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// How long the user has to close the accounting application after pressing OK; the thread sleeps.
constexpr unsigned long closingWaitMs = 5000;

bool askYes(const UpdaterState& state, const QString& title, const QString& text)
{
    return QMessageBox::question(state.window, title, text, QMessageBox::Yes | QMessageBox::No)
        == QMessageBox::Yes;
}

void inform(const UpdaterState& state, const QString& title, const QString& text)
{
    QMessageBox::information(state.window, title, text, QMessageBox::Ok);
}

int selectedEditionOf(const UpdaterState& state)
{
    return state.editionSelector ? currentEdition(state.editionSelector) : 0;
}

// What the run carries from the confirmations into the writing stage.
struct Choice {
    bool betaChecked = false;
    bool certificateFlag = true;
    QSet<int> components;
};

bool confirmBeta(const UpdaterState& state)
{
    const QCheckBox* beta = state.betaCheckBox;
    // A beta installation keeps the option checked and locked; it has agreed before.
    if (!beta || !beta->isChecked() || !beta->isEnabled())
        return true;
    return askYes(state, tr("Bestätigung:"),
                  tr("Wenn Sie die Beta-Version aktivieren, sollten Sie Buchhaltungsdokumente bis zum "
                     "Ende des Beta-Tests nur in dieser Installation nutzen.\r\nDie Daten dürfen "
                     "sicherheitshalber nicht mit Nicht-Beta-Versionen genutzt werden.\r\n\r\n"
                     "Wollen Sie den Vorgang wirklich fortsetzen?"));
}

void readSelection(const UpdaterState& state, Choice& choice)
{
    for (auto it = state.componentBoxMap.cbegin(); it != state.componentBoxMap.cend(); ++it) {
        if (it.key()->isChecked())
            choice.components.insert(it.value());
    }
    // In component order, so with several checked "elster" components the last one decides.
    QList<int> indices = choice.components.values();
    std::sort(indices.begin(), indices.end());
    for (int index : indices) {
        const QJsonObject component = state.components.at(index).toObject();
        if (component.value(QLatin1String("type")).toString().toLower() == QLatin1String("elster"))
            choice.certificateFlag = component.value(QLatin1String("cert")).toBool(false);
    }
}

bool matchesSnapshot(const UpdaterState& state, const Choice& choice)
{
    if (choice.components == state.snapshotComponents && choice.betaChecked == state.snapshotBeta
        && selectedEditionOf(state) == state.snapshotEdition)
        return true;
    inform(state, tr("Info:"), tr("Die Einstellungen wurden verändert, bitte suchen Sie erneut nach Updates."));
    return false;
}

// Program files must not be replaced while the caller runs: one request to close it, one wait,
// one second look.
bool callerClosedOrAccepted(const UpdaterState& state)
{
    if (state.callerProcessId == 0 || !state.exeOrDllFlag)
        return true;
    if (!processHasWindow(state.callerProcessId))
        return true;
    inform(state, tr("Konflikt:"),
           tr("Vor dem Start des Updates muss Kontovia beendet werden.\r\n"
              "Bitte beenden Sie Kontovia und drücken Sie dann OK"));
    QThread::msleep(closingWaitMs);
    if (!processHasWindow(state.callerProcessId))
        return true;
    return askYes(state, tr("Konflikt:"),
                  tr("Vor dem Start des Updates muss Kontovia beendet werden.\r\n"
                     "Wollen Sie den Vorgang wirklich fortsetzen?"));
}

bool confirmStart(const UpdaterState& state, int selectedEdition)
{
    const bool yearNotice = selectedEdition >= 1 && selectedEdition <= 4;
    const QString text = yearNotice
        ? tr("Das Update installiert die Daten des Jahres '%1'.\r\n\r\nSofern Sie bisher mit einer älteren "
             "Jahresversion gearbeitet haben, ist evtl. ein kostenpflichtiges Update notwendig.\r\nSie finden "
             "in diesem Dialog unter 'Info' einen Link, unter dem Sie vorab abfragen können, ob Lizenzdaten "
             "für diese Version vorliegen.\r\n\r\nWollen Sie den Vorgang fortsetzen?")
              .arg(state.catalogueYear)
        : tr("Wollen Sie das Update starten?");
    return askYes(state, tr("Bestätigung:"), text);
}

} // namespace

void runInstallation(UpdaterState& state)
{
    Choice choice;
    choice.betaChecked = state.betaCheckBox && state.betaCheckBox->isChecked();
    if (!confirmBeta(state))
        return;
    readSelection(state, choice);
    if (!matchesSnapshot(state, choice))
        return;
    if (!callerClosedOrAccepted(state))
        return;
    const int selectedEdition = selectedEditionOf(state);
    if (!confirmStart(state, selectedEdition))
        return;
    if (!migrateDataFolder(state, selectedEdition))
        return;
    writeInstallation(state, choice.betaChecked, choice.certificateFlag, selectedEdition);
}
