/*
 * Declares the command line of the unattended updater and turns its arguments into checked
 * options, or into a text to print and an exit code. Parsing runs in a fixed order: syntax, stray
 * arguments, help, then the values and combinations of the single options. The first problem ends
 * it through usageError, so one message is reported per call. Nothing is printed and the process
 * is not ended here; main does both from the returned ParsedOptions, whose run flag decides
 * whether an update run starts at all.
 */
#include "cli/unattendedoptions.h"

#include "cli/unattendedtexts.h"
#include "flow/installationlock.h"
#include "cli/exitcodes.h"
#include "cli/parsertexts.h"
#include "transfer/proxysetting.h"
#include "core/editions.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

// The numbers are written out by hand, so a change to ExitCode has to be repeated here, and the
// sentences largely match those of outcomeText. Only the waiting time for code 6 is filled in,
// from the constant in the installation lock's header.
QString exitCodeTable()
{
    return UnattendedTexts::tr("Rückgabewerte:\n"
              "  0   Das Update wurde installiert.\n"
              "  1   Fehler (Download, Suche, Infodatei oder Schreiben der Installation).\n"
              "  2   Ungültige Option, oder die Protokolldatei (--log) kann nicht geöffnet werden.\n"
              "  3   Kontovia läuft noch.\n"
              "  4   Fehlende Benutzerrechte (Schreiben der Installation, Umbenennen des Datenordners).\n"
              "  5   Die Infodatei wurde abgelehnt (Signatur).\n"
              "  6   Eine andere Aktualisierung dieser Installation läuft (nach %1 Sekunden Wartezeit).\n"
              "  10  Alle Dateien sind aktuell.\n"
              "  11  Updates sind verfügbar (nur mit --check).\n"
              "  12  Eine Richtlinie des Administrators verhindert das Update.\n")
        .arg(installationLockWaitSeconds);
}

// Starts from a fresh ParsedOptions, so options read before the mistake are dropped and run keeps
// its default. That is why main looks for --json in the raw arguments when it has to report a
// usage error.
ParsedOptions usageError(const QString& text)
{
    ParsedOptions parsed;
    parsed.text = text;
    parsed.exitCode = int(ExitCode::UsageError);
    return parsed;
}

} // namespace

ParsedOptions parseUnattendedOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        UnattendedTexts::tr("Kontovia Aktualisierung ohne Fenster: sucht, lädt und installiert Updates ohne Rückfragen.")
        + QLatin1Char('\n') + exitCodeTable());
    // Declared like any other option instead of through the parser's addHelpOption, which gives it
    // a German description and leaves its handling to the isSet check below.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  UnattendedTexts::tr("Zeigt diese Hilfe."));
    const QCommandLineOption offline(QStringLiteral("offline"),
                                     UnattendedTexts::tr("Liest das Offline-Update DATEI statt des Servers."),
                                     QStringLiteral("DATEI"));
    const QCommandLineOption components(QStringLiteral("components"),
        UnattendedTexts::tr("Installiert nur die genannten Komponenten (Namen durch Kommas getrennt); sonst alle voreingestellten."),
        QStringLiteral("NAME,..."));
    const QCommandLineOption edition(QStringLiteral("edition"),
                                     UnattendedTexts::tr("Die zu installierende Version (1 bis 6)."), QStringLiteral("N"));
    const QCommandLineOption bit64(QStringLiteral("bit64"), UnattendedTexts::tr("Installiert die 64-Bit-Version."));
    const QCommandLineOption beta(QStringLiteral("beta"), UnattendedTexts::tr("Installiert die Beta-Version."));
    const QCommandLineOption check(QStringLiteral("check"), UnattendedTexts::tr("Sucht nur nach Updates und nennt sie."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 UnattendedTexts::tr("Hängt jede Zeile mit Zeitstempel an DATEI an."), QStringLiteral("DATEI"));
    const QCommandLineOption migrate(QStringLiteral("migrate-data-folder"),
                                     UnattendedTexts::tr("Benennt den Datenordner beim Versionswechsel um."));
    const QCommandLineOption processId(QStringLiteral("processid"),
                                       UnattendedTexts::tr("Prozess-ID des aufrufenden Kontovia."), QStringLiteral("PID"));
    // The parser knows only the options added before parse, and an option that is declared but not
    // added counts as unknown. The help lists them in the order in which they are added.
    parser.addOptions({help, offline, components, edition, bit64, beta, check, log, migrate, processId});
    const QCommandLineOption bit32(QStringLiteral("bit32"), UnattendedTexts::tr("Installiert die 32-Bit-Version."));
    const QCommandLineOption waitForClose(QStringLiteral("wait-for-close"),
        UnattendedTexts::tr("Wartet bis zu SEKUNDEN, bis ein laufendes Kontovia beendet ist, bevor der Lauf mit 3 endet."),
        QStringLiteral("SEKUNDEN"));
    const QCommandLineOption proxy(QStringLiteral("proxy"),
        UnattendedTexts::tr("Verbindet über diesen Proxy (http://HOST:PORT oder socks5://HOST:PORT, auch mit BENUTZER:KENNWORT@)."),
        QStringLiteral("URL"));
    parser.addOptions({bit32, waitForClose, proxy});
    const QCommandLineOption json(QStringLiteral("json"),
        UnattendedTexts::tr("Gibt am Ende ein JSON-Dokument mit dem Ergebnis auf der Standardausgabe aus; alle Texte gehen dann auf die Standardfehlerausgabe."));
    const QCommandLineOption progress(QStringLiteral("progress"),
        UnattendedTexts::tr("Zeigt den Fortschritt mit Datei und Bytes des laufenden Downloads (Standard, wenn die Standardfehlerausgabe ein Terminal ist)."));
    const QCommandLineOption quiet(QStringLiteral("quiet"), UnattendedTexts::tr("Gibt nur Fehlerzeilen aus."));
    const QCommandLineOption debug(QStringLiteral("debug"),
        UnattendedTexts::tr("Gibt zusätzlich die Diagnosezeilen aller Schichten (kv.core bis kv.cli) auf der "
                            "Standardfehlerausgabe aus, mit --log auch in der Protokolldatei; einzelne Schichten "
                            "mit QT_LOGGING_RULES, z. B. \"kv.flow.debug=true\"."));
    const QCommandLineOption early(QStringLiteral("early"),
        UnattendedTexts::tr("Installiert ein Release, das schrittweise verteilt wird, auf diesem Rechner schon vor seiner Reihe "
           "(nicht, wenn die Verteilung angehalten ist oder die Richtlinie AllowEarlyRollout es verbietet)."));
    parser.addOptions({json, progress, quiet, debug, early});
    const QCommandLineOption undo(QStringLiteral("undo"),
        UnattendedTexts::tr("Macht den letzten Lauf rückgängig: die Installation wie vor ihm, Byte für Byte, ohne Netzwerk."));
    const QCommandLineOption allOrNothing(QStringLiteral("all-or-nothing"),
        UnattendedTexts::tr("Ein fehlgeschlagener oder abgebrochener Lauf nimmt alle seine Änderungen zurück."));
    const QCommandLineOption installUndone(QStringLiteral("install-undone"),
        UnattendedTexts::tr("Installiert auch ein mit --undo rückgängig gemachtes Release erneut."));
    parser.addOptions({undo, allOrNothing, installUndone});

    // Qt's parser texts in German for as long as this function runs; the destructor uninstalls them.
    ParserTexts parserTexts;
    // The translator installed last is asked first, so these texts win over Qt's own catalogue.
    // The parser's error and help texts have to be fetched before this function returns, as both
    // calls below do.
    QCoreApplication::installTranslator(&parserTexts);
    // parse reports a mistake through its return value, where process would print it and end the
    // process itself. Main can therefore still write the JSON document for a wrong command line.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // No positional arguments exist. A forgotten "--", as in "check" for "--check", would
    // otherwise be ignored and start an installing run instead of a mere search.
    if (!parser.positionalArguments().isEmpty())
        return usageError(UnattendedTexts::tr("Unbekanntes Argument: %1").arg(parser.positionalArguments().first()));
    // Help comes before the value checks: "--help --edition 99" shows the help, while an unknown
    // option or a stray argument next to --help is still an error. The exit code keeps its
    // default, which main takes as success and prints to standard output.
    if (parser.isSet(help)) {
        ParsedOptions parsed;
        parsed.text = parser.helpText();
        return parsed;
    }

    ParsedOptions parsed;
    UnattendedOptions& options = parsed.options;
    options.offlineArchivePath = parser.value(offline);
    // "A, B,,C" gives the names A, B and C: the empty part is skipped and the blank before B
    // trimmed. If the option is given several times, value returns the last one only.
    for (const QString& name : parser.value(components).split(QLatin1Char(','), Qt::SkipEmptyParts))
        options.componentNames.append(name.trimmed());
    // A value such as "," leaves no name. An empty list also stands for the option not being
    // given, which means all preselected components, so it must not pass here.
    if (parser.isSet(components) && options.componentNames.isEmpty())
        return usageError(UnattendedTexts::tr("--components nennt keine Komponente."));
    // The value is checked only if the option is given; otherwise edition keeps the default of
    // UnattendedOptions. Text that is no number fails in toInt, and a number outside the known
    // editions fails in isValidEdition.
    if (parser.isSet(edition)) {
        bool ok = false;
        options.edition = parser.value(edition).toInt(&ok);
        if (!ok || !isValidEdition(options.edition))
            return usageError(UnattendedTexts::tr("Ungültige Version: %1").arg(parser.value(edition)));
    }
    if (parser.isSet(processId)) {
        bool ok = false;
        // The unsigned conversion also refuses a negative number and one too large for 32 bits, so
        // "-5" and "4294967296" both end as usage errors.
        options.callerProcessId = parser.value(processId).toUInt(&ok);
        if (!ok)
            return usageError(UnattendedTexts::tr("Ungültige Prozess-ID: %1").arg(parser.value(processId)));
    }
    if (parser.isSet(undo)) {
        // The first conflict in the order of this list is the one named: "--undo --edition 3
        // --check" reports --check. An option that makes no sense together with --undo has to be
        // added here, since others are accepted beside it.
        for (const QCommandLineOption* other : {&check, &offline, &allOrNothing, &installUndone, &components, &edition}) {
            if (parser.isSet(*other))
                return usageError(UnattendedTexts::tr("--undo und --%1 schließen einander aus.").arg(other->names().constLast()));
        }
    }
    // Two separate flags allow three cases: 64-bit, 32-bit, or neither, where both stay false and
    // the command line makes no choice. This check excludes the fourth.
    if (parser.isSet(bit64) && parser.isSet(bit32))
        return usageError(UnattendedTexts::tr("--bit64 und --bit32 schließen einander aus."));
    if (parser.isSet(waitForClose)) {
        bool ok = false;
        options.waitForCloseSeconds = parser.value(waitForClose).toInt(&ok);
        // Both limits are allowed: 0 and 86400, a full day, pass, while -1 and 86401 are refused.
        // The limits also appear in the message and must be changed together with it.
        if (!ok || options.waitForCloseSeconds < 0 || options.waitForCloseSeconds > 86400)
            return usageError(UnattendedTexts::tr("Ungültige Wartezeit: %1 (0 bis 86400 Sekunden)")
                                  .arg(parser.value(waitForClose)));
    }
    if (parser.isSet(proxy)) {
        // Parsed only to find a mistake before the run starts; the resulting proxy is dropped and
        // the text is handed on as given.
        QNetworkProxy unused;
        QString errorText;
        if (!parseProxyUrl(parser.value(proxy), &unused, &errorText))
            return usageError(errorText);
        options.proxyUrl = parser.value(proxy);
    }
    options.bit32 = parser.isSet(bit32);
    options.bit64 = parser.isSet(bit64);
    options.beta = parser.isSet(beta);
    options.checkOnly = parser.isSet(check);
    // Empty without --log, and main then opens no log file. Whether the path can be opened is
    // found out there, after parsing.
    options.logPath = parser.value(log);
    options.migrateDataFolder = parser.isSet(migrate);
    options.json = parser.isSet(json);
    // Together with --quiet this is no conflict: outputSettings in main looks at progress first,
    // so the progress is shown while ordinary lines stay off the console.
    options.progress = parser.isSet(progress);
    options.quiet = parser.isSet(quiet);
    options.early = parser.isSet(early);
    options.debug = parser.isSet(debug);
    options.undo = parser.isSet(undo);
    options.allOrNothing = parser.isSet(allOrNothing);
    options.installUndone = parser.isSet(installUndone);
    // Set last, once every check has passed; all earlier returns leave it alone, and main then
    // prints the text and ends without a run.
    parsed.run = true;
    return parsed;
}
