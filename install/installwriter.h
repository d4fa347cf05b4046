#pragma once
#include "flow/updaterstate.h"
#include "install/installresult.h"

class UpdateUi;

// What the installation run decided, as the installed-version record keeps it.
struct InstallSettings {
    int edition = 0;
    bool beta = false;
    bool certificate = true;
    bool bit64 = false;
};

// Writes the installed-version record, removes obsolete files, and writes every needed staged
// file into the installation with its hash checked and its catalogue times restored. Installed, or
// failed with its red lines in the log; rights missing when the elevated restart was offered.
InstallResult writeInstallation(UpdaterState& state, UpdateUi& ui, const InstallSettings& settings);
