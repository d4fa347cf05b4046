// kv_update_builder: builds update files from a builder configuration without any window,
// for release pipelines where no one can confirm a message box.
#include "buildercompressor.h"
#include "packagebuilder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

namespace {

// Stays false until main has parsed the options. messageHandler is installed earlier, so debug
// messages from the startup are dropped even with --verbose.
bool verboseOutput = false;

void printLine(const QString& line)
{
    std::fprintf(stderr, "kv_update_builder: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The builder's debug traces (every entry, hash and payload) only with --verbose; its failures
// reach standard error through the failure sink either way.
void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg && !verboseOutput)
        return;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv_update_builder"));
    qInstallMessageHandler(messageHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds the update files of a release from a builder configuration (the same build as\n"
        "mode 1 of kv_updater_2, without the result box): one payload file per distinct file body,\n"
        "the catalogue body file and \"info_v2.bin\" in the target folder (\"trgdir\"), the offline\n"
        "archive (\"trgfile\", when given) and the build log \"log.txt\" beside the archive (or in the\n"
        "working folder). Relative paths in the configuration are relative to the working folder.\n"
        "Progress, warnings (a \"srcdir\" that is not found) and failures go to standard error.\n"
        "Exit status: 0 on success, 1 when the build fails, 2 on a usage error."));
    parser.addHelpOption();
    const QCommandLineOption confOption(QStringLiteral("conf"), QStringLiteral("The builder configuration (XML)."),
                                        QStringLiteral("file"));
    const QCommandLineOption targetOption(QStringLiteral("target"),
                                          QStringLiteral("Target folder, in place of the configuration's \"trgdir\"."),
                                          QStringLiteral("folder"));
    const QCommandLineOption archiveOption(QStringLiteral("archive"),
                                           QStringLiteral("Offline archive, in place of the configuration's \"trgfile\"."),
                                           QStringLiteral("file"));
    const QCommandLineOption noArchiveOption(QStringLiteral("no-archive"),
                                             QStringLiteral("Write no offline archive; the log goes to the working folder."));
    const QCommandLineOption workersOption(QStringLiteral("workers"),
                                           QStringLiteral("Threads that hash and compress (default: one per core)."),
                                           QStringLiteral("count"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Also print every entry, hash and new payload file."));
    parser.addOptions({confOption, targetOption, archiveOption, noArchiveOption, workersOption, verboseOption});
    parser.process(application);

    if (!parser.isSet(confOption) || parser.value(confOption).isEmpty()) {
        printLine(QStringLiteral("--conf is required; see --help"));
        return 2;
    }
    const QString configuration = parser.value(confOption);
    if (!QFileInfo(configuration).isFile()) {
        printLine(QStringLiteral("configuration not found: %1").arg(configuration));
        return 2;
    }
    verboseOutput = parser.isSet(verboseOption);

    BuildOptions options;
    options.showResultBox = false;
    if (parser.isSet(workersOption)) {
        bool ok = false;
        options.workerCount = parser.value(workersOption).toInt(&ok);
        if (!ok || options.workerCount < 1) {
            printLine(QStringLiteral("--workers needs a positive number"));
            return 2;
        }
    }
    if (parser.isSet(targetOption))
        options.targetFolder = parser.value(targetOption);
    if (parser.isSet(archiveOption))
        options.archivePath = parser.value(archiveOption);
    if (parser.isSet(noArchiveOption))
        options.archivePath = QString();
    options.failureSink = [](const QString& message) { printLine(QStringLiteral("error: ") + message); };
    options.warningSink = [](const QString& message) { printLine(QStringLiteral("warning: ") + message); };
    options.progressSink = printLine;

    printLine(QStringLiteral("building %1 (compressor: %2)").arg(configuration, payloadCompressorName()));
    QElapsedTimer timer;
    timer.start();
    QString archivePath;
    if (!buildUpdateFiles(configuration, archivePath, options)) {
        printLine(QStringLiteral("build failed"));
        return 1;
    }
    printLine(QStringLiteral("done in %1 s%2").arg(timer.elapsed() / 1000.0, 0, 'f', 2)
                  .arg(archivePath.isEmpty() ? QString() : QStringLiteral(", offline archive ") + archivePath));
    return 0;
}
