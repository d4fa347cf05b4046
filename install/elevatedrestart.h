#pragma once
#include "updaterstate.h"

// Offers to start the updater again with elevated rights, handing over the edition and the
// offline archive. false when the user declines; true when the user agreed, whether or not the
// new process could be started (after a start the application is asked to quit).
bool restartElevated(UpdaterState& state, int edition);
