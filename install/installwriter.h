#pragma once
#include "updaterstate.h"

// Writes the installed-version record, removes obsolete files, and writes every needed staged
// file into the installation with its hash checked and its catalogue times restored.
void writeInstallation(UpdaterState& state, bool betaChecked, bool certificateFlag, int selectedEdition);
