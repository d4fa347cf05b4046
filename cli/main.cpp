#include "cli/jsonreport.h"
#include "cli/runoutput.h"
#include "cli/runsummary.h"
#include "cli/terminal.h"
#include "cli/unattendedoptions.h"
#include "cli/unattendedrun.h"
#include "cli/watchednetwork.h"
#include "core/corelogging.h"
#include "core/executablefolder.h"
#include "core/standardtext.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>
#include <QTranslator>

#include <openssl/crypto.h>

#include <atomic>
#include <memory>

namespace {

// The run's output once it exists: diagnostics then also reach the log file.
std::atomic<RunOutput*> diagnosticsOutput{nullptr};

// A category's lines arrive only when enabled: its warnings always, its debug lines with --debug or
// QT_LOGGING_RULES. Qt's own debug lines (no category) stay for developers. Each line is formatted as
// Qt would ("kv.flow: ..."), so QT_MESSAGE_PATTERN applies.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if ((type == QtDebugMsg || type == QtInfoMsg) && qstrcmp(context.category, "default") == 0)
        return;
    const QString text = qFormatLogMessage(type, context, message);
    if (RunOutput* output = diagnosticsOutput.load())
        output->diagnostic(text);
    else
        writeStandardText(StandardStream::Error, printableLogText(text) + QLatin1Char('\n'));
}

// Hands diagnostics to the run's output for as long as it lives.
class DiagnosticsToOutput
{
public:
    explicit DiagnosticsToOutput(RunOutput& output) { diagnosticsOutput.store(&output); }
    ~DiagnosticsToOutput() { diagnosticsOutput.store(nullptr); }
    DiagnosticsToOutput(const DiagnosticsToOutput&) = delete;
    DiagnosticsToOutput& operator=(const DiagnosticsToOutput&) = delete;
};

RunOutput::Settings outputSettings(const UnattendedOptions& options)
{
    RunOutput::Settings settings;
    if (options.progress)
        settings.progress = standardErrorIsTerminal() ? RunOutput::Progress::InPlace : RunOutput::Progress::Lines;
    else if (!options.quiet && standardErrorIsTerminal())
        settings.progress = RunOutput::Progress::InPlace;
    settings.quiet = options.quiet;
    settings.textOnStandardError = options.json;
    return settings;
}

// The JSON document closes standard output; the human text went to standard error.
int endWithJson(const RunFacts& facts, const RunOutcome& outcome)
{
    writeStandardText(StandardStream::Output, QString::fromUtf8(runJson(facts, outcome)));
    return int(exitCodeOf(outcome.happened));
}

// Qt's own texts in German, as every other text of the command line: a refused connection or a
// certificate error reads as the rest of the run. The parser's texts are installed above it while
// the command line is parsed.
void installQtTexts(QCoreApplication& application)
{
    auto* translator = new QTranslator(&application);
    if (translator->load(QStringLiteral(":/translations/qtall_de.qm")))
        QCoreApplication::installTranslator(translator);
}

} // namespace

// The updater without a window: a core application, so it runs with no display and no platform
// plugin, from a deployment tool or a scheduled task.
int main(int argc, char* argv[])
{
    // OpenSSL frees its global state from an exit handler, which can run while a thread that used it
    // (Qt's network thread, a hashing thread) still runs its own clean-up: that thread would then
    // free state already gone. The process's memory goes with it anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    qInstallMessageHandler(messageHandler);
    QCoreApplication application(argc, argv);
    // Plugins come from the updater's own folder only, never from another Qt on the machine.
    QCoreApplication::setLibraryPaths(QStringList{executableFolder()});
    QCoreApplication::setApplicationName(QStringLiteral("kv_updater_2_cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1"));
    installQtTexts(application);

    const ParsedOptions parsed = parseUnattendedOptions(QCoreApplication::arguments());
    if (!parsed.run) {
        // A script that asked for JSON gets it for a command line it got wrong too.
        const bool json = parsed.exitCode != 0 && QCoreApplication::arguments().contains(QStringLiteral("--json"));
        writeStandardText(parsed.exitCode == 0 ? StandardStream::Output : StandardStream::Error,
                          parsed.text + QLatin1Char('\n'));
        if (json) {
            RunFacts facts;
            facts.errors.append(parsed.text);
            // parsed.exitCode is the usage error here: help and version end with 0 above.
            return endWithJson(facts, RunOutcome::of(RunOutcome::Happened::UsageError, RunOutcome::Reason::InvalidOption));
        }
        return parsed.exitCode;
    }
    if (parsed.options.debug)
        enableDebugOutput();
    RunOutput output(outputSettings(parsed.options));
    QString errorText;
    if (!parsed.options.logPath.isEmpty() && !output.openLog(parsed.options.logPath, &errorText)) {
        output.errorLine(QCoreApplication::translate("Unattended", "Die Protokolldatei kann nicht geöffnet werden: %1 %2")
                             .arg(parsed.options.logPath, errorText));
        if (parsed.options.json) {
            RunFacts facts;
            facts.checkOnly = parsed.options.checkOnly;
            facts.errors = output.errorLines();
            return endWithJson(facts, RunOutcome::of(RunOutcome::Happened::UsageError, RunOutcome::Reason::LogFileUnusable));
        }
        return int(ExitCode::UsageError);
    }
    const DiagnosticsToOutput diagnostics(output);
    // Before the first download: the run counts what it fetches and shows what it waits for.
    // The application's child, yet ended before the application: its thread, connections and
    // TLS sessions are torn down while the event dispatcher and Qt's globals still exist.
    const std::unique_ptr<WatchedNetwork> network(watchedNetwork(&application));
    if (!installExtraCaCertificates(&errorText))
        output.errorLine(errorText);
    RunContext context;
    context.executableFolder = executableFolder();
    context.serverHost = updateServerHost();
    context.helpHost = helpSiteHost();
    context.policy = readUpdatePolicy();
    RunFacts facts;
    const RunOutcome outcome = runUnattended(parsed.options, context, output, &facts);
    if (parsed.options.json) {
        output.endProgress();
        return endWithJson(facts, outcome);
    }
    return int(exitCodeOf(outcome.happened));
}
