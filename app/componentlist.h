#pragma once
#include "app/startupvalues.h"
#include "app/windowcontrols.h"
#include "flow/updaterstate.h"

#include <functional>

class QObject;
class QVBoxLayout;

// Slots the button row connects to.
struct ButtonActions {
    QObject* receiver = nullptr;
    std::function<void()> search;
    std::function<void()> accept;
    std::function<void()> close;
    std::function<void()> help;
};

// Fills the main layout: notices, components, settings row (when a catalogue is loaded),
// the log view, the progress bar and the button row.
void buildComponentList(UpdaterState& state, WindowControls& controls, QVBoxLayout* layout,
                        const StartupValues& values, const ButtonActions& actions);
