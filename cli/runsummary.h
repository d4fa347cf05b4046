#pragma once
#include "cli/exitcodes.h"

#include <QString>

struct UpdaterState;

// What a run's summary names of the release it loaded.
struct ReleaseName {
    int catalogueYear = 0;        // 0: no catalogue was loaded
    QString version;              // the catalogue's release label
    quint64 signedRelease = 0;    // the verified statement's release number; 0: not signed
};

ReleaseName releaseOf(const UpdaterState& state);

// The meaning of an exit code, as --help lists it.
QString outcomeText(ExitCode code);

// The run's outcome in one line: "<outcome> (Rückgabewert N) – Infodatei <year>, Version <v>
// [, Release <n>] – <installation folder>".
// outcome, when given, stands for the exit code's meaning (a successful --undo).
QString summaryLine(ExitCode code, const ReleaseName& release, const QString& installationFolder,
                    const QString& outcome = QString());

// The summary line as one entry in the system's log.
void writeRunSummary(ExitCode code, const ReleaseName& release, const QString& installationFolder,
                     const QString& outcome = QString());
