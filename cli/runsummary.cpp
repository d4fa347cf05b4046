/*
 * Turns the way a run ended into everything that reports it: the process exit code, a German
 * sentence, a one-line summary and an entry in the system's log. exitCodeOf is the base the others
 * build on, so the number in the summary, the event id and the process's own exit code agree. The
 * functions keep no state and work from the outcome passed in; only writeRunSummary has an effect
 * outside the process.
 */
#include "cli/runsummary.h"

#include "cli/unattendedtexts.h"
#include "cli/systemlog.h"
#include "core/logline.h"

#include <QCoreApplication>

namespace {

// Normal results, including a check that found updates and a run held by policy, are information.
// States that can pass or depend on how the run was started are warnings. The remaining codes
// break out of the switch and share the error return with any value outside the enumeration.
SystemLogLevel levelOf(ExitCode code)
{
    switch (code) {
    case ExitCode::Success:
    case ExitCode::UpToDate:
    case ExitCode::UpdatesAvailable:
    case ExitCode::HeldByPolicy:
        return SystemLogLevel::Information;
    case ExitCode::ApplicationRunning:
    case ExitCode::RightsMissing:
    case ExitCode::AnotherRun:
        return SystemLogLevel::Warning;
    case ExitCode::Failed:
    case ExitCode::UsageError:
    case ExitCode::CatalogueRefused:
        break;
    }
    return SystemLogLevel::Error;
}

} // namespace

ExitCode exitCodeOf(RunOutcome::Happened happened)
{
    using Happened = RunOutcome::Happened;
    // Without a default label a compiler can warn when a new outcome has no case here. Installed
    // and Undone share Success, so the code alone can't tell them apart.
    switch (happened) {
    case Happened::Installed:
    case Happened::Undone:
        return ExitCode::Success;
    case Happened::UpToDate:
        return ExitCode::UpToDate;
    case Happened::UpdatesAvailable:
        return ExitCode::UpdatesAvailable;
    case Happened::Failed:
        return ExitCode::Failed;
    case Happened::UsageError:
        return ExitCode::UsageError;
    case Happened::ApplicationRunning:
        return ExitCode::ApplicationRunning;
    case Happened::RightsMissing:
        return ExitCode::RightsMissing;
    case Happened::CatalogueRefused:
        return ExitCode::CatalogueRefused;
    case Happened::AnotherRun:
        return ExitCode::AnotherRun;
    case Happened::HeldByPolicy:
        return ExitCode::HeldByPolicy;
    }
    // Reached only by a value outside the listed outcomes: it counts as a failure, never as
    // success.
    return ExitCode::Failed;
}

QString outcomeText(RunOutcome::Happened happened)
{
    // Must come before the mapping to a code: Undone becomes Success there, and the text would
    // then claim that an update was installed.
    if (happened == RunOutcome::Happened::Undone)
        return UnattendedTexts::tr("Der letzte Lauf wurde rückgängig gemacht.");
    const ExitCode code = exitCodeOf(happened);
    switch (code) {
    case ExitCode::Success:
        return UnattendedTexts::tr("Das Update wurde installiert.");
    case ExitCode::Failed:
        return UnattendedTexts::tr("Fehler (Download, Suche, Infodatei oder Schreiben der Installation).");
    case ExitCode::UsageError:
        return UnattendedTexts::tr("Ungültige Option.");
    case ExitCode::ApplicationRunning:
        return UnattendedTexts::tr("Kontovia läuft noch.");
    case ExitCode::RightsMissing:
        return UnattendedTexts::tr("Fehlende Benutzerrechte.");
    case ExitCode::CatalogueRefused:
        return UnattendedTexts::tr("Die Infodatei wurde abgelehnt (Signatur).");
    case ExitCode::UpToDate:
        return UnattendedTexts::tr("Alle Dateien sind aktuell.");
    case ExitCode::UpdatesAvailable:
        return UnattendedTexts::tr("Updates sind verfügbar.");
    case ExitCode::AnotherRun:
        return UnattendedTexts::tr("Eine andere Aktualisierung dieser Installation läuft.");
    case ExitCode::HeldByPolicy:
        return UnattendedTexts::tr("Eine Richtlinie des Administrators verhindert das Update.");
    }
    // A code without a sentence of its own is still reported by its number.
    return UnattendedTexts::tr("Rückgabewert %1.").arg(int(code));
}

QString summaryLine(const RunOutcome& outcome, const QString& installationFolder)
{
    const ExitCode code = exitCodeOf(outcome.happened);
    const ReleaseName& release = outcome.release;
    QString line = outcomeText(outcome.happened) + QLatin1Char(' ') + UnattendedTexts::tr("(Rückgabewert %1)").arg(int(code));
    // Year 0 stands for no catalogue, and version and release are then left out even if they are
    // set.
    if (release.catalogueYear == 0) {
        line += QStringLiteral(" – ") + UnattendedTexts::tr("keine Infodatei geladen");
    } else {
        // For example, UpToDate with year 2024, version 3.1, release 7 and folder /opt/k gives
        // "Alle Dateien sind aktuell. (Rückgabewert 10) – Infodatei 2024, Version 3.1, Release 7 –
        // /opt/k".
        line += QStringLiteral(" – ") + UnattendedTexts::tr("Infodatei %1").arg(release.catalogueYear);
        if (!release.version.isEmpty())
            line += QStringLiteral(", ") + UnattendedTexts::tr("Version %1").arg(release.version);
        if (release.signedRelease != 0)
            line += QStringLiteral(", ") + UnattendedTexts::tr("Release %1").arg(release.signedRelease);
    }
    if (!installationFolder.isEmpty())
        line += QStringLiteral(" – ") + installationFolder;
    return line;
}

void writeRunSummary(const RunOutcome& outcome, const QString& installationFolder)
{
    const ExitCode code = exitCodeOf(outcome.happened);
    // 100 + the exit code: an administrator filters the event log by it.
    // The release's version comes from the catalogue.
    writeSystemLog(levelOf(code), 100 + int(code), printableLogText(summaryLine(outcome, installationFolder)));
}
