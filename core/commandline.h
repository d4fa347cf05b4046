#pragma once
#include <QString>
#include <QStringList>

// The values of the command line, converted; defaults when an option is absent or unreadable.
struct CommandLineValues {
    QString configurationPath;   // --conf
    QString offlineArchivePath;  // --offline
    int mode = 2;                // --mode
    QString simulatedOs;         // --os
    QString productValue;        // --product, as given (empty = not given)
    quint32 callerProcessId = 0; // --processid
    bool bit64 = false;          // --bit
    bool debug = false;          // --debug: the kv.* debug lines on standard error
};

QString stripQuotes(const QString& text);

// Parses the argument list (program name first) as the updater does: unknown options and
// missing values are ignored, help and version print nothing.
CommandLineValues parseCommandLine(const QStringList& arguments);

// The product value read as an unsigned number, 0 when it is not one.
quint32 productNumber(const QString& productValue);
