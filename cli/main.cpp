#include "cli/runoutput.h"
#include "cli/unattendedoptions.h"
#include "cli/unattendedrun.h"
#include "core/executablefolder.h"
#include "transfer/serversettings.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// The flow's debug lines are for developers; standard error carries the run's error lines, and
// Qt's own warnings after them.
void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    const QByteArray text = message.toLocal8Bit() + '\n';
    std::fputs(text.constData(), stderr);
}

} // namespace

// The updater without a window: a core application, so it runs with no display and no platform
// plugin, from a deployment tool or a scheduled task.
int main(int argc, char* argv[])
{
    qInstallMessageHandler(messageHandler);
    QCoreApplication application(argc, argv);
    // Plugins come from the updater's own folder only, never from another Qt on the machine.
    QCoreApplication::setLibraryPaths(QStringList{executableFolder()});
    QCoreApplication::setApplicationName(QStringLiteral("kv_updater_2_cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.1"));

    const ParsedOptions parsed = parseUnattendedOptions(QCoreApplication::arguments());
    if (!parsed.run) {
        const QByteArray text = parsed.text.toUtf8() + '\n';
        std::fputs(text.constData(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    RunOutput output;
    QString errorText;
    if (!parsed.options.logPath.isEmpty() && !output.openLog(parsed.options.logPath, &errorText)) {
        output.errorLine(QCoreApplication::translate("Unattended", "Die Protokolldatei kann nicht geöffnet werden: %1 %2")
                             .arg(parsed.options.logPath, errorText));
        return int(ExitCode::UsageError);
    }
    if (!installExtraCaCertificates(&errorText))
        output.errorLine(errorText);
    RunContext context;
    context.executableFolder = executableFolder();
    context.serverHost = updateServerHost();
    context.helpHost = helpSiteHost();
    return int(runUnattended(parsed.options, context, output));
}
