#pragma once
#include <QString>
#include <QStringList>

// The options of an unattended run, as given on its command line.
struct UnattendedOptions {
    QString offlineArchivePath;   // --offline
    QStringList componentNames;   // --components; empty: the default selection
    int edition = 0;              // --edition; 0: as the installation's record says
    bool bit64 = false;           // --bit64
    bool beta = false;            // --beta
    bool checkOnly = false;       // --check
    QString logPath;              // --log
    bool migrateDataFolder = false;
    quint32 callerProcessId = 0;  // --processid
    // For administrators' scripts.
    bool bit32 = false;           // --bit32
    int waitForCloseSeconds = 0;  // --wait-for-close; 0: end at once while Kontovia runs
    QString proxyUrl;             // --proxy; empty: the system's proxy settings
    bool json = false;            // --json: one JSON document on standard output at the end
    bool progress = false;        // --progress: also when standard error is no terminal
    bool quiet = false;           // --quiet: the error lines only
    bool early = false;           // --early: take part in a staged rollout before this machine's turn
    bool debug = false;           // --debug: also the debug lines of every layer (kv.*)
    bool undo = false;            // --undo: take the last run back, without the network
    bool allOrNothing = false;    // --all-or-nothing: a failed run takes its changes back
    bool installUndone = false;   // --install-undone: a release taken back may be installed again
};

// What parsing decided: run with the options, or end at once with the text and code given
// (help, or a usage error).
struct ParsedOptions {
    bool run = false;
    UnattendedOptions options;
    QString text;
    int exitCode = 0;
};

ParsedOptions parseUnattendedOptions(const QStringList& arguments);
