#pragma once
#include "flow/updaterstate.h"
#include "install/installresult.h"

class UpdateUi;

// "Update starten": the confirmations, the running application, the data-folder migration and
// the writing of the installation.
InstallResult runInstallation(UpdaterState& state, UpdateUi& ui);
