#pragma once
#include "check/updaterstate.h"

class UpdateUi;

// "Update starten": the confirmations, the running application, the data-folder migration and
// the writing of the installation.
void runInstallation(UpdaterState& state, UpdateUi& ui);
