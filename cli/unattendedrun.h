#pragma once
#include "flow/installationlock.h"
#include "flow/runoutcome.h"
#include "cli/exitcodes.h"
#include "core/updatepolicy.h"
#include "cli/unattendedoptions.h"

class RunOutput;
struct RunFacts;

// Where the run finds its installation and server; from the process, or a test's values.
struct RunContext {
    QString executableFolder;
    QString serverHost;
    QString helpHost;
    int lockWaitMs = installationLockWaitSeconds * 1000; // for another run on the installation
    UpdatePolicy policy; // the administrator's
};

// The whole unattended run: catalogue, selection, search, the guards and the installation, as
// the window does them, with no one to answer.
// Its outcome is what the exit code, the JSON document and the system log's entry are made from;
// facts, when given, receives what the run found and did.
RunOutcome runUnattended(const UnattendedOptions& options, const RunContext& context, RunOutput& output,
                         RunFacts* facts = nullptr);
