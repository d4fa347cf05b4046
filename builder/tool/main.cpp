// kv_update_builder: builds update files from a builder configuration without any window,
// for release pipelines where no one can confirm a message box.
#include "builder/buildercompressor.h"
#include "builder/packagebuilder.h"
#include "builder/tool/verifymirror.h"
#include "core/corelogging.h"
#include "core/logline.h"
#include "core/standardtext.h"
#include "builder/tool/keylistcommand.h"
#include "packages/keylist.h"
#include "builder/tool/rolloutcommand.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>


namespace {

// Shared state because messageHandler is installed as a plain function pointer and cannot capture
// anything. main sets it once it knows that it is going to build.
bool verboseOutput = false;

// Lines name paths of the release tree and of the configuration: escaped, each stays one line.
void printLine(const QString& line)
{
    // The line break is added after the escaping, or it would be escaped with the text. Standard
    // error is used for everything here, which leaves standard output to the JSON document of
    // --verify-mirror.
    writeStandardText(StandardStream::Error,
                      QStringLiteral("kv_update_builder: ") + printableLogText(line) + QLatin1Char('\n'));
}

// The builder's debug traces (every entry, hash and payload, category kv.builder) arrive only when
// enabled: with --verbose, or QT_LOGGING_RULES. Qt's own debug lines only with --verbose. Its
// failures reach standard error through the failure sink either way.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Qt drops the messages of disabled categories before it calls a handler, so kv.builder needs
    // no test here. "default" is the category of plain qDebug() calls; only its debug lines are
    // held back, while its warnings and errors pass with or without --verbose.
    if (type == QtDebugMsg && !verboseOutput && qstrcmp(context.category, "default") == 0)
        return;
    writeStandardText(StandardStream::Error, message + QLatin1Char('\n'));
}

// The signing options: --sign-key (or KV_SIGN_KEY), --release-number, --expires-in-days. Returns
// the exit status of a usage error, or 0 with *signing set when the release is to be signed.
// Days from an option, or the default; 0 when the value is not a positive number.
int daysOf(const QCommandLineParser& parser, const QCommandLineOption& option, int defaultDays)
{
    // The default is returned as it is, without the range check below.
    if (!parser.isSet(option))
        return defaultDays;
    bool ok = false;
    const int days = parser.value(option).toInt(&ok);
    // toInt clears ok for text that is no whole number and for values beyond int, so "0", "-3",
    // "2.5" and "99999999999" all come out as 0. As 0 is never an accepted number of days, callers
    // can test the result alone.
    return ok && days >= 1 ? days : 0;
}

// Reads the options in order and stops at the first bad one with status 2. *signing is written
// last, so it stays untouched on an error and also when no key is named, which is how main tells
// an unsigned build (status 0, *signing empty) from a signed one. The caller owns key: the result
// holds a pointer to it, so key must outlive every use of *signing.
int signingFromOptions(const QCommandLineParser& parser, const QCommandLineOption& keyOption,
                       const QCommandLineOption& releaseOption, const QCommandLineOption& expiryOption,
                       const QCommandLineOption& archiveExpiryOption, const QCommandLineOption& keyListOption,
                       ReleaseSigningKey& key, std::optional<ReleaseSigning>* signing)
{
    // The option wins over the environment variable even when its value is empty, so an empty
    // --sign-key gives an unsigned build although KV_SIGN_KEY is set.
    const QString keyPath = parser.isSet(keyOption) ? parser.value(keyOption) : qEnvironmentVariable("KV_SIGN_KEY");
    if (keyPath.isEmpty()) {
        // Without a key these options would have no effect. Refusing them keeps a release from
        // going out unsigned when the command line shows that a signed one was wanted.
        if (parser.isSet(releaseOption) || parser.isSet(expiryOption) || parser.isSet(archiveExpiryOption)
            || parser.isSet(keyListOption)) {
            printLine(QStringLiteral("--release-number, --expires-in-days, --archive-expires-in-days and --key-list "
                                     "need a signing key (--sign-key)"));
            return 2;
        }
        return 0;
    }
    QString error;
    if (!key.load(keyPath, &error)) {
        printLine(error);
        return 2;
    }
    ReleaseSigning result;
    result.key = &key;
    // Stands unless --release-number replaces it below.
    result.releaseNumber = defaultReleaseNumber();
    if (parser.isSet(releaseOption)) {
        bool ok = false;
        result.releaseNumber = parser.value(releaseOption).toULongLong(&ok);
        // toULongLong refuses a minus sign, text and values beyond 64 bits through ok; 0 converts
        // without error and therefore needs its own test.
        if (!ok || result.releaseNumber == 0) {
            printLine(QStringLiteral("--release-number needs a positive number"));
            return 2;
        }
    }
    // Both periods are read before either is tested, so one message covers them. The statement
    // beside the offline archive has its own, longer default.
    const int days = daysOf(parser, expiryOption, defaultExpiryDays);
    const int archiveDays = daysOf(parser, archiveExpiryOption, defaultArchiveExpiryDays);
    if (!days || !archiveDays) {
        printLine(QStringLiteral("--expires-in-days and --archive-expires-in-days need a positive number"));
        return 2;
    }
    // Seconds since the epoch: 60 days add 60 * 86400 = 5184000. The product is made in 64 bits
    // because in int it would overflow from 24856 days on.
    result.expiresAt = QDateTime::currentSecsSinceEpoch() + qint64(days) * 86400;
    result.archiveExpiresAt = QDateTime::currentSecsSinceEpoch() + qint64(archiveDays) * 86400;
    // Empty when --key-list was not given, since the option has no default value.
    result.keyListPath = parser.value(keyListOption);
    // Names the public half of the key, so that the build output shows which key signed; the
    // expiry is printed in UTC whatever the time zone of the machine.
    printLine(QStringLiteral("signing release %1 with the key %2, valid until %3")
                  .arg(result.releaseNumber)
                  .arg(QString::fromLatin1(key.publicKey().toBase64()),
                       QDateTime::fromSecsSinceEpoch(result.expiresAt, Qt::UTC).toString(Qt::ISODate)));
    *signing = result;
    return 0;
}

} // namespace

// Declares the options, then picks one of four modes: signing a key list, verifying a mirror,
// changing a rollout share, or building. The first three return at once with the status of their
// command. A build checks its options from --conf to --rollout and calls buildUpdateFiles only
// when all of them are good, so a usage error leaves nothing half built.
int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv_update_builder"));
    // Installed before the parser is set up, so that messages logged from here on take the same
    // way to standard error.
    qInstallMessageHandler(messageHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Builds the update files of a release from a builder configuration (the same build as\n"
        "mode 1 of kv_updater_2, without the result box): one payload file per distinct file body,\n"
        "the catalogue body file and \"info_v2.bin\" in the target folder (\"trgdir\"), the offline\n"
        "archive (\"trgfile\", when given) and the build log \"log.txt\" beside the archive (or in the\n"
        "working folder). Relative paths in the configuration are relative to the working folder.\n"
        "With a signing key (--sign-key, or the environment variable KV_SIGN_KEY naming the PEM file)\n"
        "it also writes the signed release statements \"info_v2.sig\" beside \"info_v2.bin\" and\n"
        "\"<archive>.sig\" beside the offline archive, each with its extension \"<statement>x\"; with\n"
        "--key-list also the signed key list as \"keys_v2.bin\" and \"<archive>.keys\".\n"
        "With --sign-key-list LIST.txt it builds nothing and signs the key list in LIST.txt with the\n"
        "root keys (--root-key, repeatable) into \"keys_v2.bin\" in the --target folder\n"
        "(docs/release-keys.md).\n"
        "\"<archive>.sig\" beside the offline archive. With --rollout PERCENT it publishes the release to that\n"
        "share of the machines only (\"info_v2_next.bin\", \"info_v2_next.sig\", \"info_v2_rollout.sig\"; docs/vendors.md,\n"
        "\"Rolling out a release\"); --set-rollout PERCENT --target DIR changes the share later without a\n"
        "rebuild (exit status 0 done, 1 no rollout in DIR or a file not written, 2 a usage error).\n"
        "Progress, warnings (a \"srcdir\" that is not found) and failures go to standard error.\n"
        "Exit status: 0 on success, 1 when the build fails, 2 on a usage error.\n"
        "With --verify-mirror DIR it builds nothing and checks a copy of the update folder instead\n"
        "(docs/administrators.md, \"An office mirror\"): exit status 0 when it is good, 1 when a file\n"
        "is missing or wrong, 5 when a signed statement is refused (expired, for other content)."));
    parser.addHelpOption();
    // A third argument, the value's name in the help, makes an option take a value; the options
    // without one are plain switches. The option objects are also the keys with which the values
    // are looked up later.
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
    // The fallback to KV_SIGN_KEY is not given to the parser as a default value; the code that
    // reads this option looks it up itself.
    const QCommandLineOption signKeyOption(QStringLiteral("sign-key"),
                                           QStringLiteral("Ed25519 private key (PEM) that signs the release; "
                                                          "default: the file named by KV_SIGN_KEY."),
                                           QStringLiteral("file"));
    const QCommandLineOption releaseOption(QStringLiteral("release-number"),
                                           QStringLiteral("Release number of the signed release (default: the UTC "
                                                          "build time as yyyyMMddhhmmss)."),
                                           QStringLiteral("number"));
    // The defaults named in these help texts are only words: the numbers in force are
    // defaultExpiryDays and defaultArchiveExpiryDays, applied by daysOf. A change to those
    // constants has to be repeated here.
    const QCommandLineOption expiryOption(QStringLiteral("expires-in-days"),
                                          QStringLiteral("Days until the signed statements expire (default: 60)."),
                                          QStringLiteral("days"));
    const QCommandLineOption archiveExpiryOption(QStringLiteral("archive-expires-in-days"),
                                                 QStringLiteral("Days until the offline archive's statement expires "
                                                                "(default: 400)."),
                                                 QStringLiteral("days"));
    const QCommandLineOption keyListOption(QStringLiteral("key-list"),
                                           QStringLiteral("The signed key list (keys_v2.bin) to publish with the "
                                                          "release; it must name the signing key as valid."),
                                           QStringLiteral("file"));
    const QCommandLineOption signKeyListOption(QStringLiteral("sign-key-list"),
                                               QStringLiteral("Sign the key list in this text file with the root keys "
                                                              "instead of building."),
                                               QStringLiteral("file"));
    // Repeatable options are read with values(), which returns every occurrence in the order
    // given; value() would return only the last.
    const QCommandLineOption rootKeyOption(QStringLiteral("root-key"),
                                           QStringLiteral("With --sign-key-list: an Ed25519 root key (PEM) that signs "
                                                          "the list (repeatable)."),
                                           QStringLiteral("file"));
    const QCommandLineOption previousOption(QStringLiteral("previous"),
                                            QStringLiteral("The target folder of an earlier release: changed files also get "
                                                           "delta payloads against it (repeatable)."),
                                            QStringLiteral("folder"));
    const QCommandLineOption mirrorOption(QStringLiteral("verify-mirror"),
                                          QStringLiteral("Check a mirror of the update folder (a year folder or the "
                                                         "folder above them) instead of building."),
                                          QStringLiteral("folder"));
    const QCommandLineOption trustedKeyOption(QStringLiteral("trusted-key"),
                                              QStringLiteral("With --verify-mirror: a release key (base64) whose "
                                                             "statements count, besides the built-in ones (repeatable)."),
                                              QStringLiteral("key"));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("With --verify-mirror: one JSON document on standard output."));
    parser.addOptions({confOption, targetOption, archiveOption, noArchiveOption, workersOption, verboseOption,
                       signKeyOption, releaseOption, expiryOption, previousOption, mirrorOption, trustedKeyOption,
                       jsonOption, archiveExpiryOption, keyListOption, signKeyListOption, rootKeyOption});
    const QCommandLineOption rolloutOption(QStringLiteral("rollout"),
        QStringLiteral("With --sign-key: publish the release to this share of the machines only (percent, 0 to "
                       "100); \"info_v2.bin\" keeps naming the release before until the share is 100."),
        QStringLiteral("percent"));
    const QCommandLineOption setRolloutOption(QStringLiteral("set-rollout"),
        QStringLiteral("Build nothing; re-sign the share of the release being rolled out in --target (0 halts it, "
                       "100 publishes it to every machine)."),
        QStringLiteral("percent"));
    const QCommandLineOption rolloutExpiryOption(QStringLiteral("rollout-expires-in-days"),
        QStringLiteral("Days until the signed share expires (default: 14)."), QStringLiteral("days"));
    // Every option must be added before process() runs, because the parser rejects names it does
    // not know.
    parser.addOptions({rolloutOption, setRolloutOption, rolloutExpiryOption});
    // Ends the program itself after --help or an unknown option, so the code below sees only
    // command lines that parsed.
    parser.process(application);
    // The modes that build nothing come before the --conf check, as they need no configuration.
    // Their order decides when several are given: --sign-key-list goes before --verify-mirror, and
    // that before --set-rollout. A missing --target arrives as an empty string, which
    // signKeyListCommand refuses with status 2.
    if (parser.isSet(signKeyListOption))
        return signKeyListCommand(KeyListCommand{parser.value(signKeyListOption), parser.values(rootKeyOption),
                                                 parser.value(targetOption)},
                                  printLine);
    // Without --workers the count passed on is 0, as toInt gives 0 for an empty string.
    if (parser.isSet(mirrorOption))
        return verifyMirror(MirrorCommand{parser.value(mirrorOption), parser.values(trustedKeyOption),
                                          parser.isSet(jsonOption), parser.value(workersOption).toInt()});
    // Keeps an option that was not given (nullopt) apart from one given with an empty value, a
    // difference that value() alone loses.
    const auto optional = [&parser](const QCommandLineOption& option) {
        return parser.isSet(option) ? std::optional<QString>(parser.value(option)) : std::nullopt;
    };
    // The key is looked up by the same rule as for a build: the option first, then the environment
    // variable. Only the path is handed over, so loading the key is left to setRollout.
    if (parser.isSet(setRolloutOption))
        return setRollout(SetRolloutCommand{parser.value(setRolloutOption), parser.value(targetOption),
                                            parser.isSet(signKeyOption) ? parser.value(signKeyOption)
                                                                        : qEnvironmentVariable("KV_SIGN_KEY"),
                                            optional(rolloutExpiryOption), optional(expiryOption)},
                          printLine);

    if (!parser.isSet(confOption) || parser.value(confOption).isEmpty()) {
        printLine(QStringLiteral("--conf is required; see --help"));
        return 2;
    }
    const QString configuration = parser.value(confOption);
    // isFile() is false for a folder as well as for a missing path, so both end here as a usage
    // error before any build output is written.
    if (!QFileInfo(configuration).isFile()) {
        printLine(QStringLiteral("configuration not found: %1").arg(configuration));
        return 2;
    }
    // Opens the "default" category in messageHandler, while enableDebugOutput switches on the
    // builder's own category; --verbose needs both.
    verboseOutput = parser.isSet(verboseOption);
    if (verboseOutput)
        enableDebugOutput(QStringLiteral("kv.builder"));

    BuildOptions options;
    if (parser.isSet(workersOption)) {
        bool ok = false;
        options.workerCount = parser.value(workersOption).toInt(&ok);
        if (!ok || options.workerCount < 1) {
            printLine(QStringLiteral("--workers needs a positive number"));
            return 2;
        }
    }
    // Assigned only when the option is present, so that an absent one leaves the field at its
    // initial value and the configuration's own setting can count.
    if (parser.isSet(targetOption))
        options.targetFolder = parser.value(targetOption);
    if (parser.isSet(archiveOption))
        options.archivePath = parser.value(archiveOption);
    // Comes after --archive so that --no-archive wins when both are given.
    if (parser.isSet(noArchiveOption))
        options.archivePath = QString();
    options.previousFolders = parser.values(previousOption);
    // Lives in main because options.signing points to it until buildUpdateFiles has returned.
    ReleaseSigningKey signingKey;
    // A status of 0 means go on, signed or not; any other is the exit status, its message already
    // printed.
    if (const int status = signingFromOptions(parser, signKeyOption, releaseOption, expiryOption, archiveExpiryOption,
                                              keyListOption, signingKey, &options.signing))
        return status;
    if (parser.isSet(rolloutOption)) {
        quint16 share = 0;
        int days = 0;
        // options.signing is set only by the call above, so this test has to follow it. A missing
        // key and a bad share give the same message, and without a key the share is not parsed at
        // all.
        if (!options.signing || !parseRolloutPercent(parser.value(rolloutOption), &share)) {
            printLine(QStringLiteral("--rollout needs a signing key (--sign-key) and a share from 0 to 100"));
            return 2;
        }
        if (!daysOption(optional(rolloutExpiryOption), defaultRolloutExpiryDays,
                        QStringLiteral("--rollout-expires-in-days"), &days, printLine))
            return 2;
        // The signed share gets an expiry of its own, counted from now and apart from those of the
        // release statements; with the 14 days named in the help it ends 1209600 seconds from now.
        options.rollout = RolloutOptions{share, QDateTime::currentSecsSinceEpoch() + qint64(days) * 86400};
        printLine(QStringLiteral("rolling out to %1 of the machines").arg(rolloutShareText(share)));
    }
    // The build reports through these sinks. They all end in printLine, so paths inside the
    // messages are escaped, and the prefixes tell failures and warnings from progress, which has
    // none.
    options.failureSink = [](const QString& message) { printLine(QStringLiteral("error: ") + message); };
    options.warningSink = [](const QString& message) { printLine(QStringLiteral("warning: ") + message); };
    options.progressSink = printLine;

    printLine(QStringLiteral("building %1 (compressor: %2)").arg(configuration, payloadCompressorName()));
    QElapsedTimer timer;
    // Started after the option checks and the key loading, so the time printed at the end is that
    // of the build alone.
    timer.start();
    QString archivePath;
    // archivePath goes in empty and is read again after the build; when it is still empty, the
    // closing line names no offline archive.
    if (!buildUpdateFiles(configuration, archivePath, options)) {
        printLine(QStringLiteral("build failed"));
        return 1;
    }
    // Milliseconds are shown as seconds with two decimals: 2500 gives "done in 2.50 s". The path
    // is put in by the last arg(), so a "%1" inside a file name is not taken for a place to fill.
    printLine(QStringLiteral("done in %1 s%2").arg(timer.elapsed() / 1000.0, 0, 'f', 2)
                  .arg(archivePath.isEmpty() ? QString() : QStringLiteral(", offline archive ") + archivePath));
    return 0;
}
