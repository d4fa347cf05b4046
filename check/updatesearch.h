#pragma once
#include "check/updaterstate.h"

class UpdateUi;

// "Nach Updates suchen": compares the checked components with the installation, stages every body
// that differs (from the offline archive or the update server) and records the selection snapshot.
void runSearch(UpdaterState& state, UpdateUi& ui);
