#pragma once
#include "cli/exitcodes.h"
#include "flow/runoutcome.h"

#include <QString>

// The exit code a run's outcome ends the process with.
ExitCode exitCodeOf(RunOutcome::Happened happened);

// The meaning of an outcome, as --help lists it for its exit code; a successful --undo has its own.
QString outcomeText(RunOutcome::Happened happened);

// The run's outcome in one line: "<outcome> (Rückgabewert N) – Infodatei <year>, Version <v>
// [, Release <n>] – <installation folder>".
QString summaryLine(const RunOutcome& outcome, const QString& installationFolder);

// The summary line as one entry in the system's log, with 100 + the exit code as its event id.
void writeRunSummary(const RunOutcome& outcome, const QString& installationFolder);
