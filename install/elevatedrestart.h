#pragma once
#include "flow/updaterstate.h"

class UpdateUi;

#include <functional>

// Offers to start the updater again with elevated rights, handing over the edition, the offline
// archive and mode 3 (so that the new process serves the same installation folder). false when the user declines; true when the user agreed, whether or not the
// new process could be started (after a start the application is asked to quit).
bool restartElevated(UpdaterState& state, UpdateUi& ui, int edition);

// How the application is asked to quit after the new process has started; QCoreApplication::quit()
// unless replaced (tests observe the request). An empty function restores the default.
void setQuitRequest(std::function<void()> request);

// The updater's file name in the installation, whatever name the running file has.
QString updaterExecutableName();
